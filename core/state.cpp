/*
 * Merges JSON documents into the UI's record and hands out copies of it. Merge parses the text and
 * walks the known keys through one Reader, which writes good values straight into the record and
 * notes the first type failure while the walk goes on. MergeIntoCurrent and Current do this for
 * the single process-wide record, each holding the same mutex for its whole run.
 */
#include "core/state.h"

#include <mutex>

#include "common/json.h"

namespace vornik::core::ui {
namespace {

std::string_view KindOf(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

// Reads one document into a record the way the UI's documents are read:
// keys in any letter case, null leaves a plain value alone, a wrong type
// skips that value and is remembered (the first one only).
class Reader {
 public:
  Error failure;

  void Bool(const json::object& o, std::string_view key, bool& out) {
    const auto* v = Field(o, key);
    if (!v) return;
    if (v->is_bool()) {
      out = v->get_bool();
    } else {
      Mismatch(*v, key, "bool");
    }
  }

  void Text(const json::object& o, std::string_view key, std::string& out) {
    const auto* v = Field(o, key);
    if (!v) return;
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else {
      Mismatch(*v, key, "string");
    }
  }

  // A list is replaced whole; null empties it.
  void Texts(const json::object& o, std::string_view key, std::vector<std::string>& out) {
    // Looks the key up with Find because Field would hide the null that empties the list.
    const auto* v = json::Find(o, key);
    if (!v) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) {
      Mismatch(*v, key, "[]string");
      return;
    }
    // Collected aside first, so one bad item leaves the old list untouched: ["a", 1] changes
    // nothing.
    std::vector<std::string> items;
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) {
        Mismatch(item, key, "string");
        return;
      }
      items.emplace_back(item.get_string());
    }
    out = std::move(items);
  }

  // Merges into the existing object; the caller handles null.
  const json::object* Object(const json::object& o, std::string_view key) {
    const auto* v = Field(o, key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      Mismatch(*v, key, "object");
      return nullptr;
    }
    return &v->get_object();
  }

 private:
  // The value, unless absent or null.
  static const json::value* Field(const json::object& o, std::string_view key) {
    const auto* v = json::Find(o, key);
    return v && !v->is_null() ? v : nullptr;
  }

  void Mismatch(const json::value& v, std::string_view key, std::string_view type) {
    if (!failure) failure = Errorf("json: cannot unmarshal %s into field %s of type %s", KindOf(v), key, type);
  }
};

void ReadAccessControl(Reader& r, const json::object& o, AccessControl& a) {
  r.Bool(o, "enable", a.Enable);
  r.Text(o, "mode", a.Mode);
  r.Texts(o, "acceptList", a.AcceptList);
  r.Texts(o, "rejectList", a.RejectList);
}

void ReadVpnProps(Reader& r, const json::object& o, AndroidVpnRawOptions& p) {
  r.Bool(o, "enable", p.Enable);
  // Null drops the settings while an absent key keeps them. Object returns nullptr for both, so
  // null has to be tested first.
  if (const auto* v = json::Find(o, "accessControl"); v && v->is_null()) {
    p.AccessControl.reset();
  } else if (const auto* ac = r.Object(o, "accessControl")) {
    // With no settings yet, the keys the document lacks get their defaults; otherwise they keep
    // their values.
    if (!p.AccessControl) p.AccessControl.emplace();
    ReadAccessControl(r, *ac, *p.AccessControl);
  }
  r.Bool(o, "allowBypass", p.AllowBypass);
  r.Bool(o, "systemProxy", p.SystemProxy);
  r.Bool(o, "ipv6", p.Ipv6);
}

// Guards g_state. Current copies under it, so a caller does not see a half-merged record.
std::mutex g_mu;
State g_state;

}  // namespace

Error Merge(State& state, std::string_view document) {
  auto doc = json::Parse(document);
  if (!doc) return doc.error();
  // A bare null is accepted and changes nothing, as an empty object would.
  if (doc->is_null()) return Error();
  if (!doc->is_object()) return Errorf("json: cannot unmarshal %s into a state record", KindOf(*doc));
  const auto& o = doc->get_object();
  Reader r;
  if (const auto* props = r.Object(o, "vpn-props")) ReadVpnProps(r, *props, state.VpnProps);
  r.Text(o, "current-profile-name", state.CurrentProfileName);
  r.Texts(o, "bypass-domain", state.BypassDomain);
  return r.failure;
}

Error MergeIntoCurrent(std::string_view document) {
  std::lock_guard lock(g_mu);
  return Merge(g_state, document);
}

State Current() {
  std::lock_guard lock(g_mu);
  return g_state;
}

}  // namespace vornik::core::ui
