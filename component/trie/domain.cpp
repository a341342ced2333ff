/*
 * Checks domain names and patterns and brings them into the form the tries look up. CheckDomain
 * finds the first fault and DomainError words it; ValidAndSplitDomain runs both before cutting a
 * pattern into lower-case labels. NameBuffer prepares a name for lookup: it tries a fast ASCII
 * pass first and falls back to CheckDomain when that pass cannot decide. Reversal works on whole
 * UTF-8 characters, so a multi-byte character keeps its byte order.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include "component/trie/swar.h"
#include "component/trie/trie.h"

namespace vornik {

// The error is built on the first call, so it does not depend on the initialisation order of other
// globals.
const Error& ErrInvalidDomain() {
  static const Error kErr = Error::New("invalid domain");
  return kErr;
}

namespace trie_detail {
namespace {

// Length of the UTF-8 character at s[i]; a malformed byte counts alone.
std::size_t CharLen(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Continuation bytes, C0, C1 and anything from F5 up cannot start a character and count as one
  // byte.
  std::size_t len = b < 0xC2 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 1;
  if (len == 1 || i + len > s.size()) return 1;
  for (std::size_t j = 1; j < len; ++j)
    if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return 1;
  return len;
}

// Expects len from CharLen. For C2 A0, len 2 keeps the low five bits of C2, which is 2, and 2 << 6
// | 0x20 gives 0xA0, a no-break space. A malformed byte becomes 0xFFFD, so a lone A0 is not taken
// for a space.
char32_t Decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b < 0x80 ? b : 0xFFFD;
  char32_t c = b & (0x7F >> len);
  for (std::size_t j = 1; j < len; ++j) c = (c << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
  return c;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool StartsWithSpace(std::string_view s) { return IsSpace(Decode(s, 0, CharLen(s, 0))); }

// Needs a non-empty string, as size() - 1 would wrap; CheckDomain rules out the empty one first.
bool EndsWithSpace(std::string_view s) {
  // Step back over at most three continuation bytes to the character's start.
  std::size_t i = s.size() - 1;
  for (int n = 0; n < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++n) --i;
  std::size_t len = CharLen(s, i);
  // The character found does not reach the end of the string, so the last byte is malformed and is
  // judged alone. In "a" followed by 80, the step back lands on "a", whose length 1 does not reach
  // 2.
  if (i + len != s.size()) {
    i = s.size() - 1;
    len = 1;
  }
  return IsSpace(Decode(s, i, len));
}

// Changes ASCII letters only, so the bytes of multi-byte characters stay intact and the length
// never changes.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

// The order of the checks settles which fault is reported when several apply. Labels are numbered
// from 1.
DomainCheck CheckDomain(std::string_view domain) {
  DomainCheck check;
  auto fail = [&check](DomainFault fault, char wildcard = 0, std::uint32_t label = 0) {
    check.fault = fault;
    check.wildcard = wildcard;
    check.label = label;
    return check;
  };
  if (domain.empty()) return fail(DomainFault::kEmpty);
  // Rejecting a final dot here means the last label in the loop below cannot be empty; "." is
  // reported as a trailing dot.
  if (domain.back() == '.') return fail(DomainFault::kTrailingDot);
  if (StartsWithSpace(domain)) return fail(DomainFault::kLeadingSpace);
  if (EndsWithSpace(domain)) return fail(DomainFault::kTrailingSpace);

  std::uint32_t number = 1;
  for (std::size_t start = 0;; ++number) {
    std::size_t end = domain.find('.', start);
    const bool last = end == std::string_view::npos;
    if (last) end = domain.size();
    const std::string_view label = domain.substr(start, end - start);
    if (label.empty()) {
      // Only the first label may be empty: ".example.com" passes with leading_empty set, while
      // "a..b" fails at label 2.
      if (number > 1) return fail(DomainFault::kEmptyLabel, 0, number);
      check.leading_empty = true;
    }
    // "+.com" passes; "a+.com" is partial, "a.+" is not first, and "+" alone has no label after
    // it. A "*" label, in contrast, may stand at any position.
    if (label.find('+') != std::string_view::npos) {
      if (label.size() != 1) return fail(DomainFault::kPartialWildcard, '+', number);
      if (number > 1) return fail(DomainFault::kPlusNotFirst, '+', number);
      if (last) return fail(DomainFault::kPlusLast, '+', number);
    }
    if (label.find('*') != std::string_view::npos && label.size() != 1)
      return fail(DomainFault::kPartialWildcard, '*', number);
    if (last) break;
    start = end + 1;
  }
  return check;
}

Error DomainError(std::string_view domain, const DomainCheck& check) {
  // Holds a NUL character for faults without a wildcard; those cases do not print it.
  const std::string wildcard(1, check.wildcard);
  std::string reason;
  switch (check.fault) {
    case DomainFault::kNone: return {};
    case DomainFault::kEmpty: reason = "domain is empty"; break;
    case DomainFault::kTrailingDot: reason = "trailing dot is not allowed"; break;
    case DomainFault::kLeadingSpace: reason = "leading whitespace is not allowed"; break;
    case DomainFault::kTrailingSpace: reason = "trailing whitespace is not allowed"; break;
    case DomainFault::kEmptyLabel: reason = Sprintf("label %d is empty", check.label); break;
    case DomainFault::kPartialWildcard:
      reason = Sprintf("%q wildcard must occupy the entire label %d", wildcard, check.label);
      break;
    case DomainFault::kPlusNotFirst:
      reason = Sprintf("%q wildcard is only allowed in the first label", wildcard);
      break;
    case DomainFault::kPlusLast:
      reason = Sprintf("%q wildcard must be followed by another label", wildcard);
      break;
  }
  return Errorf("%w %q: %s", ErrInvalidDomain(), domain, reason);
}

NameBuffer::NameBuffer(std::string_view name, bool reversed) {
  char* out = inline_;
  if (name.size() > sizeof(inline_)) {
    heap_ = std::make_unique<char[]>(name.size());
    out = heap_.get();
  }
  // Lower-casing and reversing keep the length, so the view can be set before the bytes are
  // written.
  view_ = std::string_view(out, name.size());
  if (PrepareAscii(name, reversed, out)) return;
  const auto check = CheckDomain(name);
  // A leading empty label is a pattern form for subdomains, so it is valid for CheckDomain but not
  // for a name being looked up.
  valid_ = check.fault == DomainFault::kNone && !check.leading_empty;
  if (!valid_) return;
  if (reversed) {
    ReverseChars(name, out);
    for (std::size_t i = 0; i < name.size(); ++i) out[i] = Lower(out[i]);
  } else {
    for (std::size_t i = 0; i < name.size(); ++i) out[i] = Lower(name[i]);
  }
}

// The common case: lower-cases and (optionally) reverses an ASCII name eight
// bytes at a time and checks its shape. Returns false, having decided
// nothing, for anything unusual (non-ASCII, wildcard characters, two dots in
// a row), which the general check then decides.
template <bool kReversed>
static bool PrepareAsciiAs(std::string_view name, char* out, bool& valid) {
  const std::size_t n = name.size();
  if (n == 0) return true;  // invalid
  const char* in = name.data();
  std::uint64_t unusual = 0, dots = 0;
  // Stray marks here only send a name to the general check.
  auto step = [&](std::uint64_t x, std::size_t at) {
    const std::uint64_t here = swar::SomeZeroBytes(x ^ (swar::kOnes * '.'));
    // "*" is 0x2A and "+" is 0x2B; setting the lowest bit makes both 0x2B, so one comparison finds
    // either.
    const std::uint64_t wildcards = swar::SomeZeroBytes((x | swar::kOnes) ^ (swar::kOnes * '+'));  // "*" or "+"
    // x is merged in for its high bits, which are set in non-ASCII bytes. The other bits are noise
    // that the final mask drops.
    unusual |= x | wildcards | (here & swar::MarksOfPreviousByte(here, dots));
    dots = here;
    const std::uint64_t lower = swar::LowerAscii(x);
    if (kReversed) {
      // Swapping the bytes and mirroring the offset reverses the whole name. With 11 bytes, the
      // word at 0 goes to out + 3 and the overlapping word at 3 goes to out + 0.
      const std::uint64_t word = __builtin_bswap64(lower);
      std::memcpy(out + n - at - 8, &word, 8);
    } else {
      std::memcpy(out + at, &lower, 8);
    }
  };
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) step(swar::Read8(in + i), i);
    // The last bytes as a word overlapping the ones done: every pair of
    // neighbours not seen yet lies within it, so no carry from before.
    dots = 0;
    if (i < n) step(swar::Read8(in + n - 8), n - 8);
  } else {
    // Below eight bytes a word read would run past the name, so the same tests are made byte by
    // byte.
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(in[i]);
      const bool dot_pair = c == '.' && i > 0 && in[i - 1] == '.';
      if (c >= 0x80 || c == '+' || c == '*' || dot_pair) unusual = swar::kHigh;
      out[kReversed ? n - 1 - i : i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
  }
  if (unusual & swar::kHigh) return false;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  valid = name[0] != '.' && name[n - 1] != '.' && !space(name[0]) && !space(name[n - 1]);
  return true;
}

// A false result means undecided, not invalid. It also occurs for pure ASCII names with a wildcard
// or a double dot, and the constructor then overwrites out.
bool NameBuffer::PrepareAscii(std::string_view name, bool reversed, char* out) {
  ascii_ = reversed ? PrepareAsciiAs<true>(name, out, valid_) : PrepareAsciiAs<false>(name, out, valid_);
  return ascii_;
}

// DomainSet::Has needs this for its index: keys are stored with characters reversed but their
// bytes in order, so reading a key backwards meets each character's bytes reversed.
void NameBuffer::ReverseCharBytes() {
  char* p = const_cast<char*>(view_.data());  // our own storage
  for (std::size_t i = 0; i < view_.size();) {
    // The length must be taken before the bytes are flipped, since view_ shows the same storage
    // and the lead byte moves to the end.
    const std::size_t len = CharLen(view_, i);
    std::reverse(p + i, p + i + len);
    i += len;
  }
}

// out must have room for in.size() bytes and must not overlap in. "a" followed by C3 A9 becomes C3
// A9 followed by "a".
void ReverseChars(std::string_view in, char* out) {
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n;) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      out[n - 1 - i] = in[i];
      ++i;
      continue;
    }
    const std::size_t len = CharLen(in, i);
    std::memcpy(out + n - i - len, in.data() + i, len);
    i += len;
  }
}

std::string ReverseChars(std::string_view in) {
  std::string out(in.size(), '\0');
  ReverseChars(in, out.data());
  return out;
}

}  // namespace trie_detail

// A leading dot is kept as an empty first label: ".Example.com" gives "", "example" and "com".
Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  const auto check = trie_detail::CheckDomain(domain);
  if (check.fault != trie_detail::DomainFault::kNone) return trie_detail::DomainError(domain, check);
  std::vector<std::string> labels;
  for (std::size_t start = 0;;) {
    std::size_t end = domain.find('.', start);
    const bool last = end == std::string_view::npos;
    if (last) end = domain.size();
    std::string& label = labels.emplace_back(domain.substr(start, end - start));
    for (char& c : label) c = trie_detail::Lower(c);
    if (last) break;
    start = end + 1;
  }
  return labels;
}

}  // namespace vornik
