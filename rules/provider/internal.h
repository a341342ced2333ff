// Shared between the rule-provider files: the address-range set and the
// strategy builder.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/net/addr.h"
#include "component/trie/trie.h"
#include "rules/provider/provider.h"

namespace vornik::ruleprovider {

// Addresses as 128-bit numbers, IPv4 in its IPv4-mapped form.
using U128 = unsigned __int128;
// Both ends are inclusive, so a single address has first equal to last, and the full 128-bit space
// fits without overflow.
struct IpRange {
  U128 first = 0, last = 0;
};

// The most significant byte goes in first, so numeric order equals address order and one sorted
// list serves both families.
inline U128 ToU128(const IpAddr& ip) {
  std::array<std::uint8_t, 16> b{};
  if (ip.Is4()) {
    b[10] = b[11] = 0xff;
    std::copy_n(ip.Bytes().begin(), 4, b.begin() + 12);
  } else {
    b = ip.Bytes();
  }
  U128 v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

inline IpAddr FromU128(U128 v) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  return IpAddr::V6(b).Unmap();
}

inline IpRange RangeOf(const IpPrefix& p) {
  const int bits = p.addr.Is4() ? p.bits + 96 : p.bits;
  const U128 host = bits >= 128 ? U128(0) : (~U128(0) >> bits);
  const U128 base = ToU128(p.addr) & ~host;
  return {base, base | host};
}

std::string RangeText(const IpRange& r);

// Sorted, merged ranges; one binary search per lookup.
class IpRangeSet {
 public:
  IpRangeSet() = default;
  // Sorts and merges overlapping and adjacent ranges.
  explicit IpRangeSet(std::vector<IpRange> ranges);
  bool Contains(const IpAddr& ip) const {
    const U128 v = ToU128(ip);
    // Finds the first range that starts after v. As ranges are sorted and disjoint, only the one
    // before it can hold v.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v, [](U128 x, const IpRange& r) { return x < r.first; });
    return it != ranges_.begin() && v <= std::prev(it)->last;
  }
  const std::vector<IpRange>& Ranges() const { return ranges_; }

 private:
  std::vector<IpRange> ranges_;
};

class StrategyBuilder {
 public:
  StrategyBuilder(RuleBehavior behavior, const RuleParser& parser);
  ~StrategyBuilder();
  void Insert(std::string_view entry);
  std::size_t Offered() const { return offered_; }
  std::size_t Accepted() const;
  StrategyPtr Finish();
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  // Counts rejected entries too, so ParseContent can tell "nothing offered" from "nothing
  // accepted".
  std::size_t offered_ = 0;
};

const DomainSet* DomainSetOf(const Strategy& s);
const IpRangeSet* RangeSetOf(const Strategy& s);
StrategyPtr NewDomainStrategy(DomainSet set, std::size_t count);
StrategyPtr NewIpStrategy(IpRangeSet set, std::size_t count);

}  // namespace vornik::ruleprovider
