/*
 * Turns a JSON request body into a parameter struct without building a document tree. Record::Read
 * runs a streaming parser whose Collector handler keeps the outermost object's fields by name;
 * Text and OptionalText then take them out with a type check. When the handler stops the parse
 * with a text of its own, that text becomes the error, otherwise the parser's message does.
 */
#include "helper/params.h"

#include <map>
#include <variant>

#include <boost/json/basic_parser_impl.hpp>

namespace quorvex::helper {
namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// A value that is present but neither a string nor null. Its type name is kept for error texts and
// points at a string literal, so nothing owns it.
struct Other {
  const char* what;
};
using Field = std::variant<std::monostate /*null*/, std::string, Other>;

// Collects the top-level fields of one object, keeping repeats visible
// (a parsed object would silently keep the last of them).
struct Collector {
  // basic_parser enforces these limits at every depth, so even an ignored field that exceeds one
  // makes the body unreadable.
  static constexpr std::size_t max_object_size = 1024;
  static constexpr std::size_t max_array_size = 4096;
  static constexpr std::size_t max_key_size = 1024;
  static constexpr std::size_t max_string_size = 65536;

  // Containers open right now: 0 outside the outermost object, 1 directly inside it.
  int depth = 0;
  bool top_is_object = false;
  std::string key, text;
  std::map<std::string, Field> fields;
  std::string problem;

  // Stores values at depth 1 and lets deeper ones pass. In {"path":"a","x":{"path":"b"}} the inner
  // path arrives at depth 2, so it is neither stored nor taken for a repeat.
  bool Put(Field f) {
    if (depth != 1) return true;
    // emplace leaves an existing entry alone and reports false, which is how a repeated key shows.
    if (!fields.emplace(key, std::move(f)).second) {
      problem = "duplicate field `" + key + "`";
      return false;
    }
    return true;
  }
  bool Fail(error_code& ec, std::string why) {
    problem = std::move(why);
    ec = json::error::syntax;
    return false;
  }
  // A callback that returns false must also set ec, or the parser would stop without an error.
  bool Checked(bool ok, error_code& ec) {
    if (!ok) ec = json::error::syntax;
    return ok;
  }
  bool Begin(const char* what, error_code& ec) {
    if (depth == 0 && std::string_view(what) != "a map") return Fail(ec, std::string("invalid type: ") + what + ", expected a map");
    if (depth == 0) top_is_object = true;
    // Put comes before the depth change, so the container itself is recorded as a field of its
    // parent, under the parent's key.
    bool ok = Put(Other{what});
    ++depth;
    return Checked(ok, ec);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return Begin("a map", ec); }
  bool on_object_end(std::size_t, error_code&) { return --depth, true; }
  bool on_array_begin(error_code& ec) { return Begin("a sequence", ec); }
  bool on_array_end(std::size_t, error_code&) { return --depth, true; }
  // n counts the text so far, this piece included.
  static void Gather(std::string& into, string_view s, std::size_t n) {
    // The count equals the piece's size only for the first piece. "ab" arrives with 2 and clears
    // the buffer, "cd" with 4 and is appended, giving "abcd"; an empty last piece after that
    // changes nothing.
    if (n == s.size()) into.clear();
    into.append(s.data(), s.size());
  }
  bool on_key_part(string_view s, std::size_t n, error_code&) { return Gather(key, s, n), true; }
  bool on_key(string_view s, std::size_t n, error_code&) { return Gather(key, s, n), true; }
  bool on_string_part(string_view s, std::size_t n, error_code&) { return Gather(text, s, n), true; }
  bool on_string(string_view s, std::size_t n, error_code& ec) {
    Gather(text, s, n);
    bool ok = Put(std::move(text));
    key.clear();
    return Checked(ok, ec);
  }
  bool Scalar(const char* what, error_code& ec) {
    if (depth == 0) return Fail(ec, std::string("invalid type: ") + what + ", expected a map");
    bool ok = Put(Other{what});
    key.clear();
    return Checked(ok, ec);
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code& ec) { return Scalar("integer", ec); }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return Scalar("integer", ec); }
  bool on_double(double, string_view, error_code& ec) { return Scalar("floating point", ec); }
  bool on_bool(bool, error_code& ec) { return Scalar("boolean", ec); }
  bool on_null(error_code& ec) {
    if (depth == 0) return Fail(ec, "invalid type: null, expected a map");
    bool ok = Put(std::monostate{});
    key.clear();
    return Checked(ok, ec);
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

class Record {
 public:
  static vornik::Result<Record> Read(std::string_view body) {
    json::basic_parser<Collector> parser(json::parse_options{});
    error_code ec;
    // false says that no more input follows, so a body cut off in the middle is an error rather
    // than a pause.
    std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    Collector& c = parser.handler();
    if (ec) return vornik::Error::New(!c.problem.empty() ? c.problem : ec.message());
    // write_some stops after the outermost value, so the rest is checked here: "{} \n" passes, "{}
    // x" fails.
    if (body.find_first_not_of(" \t\r\n", used) != std::string_view::npos)
      return vornik::Error::New("trailing characters");
    return Record(std::move(c.fields));
  }

  // A text field; null counts only where it is allowed.
  vornik::Error Text(const std::string& name, std::string& out) {
    auto it = fields_.find(name);
    if (it == fields_.end()) return vornik::Error::New("missing field `" + name + "`");
    if (auto* s = std::get_if<std::string>(&it->second)) {
      out = std::move(*s);
      return {};
    }
    const char* got = std::holds_alternative<Other>(it->second) ? std::get<Other>(it->second).what : "null";
    return vornik::Error::New(std::string("invalid type: ") + got + ", expected a string for `" + name + "`");
  }
  // Absent or null leaves out untouched; a value of another type is still an error, reported by
  // Text.
  vornik::Error OptionalText(const std::string& name, std::optional<std::string>& out) {
    auto it = fields_.find(name);
    if (it == fields_.end() || std::holds_alternative<std::monostate>(it->second)) return {};
    std::string s;
    if (auto err = Text(name, s)) return err;
    out = std::move(s);
    return {};
  }

 private:
  explicit Record(std::map<std::string, Field> f) : fields_(std::move(f)) {}
  std::map<std::string, Field> fields_;
};

}  // namespace

// Fields are read in a fixed order and the first problem is returned, so a body lacking both path
// and arg is reported for path.
vornik::Result<StartParams> ReadStartParams(std::string_view body) {
  auto rec = Record::Read(body);
  if (!rec) return rec.error();
  StartParams p;
  if (auto err = rec->Text("path", p.path)) return err;
  if (auto err = rec->Text("arg", p.arg)) return err;
  if (auto err = rec->OptionalText("home_dir", p.home_dir)) return err;
  return p;
}

vornik::Result<ReplaceParams> ReadReplaceParams(std::string_view body) {
  auto rec = Record::Read(body);
  if (!rec) return rec.error();
  ReplaceParams p;
  if (auto err = rec->Text("pending", p.pending)) return err;
  if (auto err = rec->Text("target", p.target)) return err;
  return p;
}

}  // namespace quorvex::helper
