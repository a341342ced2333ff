/*
 * Reads numbers and base64 from option text under a strict grammar that ignores the process
 * locale. ParseUint and ParseInt share ParseDigits, which handles base prefixes, underscores and
 * overflow, while ParseFloat checks the form itself and hands a cleaned copy to the C library. The
 * numeric parsers write out only on success; DecodeStdBase64 clears it first and fills it as it
 * goes, so a failure can leave partial bytes.
 */
#include "common/structure/literal.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace vornik::structure {
namespace {

constexpr char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

enum class Bad { kNone, kSyntax, kRange };

Error NumError(std::string_view func, std::string_view s, Bad bad) {
  return Errorf("strconv.%s: parsing %q: %s", func, s, bad == Bad::kRange ? "value out of range" : "invalid syntax");
}

// Underscores may only stand between digits; a base prefix counts as a digit.
bool UnderscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' start, '0' digit or prefix, '_' underscore, '!'
  // other. So 0x_1 passes, while _1, 1__2 and 1_ fail.
  char saw = '^';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

Bad ParseDigits(std::string_view s0, int bits, std::uint64_t& out) {
  if (s0.empty()) return Bad::kSyntax;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    // A leading 0 alone means octal: 017 and 0o17 are both 15, 0x1F is 31, 08 is a syntax error. A
    // prefix needs a character after it, so a bare 0x fails with x as an octal digit, and a plain
    // 0 leaves no digits and gives 0.
    char p = s.size() >= 3 ? Lower(s[1]) : 0;
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
  }
  // Shifting by 64 is undefined, hence the separate case. For 8 bits max is 255.
  const std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (IsDigit(c)) d = c - '0';
    else if (Lower(c) >= 'a' && Lower(c) <= 'z') d = Lower(c) - 'a' + 10;
    else return Bad::kSyntax;
    if (d >= base) return Bad::kSyntax;
    // Tested before multiplying, since n * base + d would wrap silently and could then pass the
    // max test.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) return Bad::kRange;
    n = n * base + d;
    if (n > max) return Bad::kRange;
  }
  // Checks s0, not s, because the removed prefix counts as a digit: 0x_1F is valid, but _1F would
  // be refused.
  if (underscores && !UnderscoreOK(s0)) return Bad::kSyntax;
  out = n;
  return Bad::kNone;
}

locale_t CLocale() {
  // Made once and kept, so the decimal point is '.' whatever locale the process has set.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

Error ParseUint(std::string_view s, int bits, std::uint64_t& out) {
  if (Bad bad = ParseDigits(s, bits, out); bad != Bad::kNone) return NumError("ParseUint", s, bad);
  return {};
}

Error ParseInt(std::string_view s0, int bits, std::int64_t& out) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  if (Bad bad = ParseDigits(s, bits, un); bad != Bad::kNone) return NumError("ParseInt", s0, bad);
  // The negative side reaches one further: for 8 bits the cutoff is 128, so -128 passes and 128
  // does not.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!neg && un >= cutoff) || (neg && un > cutoff)) return NumError("ParseInt", s0, Bad::kRange);
  // Negated as unsigned, so the lowest 64-bit value needs no signed overflow.
  out = neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
  return {};
}

Error ParseFloat(std::string_view s0, int bits, double& out) {
  auto syntax = [&] { return NumError("ParseFloat", s0, Bad::kSyntax); };
  if (s0.empty()) return syntax();
  {
    std::string_view s = s0;
    bool has_sign = s[0] == '+' || s[0] == '-';
    double sign = s[0] == '-' ? -1 : 1;
    if (has_sign) s.remove_prefix(1);
    if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
      out = sign * std::numeric_limits<double>::infinity();
      return {};
    }
    if (!has_sign && EqualFold(s, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return {};
    }
  }
  // Check the grammar here and leave the rounding to the C library.
  std::string clean;
  const std::string_view s = s0;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') clean.push_back(s[i++]);
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool underscores = false, dot = false, digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (dot) break;
      dot = true;
      clean.push_back(c);
    } else if (IsDigit(c) || (hex && IsHexDigit(c))) {
      digits = true;
      clean.push_back(c);
    } else {
      break;
    }
  }
  if (!digits) return syntax();
  // In hexadecimal e is a digit, so p starts the exponent: 0x1.8p1 is 3.
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    if (i >= s.size() || !IsDigit(s[i])) return syntax();
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
      else clean.push_back(s[i]);
    }
  } else if (hex) {
    return syntax();  // a hexadecimal mantissa needs its "p" exponent
  }
  if (i != s.size() || (underscores && !UnderscoreOK(s0))) return syntax();

  errno = 0;
  // A 32-bit value is rounded straight to float; going through double could round twice.
  double v = bits == 32 ? strtof_l(clean.c_str(), nullptr, CLocale()) : strtod_l(clean.c_str(), nullptr, CLocale());
  // ERANGE can also report underflow, which is accepted: 1e-400 gives 0, while 1e400 is out of
  // range.
  if (errno == ERANGE && std::isinf(v)) return NumError("ParseFloat", s0, Bad::kRange);
  out = v;
  return {};
}

std::string FormatFloatE(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to v: 1500 becomes
  // 1.5e+03, then 1.5E+03.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, res.ptr);
  if (auto e = out.find('e'); e != std::string::npos) out[e] = 'E';
  return out;
}

// Truncates toward zero and gives the 64-bit pattern, negatives in two's complement: -1.9 becomes
// 2^64 - 1. The range tests come before the casts because an out-of-range cast is undefined;
// values that fit neither type give 2^63.
std::uint64_t FloatBits(double v) {
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  if (t >= -0x1p63 && t < 0x1p63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
  if (t >= 0 && t < 0x1p64) return static_cast<std::uint64_t>(t);
  return std::uint64_t{1} << 63;
}

Error DecodeStdBase64(std::string_view s, std::vector<std::uint8_t>& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (IsDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto fail = [](std::size_t at) { return Errorf("illegal base64 data at input byte %d", at); };
  auto skip_breaks = [&](std::size_t& at) {
    while (at < s.size() && (s[at] == '\r' || s[at] == '\n')) ++at;
  };
  out.clear();
  out.reserve(s.size() / 4 * 3);
  std::size_t si = 0;
  for (;;) {
    int quad[4] = {0, 0, 0, 0};
    int j = 0;
    bool end = false;
    while (j < 4) {
      if (si == s.size()) {
        if (j == 0) return {};
        return fail(si - j);
      }
      char c = s[si++];
      if (c == '\r' || c == '\n') continue;
      if (int v = value(c); v >= 0) {
        quad[j++] = v;
        continue;
      }
      // Padding may start only in the third or fourth place, and after it only line breaks may
      // follow.
      if (c != '=' || j < 2) return fail(si - 1);
      if (j == 2) {  // "==" expected; the first is read
        skip_breaks(si);
        if (si == s.size()) return fail(s.size());
        if (s[si] != '=') return fail(si - 1);
        ++si;
      }
      skip_breaks(si);
      if (si < s.size()) return fail(si);
      end = true;
      break;
    }
    // Four 6-bit values make 24 bits, and j values yield j - 1 bytes: TWE= has j = 3 and gives
    // 0x4D 0x61.
    std::uint32_t bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (j > 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (j > 3) out.push_back(static_cast<std::uint8_t>(bits));
    if (end) return {};
  }
}

}  // namespace vornik::structure
