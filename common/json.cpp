/*
 * Reads JSON text into Boost.JSON values and writes values back as compact text. Parse checks the
 * bytes with Utf8Sequence first and repairs them through ValidUtf8 only when needed. Output has
 * two routes: Append walks a finished value recursively, while Writer emits pieces straight into
 * the caller's string. Both routes end in AppendString and AppendDouble, so escaping and number
 * format are the same on either.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/parse.hpp>

namespace vornik::json {
namespace {

// Returns the byte length of the valid sequence at i, or 0 when there is none; cp is meaningful
// only for a non-zero result. The caller must keep i below s.size(). E2 80 A8 starts with cp = 2,
// becomes 0x80, then 0x2028, and returns 3.
std::size_t Utf8Sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) { cp = b; return 1; }
  std::size_t n;
  char32_t min;
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; min = 0x10000; }
  else return 0;
  // A sequence cut off by the end of the text is invalid, and the loop below must not read past
  // it.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode. C0 80 has the right bit pattern
  // but decodes to 0, below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Folds only A to Z, so other bytes must match exactly. The size test has to come first because
// std::equal reads as many characters from b as a has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lx = (x >= 'A' && x <= 'Z') ? x + 32 : x;
           auto ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
           return lx == ly;
         });
}

}  // namespace

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = Utf8Sequence(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances one byte, not a whole broken sequence, so a trailing E2 80 yields two replacement
      // characters. The result can therefore outgrow the reserved size.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  bool valid = true;
  // Stops at the first invalid byte: n is then 0, i stands still and valid ends the loop.
  for (std::size_t i = 0; i < text.size() && valid;) {
    char32_t cp;
    std::size_t n = Utf8Sequence(text, i, cp);
    valid = n != 0;
    i += n;
  }
  value v;
  if (valid) {
    // Well-formed text, the usual case, is parsed without making a copy.
    v = boost::json::parse(text, ec, {}, opts);
  } else {
    v = boost::json::parse(ValidUtf8(text), ec, {}, opts);
  }
  if (ec) return Error::FromCode(std::error_code(ec.value(), std::generic_category()), ec.message());
  return v;
}

const value* Find(const object& o, std::string_view name) {
  const value* found = nullptr;
  // Runs through to the end instead of stopping at a hit, so {"a":1,"A":2} gives 2 for "a". The
  // pointer refers into o and lasts only while o is alive and unmodified.
  for (const auto& kv : o)
    if (EqualFold(kv.key(), name)) found = &kv.value();
  return found;
}

// Takes the object by value so the values can be moved out; keys are copied because an object's
// keys are const. Keys are unique, so the unstable sort can't change the result. "B" (0x42) comes
// before "a" (0x61).
object SortedObject(object o) {
  std::vector<std::pair<std::string, value>> items;
  items.reserve(o.size());
  for (auto& kv : o) items.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  object sorted;
  sorted.reserve(items.size());
  for (auto& [k, v] : items) sorted.emplace(k, std::move(v));
  return sorted;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = Utf8Sequence(s, i, cp);
    if (n == 0) {
      // Written as an escape, where ValidUtf8 would insert the three raw bytes.
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {  // not representable in JSON
    out += "null";
    return;
  }
  // Fixed notation is used only from 1e-6 up to 1e21, which keeps the text to about 25 characters,
  // so to_chars can't run out of room.
  char buf[64];
  double a = std::fabs(v);
  // Zero is below 1e-6 too and must be excluded, or it would print with an exponent.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  if (sci) {
    // 1e-07 -> 1e-7, as the UI's runtime writes exponents.
    auto e = text.find('e');
    // to_chars puts a sign after the e, so e + 2 is where the exponent digits begin.
    out.append(text.substr(0, e + 2));
    auto digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(text);
  }
}

// Recurses once per nesting level. Integers keep their own cases so that large ones don't lose
// digits by passing through double.
void Append(std::string& out, const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case boost::json::kind::double_: AppendDouble(out, v.get_double()); break;
    case boost::json::kind::string: AppendString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, kv.key());
        out.push_back(':');
        Append(out, kv.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Write(const value& v) {
  std::string out;
  Append(out, v);
  return out;
}

// Writes the comma owed by the previous item, then notes that the next one will owe one. For
// {"a":1,"b":2}, Key clears the flag after the colon so 1 gets no comma, and Int leaves it set so
// "b" does.
void Writer::Separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}
Writer& Writer::BeginObject() { Separate(); out_.push_back('{'); need_comma_ = false; return *this; }
// Skips Separate, since no comma may precede a closing bracket, and sets the flag because the
// enclosing container now holds a finished item. One flag thus serves every depth, but matching
// Begin and End calls is up to the caller.
Writer& Writer::EndObject() { out_.push_back('}'); need_comma_ = true; return *this; }
Writer& Writer::BeginArray() { Separate(); out_.push_back('['); need_comma_ = false; return *this; }
Writer& Writer::EndArray() { out_.push_back(']'); need_comma_ = true; return *this; }
Writer& Writer::Key(std::string_view k) {
  Separate();
  AppendString(out_, k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}
Writer& Writer::String(std::string_view s) { Separate(); AppendString(out_, s); return *this; }
Writer& Writer::Int(std::int64_t v) { Separate(); fmt::format_to(std::back_inserter(out_), "{}", v); return *this; }
Writer& Writer::Uint(std::uint64_t v) { Separate(); fmt::format_to(std::back_inserter(out_), "{}", v); return *this; }
Writer& Writer::Double(double v) { Separate(); AppendDouble(out_, v); return *this; }
Writer& Writer::Bool(bool v) { Separate(); out_ += v ? "true" : "false"; return *this; }
Writer& Writer::Null() { Separate(); out_ += "null"; return *this; }
// The text is inserted unchecked, so it must be exactly one complete JSON value.
Writer& Writer::Raw(std::string_view json) { Separate(); out_ += json; return *this; }
Writer& Writer::Value(const value& v) { Separate(); Append(out_, v); return *this; }

}  // namespace vornik::json
