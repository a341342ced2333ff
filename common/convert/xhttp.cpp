// The xhttp "extra" settings of share links: JSON in the link's query, in the
// naming of the servers that publish it, mapped onto our option keys.
#include <cmath>

#include <boost/json.hpp>

#include "common/convert/internal.h"
#include "common/format.h"

namespace vornik::convert {
namespace {

namespace json = boost::json;

// The returned pointer borrows from o and is null only when the key is absent. A key holding JSON
// null still gives a non-null pointer, so callers check the value's kind as well.
const json::value* Get(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// Absent, non-string and empty values all come back as an empty view, so callers need only one
// test. The view points into o and must not outlive it.
std::string_view NonEmptyString(const json::object& o, std::string_view key) {
  const json::value* v = Get(o, key);
  if (v && v->is_string()) return v->get_string();
  return {};
}

// An empty or missing source leaves the target untouched, so a value already stored under key
// survives.
void CopyString(const json::object& o, std::string_view from, YAML::Node& to, const char* key) {
  if (auto s = NonEmptyString(o, from); !s.empty()) to[key] = StrNode(s);
}

// Large 64-bit integers can lose digits as a double, which is why CopyInt tries the exact integer
// kinds before coming here.
std::optional<double> Number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

// Integers are stored exactly and a finite fraction is cut toward zero, so 1.9 is stored as 1.
// Strings and other kinds are skipped without writing the key.
void CopyInt(const json::object& o, std::string_view from, YAML::Node& to, const char* key) {
  const json::value* v = Get(o, from);
  if (!v) return;
  if (v->is_int64()) to[key] = v->get_int64();
  else if (v->is_uint64()) to[key] = v->get_uint64();
  else if (auto d = Number(v); d && std::isfinite(*d)) to[key] = static_cast<std::int64_t>(*d);
}

// Headers as a mapping of strings, or an undefined node when there are none.
YAML::Node Headers(const json::value* v) {
  YAML::Node out;
  if (!v || !v->is_object() || v->get_object().empty()) return out;
  // The node becomes a map before the loop, so an object without string values, such as {"a": 1},
  // gives an empty map that still passes the callers' IsMap() test.
  out = YAML::Node(YAML::NodeType::Map);
  for (const auto& kv : v->get_object())
    if (kv.value().is_string()) out[std::string(kv.key())] = StrNode(kv.value().get_string());
  return out;
}

// Serves both the top-level settings and the download settings. The node turns into a map at the
// first stored key; if nothing usable is found it stays a non-map, which callers test for.
YAML::Node ReuseSettings(const json::value* v) {
  YAML::Node out;
  if (!v || !v->is_object() || v->get_object().empty()) return out;
  static constexpr std::pair<std::string_view, const char*> kKeys[] = {
      {"maxConnections", "max-connections"},     {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"},   {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"}, {"hKeepAlivePeriod", "h-keep-alive-period"},
  };
  const auto& o = v->get_object();
  for (auto [from, to] : kKeys) {
    const json::value* item = Get(o, from);
    // Either form ends up as text: 16 and 16.7 both become "16", while a string such as "16-32" is
    // copied unchanged. Infinities and NaN are excluded because they have no integer to convert
    // to.
    if (auto d = Number(item); d && std::isfinite(*d)) {
      out[to] = StrNode(Sprintf("%d", static_cast<std::int64_t>(std::trunc(*d))));
    } else if (item && item->is_string() && !item->get_string().empty()) {
      out[to] = StrNode(item->get_string());
    }
  }
  return out;
}

// The result starts as a map and may stay empty, so the caller looks at its size, not its type.
YAML::Node DownloadSettings(const json::object& d) {
  YAML::Node out(YAML::NodeType::Map);
  CopyString(d, "address", out, "server");
  // Number() yields an optional, so this asks whether the port is numeric, not whether it is
  // nonzero: 0 is copied, the text "443" is not.
  if (const json::value* port = Get(d, "port"); port && Number(port)) CopyInt(d, "port", out, "port");
  std::string_view security = NonEmptyString(d, "security");
  // With any other security value the tls key stays unset and both settings objects below are
  // ignored.
  if (security == "tls" || security == "reality") {
    out["tls"] = true;
    // Read for "reality" too: the server name and fingerprint come from this object in both modes.
    if (const json::value* t = Get(d, "tlsSettings"); t && t->is_object()) {
      const auto& tls = t->get_object();
      CopyString(tls, "serverName", out, "servername");
      CopyString(tls, "fingerprint", out, "client-fingerprint");
      if (const json::value* alpn = Get(tls, "alpn"); alpn && alpn->is_array()) {
        std::vector<std::string> list;
        for (const auto& a : alpn->get_array())
          if (a.is_string()) list.emplace_back(a.get_string());
        // Entries that are not strings were dropped above; when none remain the key is left out
        // instead of being written as an empty list.
        if (!list.empty()) out["alpn"] = StrList(list);
      }
      if (const json::value* insecure = Get(tls, "allowInsecure"); insecure && insecure->is_bool() && insecure->get_bool())
        out["skip-cert-verify"] = true;
    }
    // The security test is repeated because "tls" shares this block and must not pick up reality
    // options.
    if (const json::value* r = Get(d, "realitySettings"); security == "reality" && r && r->is_object()) {
      YAML::Node reality(YAML::NodeType::Map);
      CopyString(r->get_object(), "publicKey", reality, "public-key");
      CopyString(r->get_object(), "shortId", reality, "short-id");
      if (reality.size() > 0) out["reality-opts"] = reality;
    }
  }
  if (const json::value* x = Get(d, "xhttpSettings"); x && x->is_object()) {
    const auto& xs = x->get_object();
    CopyString(xs, "path", out, "path");
    CopyString(xs, "host", out, "host");
    if (auto h = Headers(Get(xs, "headers")); h.IsMap()) out["headers"] = h;
    // Here the reuse settings sit one level deeper, under "extra", whereas ApplyXhttpExtra finds
    // them directly in its own object.
    if (const json::value* e = Get(xs, "extra"); e && e->is_object())
      if (auto r = ReuseSettings(Get(e->get_object(), "xmux")); r.IsMap() && r.size() > 0) out["reuse-settings"] = r;
  }
  return out;
}

}  // namespace

// Updates opts in place. Missing or wrongly typed settings leave existing entries alone, while
// usable ones replace them, so whatever the caller put in opts beforehand acts as a default.
void ApplyXhttpExtra(const json::object& extra, YAML::Node& opts) {
  if (auto h = Headers(Get(extra, "headers")); h.IsMap()) opts["headers"] = h;
  if (const json::value* v = Get(extra, "noGRPCHeader"); v && v->is_bool() && v->get_bool()) opts["no-grpc-header"] = true;
  CopyString(extra, "xPaddingBytes", opts, "x-padding-bytes");
  // Unlike the header switch above, an explicit false is written too and can override an earlier
  // true.
  if (const json::value* v = Get(extra, "xPaddingObfsMode"); v && v->is_bool()) opts["x-padding-obfs-mode"] = v->get_bool();
  static constexpr std::pair<std::string_view, const char*> kStrings[] = {
      {"xPaddingKey", "x-padding-key"},
      {"xPaddingHeader", "x-padding-header"},
      {"xPaddingPlacement", "x-padding-placement"},
      {"xPaddingMethod", "x-padding-method"},
      {"uplinkHTTPMethod", "uplink-http-method"},
      {"sessionIDTable", "session-table"},
      {"sessionIDLength", "session-length"},
      {"seqPlacement", "seq-placement"},
      {"seqKey", "seq-key"},
      {"uplinkDataPlacement", "uplink-data-placement"},
      {"uplinkDataKey", "uplink-data-key"},
  };
  for (auto [from, to] : kStrings) CopyString(extra, from, opts, to);
  // The first name wins when both are filled in; an empty first value counts as missing, so
  // {"sessionIDKey": "", "sessionKey": "sid"} stores "sid".
  auto either = [&](std::string_view a, std::string_view b, const char* to) {
    auto s = NonEmptyString(extra, a);
    if (s.empty()) s = NonEmptyString(extra, b);
    if (!s.empty()) opts[to] = StrNode(s);
  };
  either("sessionIDPlacement", "sessionPlacement", "session-placement");
  either("sessionIDKey", "sessionKey", "session-key");
  CopyInt(extra, "uplinkChunkSize", opts, "uplink-chunk-size");
  CopyInt(extra, "scMaxEachPostBytes", opts, "sc-max-each-post-bytes");
  CopyInt(extra, "scMinPostsIntervalMs", opts, "sc-min-posts-interval-ms");
  if (auto r = ReuseSettings(Get(extra, "xmux")); r.IsMap() && r.size() > 0) opts["reuse-settings"] = r;
  if (const json::value* d = Get(extra, "downloadSettings"); d && d->is_object())
    if (auto ds = DownloadSettings(d->get_object()); ds.size() > 0) opts["download-settings"] = ds;
}

}  // namespace vornik::convert
