/*
 * Turns a pattern and type-erased arguments into text. Format parses the flags, width, precision
 * and verb after a '%', then calls the argument's append function, which for built-in types leads
 * to one of the Append writers. Those add their text at the end of the shared string and remember
 * where it began, so that Pad can adjust just that tail. Pattern mistakes appear as "%!" markers
 * in the output instead of failing the call.
 */
#include "common/format.h"

#include <cmath>

namespace vornik {
namespace {

void AppendHex(std::string& out, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Length of the valid UTF-8 sequence at s, or 0 when it is invalid.
std::size_t Utf8Length(std::string_view s, char32_t& cp) {
  // Reads the first byte unconditionally, so s must not be empty.
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) { cp = b; return 1; }
  std::size_t n;
  char32_t min;
  // min is the smallest code point that needs n bytes. The bytes C0 80 decode to 0, below 0x80,
  // and are refused as overlong at the end.
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; min = 0x10000; }
  else return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Expects the field to run from start to the end of out. Width counts bytes, not characters, so a
// two-byte letter fills two places.
void Pad(std::string& out, std::size_t start, const FormatSpec& how, bool numeric) {
  if (how.width < 0) return;
  std::size_t len = out.size() - start;
  if (len >= static_cast<std::size_t>(how.width)) return;
  std::size_t fill = how.width - len;
  // Left alignment takes precedence over zero filling, since zeros on the right would change a
  // number's value.
  if (how.minus) {
    out.append(fill, ' ');
  } else if (how.zero && numeric) {
    // Zeros go in after the sign: -5 at width 4 becomes "-005".
    std::size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    char32_t cp;
    std::size_t n = Utf8Length(s, cp);
    // Only one byte is consumed, so decoding resumes at the very next one and valid text after a
    // bad byte is kept.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out.append(s.data(), n);
        }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace format_detail {

void AppendString(std::string& out, std::string_view s, const FormatSpec& how) {
  std::size_t start = out.size();
  // Precision trims the input bytes before quoting or hex conversion, so "%.2x" of "abc" gives
  // "6162".
  if (how.precision >= 0 && s.size() > static_cast<std::size_t>(how.precision)) s = s.substr(0, how.precision);
  if (how.verb == 'q') {
    AppendQuoted(out, s);
  } else if (how.verb == 'x' || how.verb == 'X') {
    for (unsigned char c : s) {
      std::size_t at = out.size();
      AppendHex(out, c, 2);
      if (how.verb == 'X')
        for (std::size_t i = at; i < out.size(); ++i) out[i] = static_cast<char>(std::toupper(out[i]));
    }
  } else {
    out.append(s);
  }
  Pad(out, start, how, false);
}

void AppendSigned(std::string& out, std::int64_t v, const FormatSpec& how) {
  std::size_t start = out.size();
  if (how.verb == 'x' || how.verb == 'X' || how.verb == 'o' || how.verb == 'b') {
    if (v < 0) out.push_back('-');
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude
    // does not fit the signed type.
    std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    FormatSpec inner = how;
    // Padding must wait until the sign is counted: "%06x" of -255 writes "-ff" first, and the
    // final Pad makes it "-000ff".
    inner.width = -1;
    AppendUnsigned(out, mag, inner);
  } else {
    if (how.plus && v >= 0) out.push_back('+');
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  Pad(out, start, how, true);
}

void AppendUnsigned(std::string& out, std::uint64_t v, const FormatSpec& how) {
  std::size_t start = out.size();
  switch (how.verb) {
    case 'x': fmt::format_to(std::back_inserter(out), "{}{:x}", how.sharp ? "0x" : "", v); break;
    case 'X': fmt::format_to(std::back_inserter(out), "{}{:X}", how.sharp ? "0X" : "", v); break;
    case 'o': fmt::format_to(std::back_inserter(out), "{:o}", v); break;
    case 'b': fmt::format_to(std::back_inserter(out), "{:b}", v); break;
    case 'c': out.push_back(static_cast<char>(v)); break;
    default:
      if (how.plus) out.push_back('+');
      fmt::format_to(std::back_inserter(out), "{}", v);
  }
  Pad(out, start, how, true);
}

void AppendFloat(std::string& out, double v, const FormatSpec& how) {
  std::size_t start = out.size();
  // Testing the sign bit keeps negative zero from getting a plus in front of its own minus.
  if (how.plus && !std::signbit(v)) out.push_back('+');
  int p = how.precision;
  switch (how.verb) {
    case 'f': case 'F': fmt::format_to(std::back_inserter(out), "{:.{}f}", v, p < 0 ? 6 : p); break;
    case 'e': fmt::format_to(std::back_inserter(out), "{:.{}e}", v, p < 0 ? 6 : p); break;
    case 'E': fmt::format_to(std::back_inserter(out), "{:.{}E}", v, p < 0 ? 6 : p); break;
    default:
      if (p >= 0) fmt::format_to(std::back_inserter(out), "{:.{}g}", v, p);
      else fmt::format_to(std::back_inserter(out), "{}", v);
  }
  Pad(out, start, how, true);
}

void AppendBool(std::string& out, bool v, const FormatSpec& how) {
  std::size_t start = out.size();
  out += v ? "true" : "false";
  Pad(out, start, how, false);
}

void Format(std::string& out, std::string_view pattern, std::span<const Erased> args) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A lone '%' at the very end is copied as it is.
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    FormatSpec how;
    std::size_t j = i + 1;
    // Flags may come in any order. In "%05d" the 0 is taken here, leaving 5 as the width.
    for (; j < pattern.size(); ++j) {
      char f = pattern[j];
      if (f == '-') how.minus = true;
      else if (f == '+') how.plus = true;
      else if (f == '0') how.zero = true;
      else if (f == ' ') how.space = true;
      else if (f == '#') how.sharp = true;
      else break;
    }
    auto number = [&](int& into) {
      if (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
        into = 0;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') into = into * 10 + (pattern[j++] - '0');
      }
    };
    number(how.width);
    if (j < pattern.size() && pattern[j] == '.') {
      ++j;
      // Set before reading digits, so "%.f" means precision 0 and not the default of 6.
      how.precision = 0;
      number(how.precision);
    }
    if (j >= pattern.size()) {
      out += "%!(NOVERB)";
      break;
    }
    how.verb = pattern[j];
    // Moves the outer loop onto the verb, so its increment continues just after it on every path
    // below.
    i = j;
    if (how.verb == '%') {
      out.push_back('%');
      continue;
    }
    // For the text, %w equals %v; keeping the cause is Errorf's work.
    if (how.verb == 'w') how.verb = 'v';
    // A "%d" without an argument prints "%!d(MISSING)", and the rest of the pattern is still
    // processed.
    if (next >= args.size()) {
      out += "%!";
      out.push_back(how.verb);
      out += "(MISSING)";
      continue;
    }
    args[next].append(out, args[next].value, how);
    ++next;
  }
  // One marker is added however many arguments are left over.
  if (next < args.size()) out += "%!(EXTRA)";
}

}  // namespace format_detail
}  // namespace vornik
