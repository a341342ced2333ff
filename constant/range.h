// Lists of inclusive number ranges (ports, expected HTTP statuses, DSCP, uids),
// written "N" or "N-M" joined by "/"; the empty list accepts every value.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vornik {

// Wrapped by the too-many-ranges failure.
extern const Error ErrIntRanges;  // "intRanges error"

// Both ends belong to the range. A default-made one is 0-0 and holds just 0, unlike an empty
// IntRanges, which accepts everything.
template <class T = std::uint16_t>
struct Range {
  T start = 0;
  T end = 0;
  bool Contains(T v) const { return v >= start && v <= end; }
  friend bool operator==(const Range&, const Range&) = default;
};

template <class T = std::uint16_t>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<Range<T>> r) : ranges_(std::move(r)) {}

  // Text such as "200/204,300-399" or "[200-300]"; "" and "*" give the empty
  // list. A number that does not fit T fails like any bad piece.
  static Result<IntRanges> Parse(std::string_view text);

  // Scans the list in order, so ranges may overlap and need no sorting or Merge first.
  bool Check(T v) const {
    if (ranges_.empty()) return true;
    for (const auto& r : ranges_)
      if (r.Contains(v)) return true;
    return false;
  }
  bool Empty() const { return ranges_.empty(); }
  const std::vector<Range<T>>& Items() const { return ranges_; }
  // Sorted by start, with overlapping or touching ranges joined.
  IntRanges Merge() const;
  std::string String() const;
  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<Range<T>> ranges_;
};

namespace range_detail {
std::string_view Trim(std::string_view s, std::string_view chars);
}

template <class T>
Result<IntRanges<T>> IntRanges<T>::Parse(std::string_view text) {
  using range_detail::Trim;
  text = Trim(text, " \t\r\n");
  if (text.empty() || text == "*") return IntRanges();
  std::vector<std::string_view> pieces;
  // The pieces are views into this copy, so it must live until the loop below has parsed them.
  std::string normalised(text);
  std::replace(normalised.begin(), normalised.end(), ',', '/');
  std::string_view rest(normalised);
  while (true) {
    auto slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Counts pieces before blank ones are dropped, so 28 separators are already too many, even with
  // nothing between them.
  if (pieces.size() >= 29) return Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges);
  auto number = [](std::string_view s, T& out) {
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Parsing into 64 bits first lets an oversized number be refused rather than wrapped: 70000
    // would otherwise become 4464 in a 16-bit T. Trailing characters also fail.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v > std::numeric_limits<T>::max())
      return false;
    out = static_cast<T>(v);
    return true;
  };
  std::vector<Range<T>> out;
  for (auto piece : pieces) {
    piece = Trim(piece, " \t\r\n");
    if (piece.empty()) continue;
    auto dash = piece.find('-');
    Range<T> r;
    bool ok;
    if (dash == std::string_view::npos) {
      // Brackets are stripped from each number, not from the piece, so "[200-300]" is split into
      // "[200" and "300]" and both trim to plain digits.
      ok = number(Trim(piece, "[ ]"), r.start);
      r.end = r.start;
    } else {
      auto second = piece.substr(dash + 1);
      // A second dash fails, so "1-2-3" is invalid; "-5" fails too, because its left number is
      // empty.
      ok = second.find('-') == std::string_view::npos && number(Trim(piece.substr(0, dash), "[ ]"), r.start) &&
           number(Trim(second, "[ ]"), r.end);
      // Reversed bounds are accepted: "399-300" becomes 300-399.
      if (ok && r.start > r.end) std::swap(r.start, r.end);
    }
    if (!ok) return Errorf("invalid range: %s", piece);
    out.push_back(r);
  }
  return IntRanges(std::move(out));
}

template <class T>
IntRanges<T> IntRanges<T>::Merge() const {
  auto sorted = ranges_;
  // With the starts in order, each range needs comparing only with the last merged one. 6-9, 1-5
  // and 20 become 1-9 and 20.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<Range<T>> merged;
  for (const auto& r : sorted) {
    // end + 1 >= start, written so it cannot overflow at the type's maximum.
    if (!merged.empty() && (merged.back().end == std::numeric_limits<T>::max() || merged.back().end + 1 >= r.start)) {
      // The later range may lie inside the earlier one: 1-10 followed by 3-5 must keep 10 as its
      // end.
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return IntRanges(std::move(merged));
}

// Writes a form that Parse reads back: "200/204/300-399", with a single number for a range of one
// value and "*" for the empty list.
template <class T>
std::string IntRanges<T>::String() const {
  if (ranges_.empty()) return "*";
  std::string out;
  for (const auto& r : ranges_) {
    if (!out.empty()) out.push_back('/');
    out += std::to_string(r.start);
    if (r.end != r.start) {
      out.push_back('-');
      out += std::to_string(r.end);
    }
  }
  return out;
}

}  // namespace vornik
