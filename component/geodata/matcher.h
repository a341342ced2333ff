// The per-code matchers built from .dat lists.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"
#include "component/geodata/dat.h"
#include "rules/common/geodata.h"

namespace vornik::geodata {

// "succinct": Domain and Full entries in one domain set, then the substring
// and regular-expression entries in order.
Result<std::shared_ptr<const GeoSiteMatcher>> NewSuccinctMatcher(const std::vector<SiteDomain>& domains);
// "mph": Domain and Full entries in an exact hash table keyed by the name's
// suffixes, substrings in one automaton, then the regular expressions.
Result<std::shared_ptr<const GeoSiteMatcher>> NewMphMatcher(const std::vector<SiteDomain>& domains);
std::shared_ptr<const GeoSiteMatcher> NegateSite(std::shared_ptr<const GeoSiteMatcher> inner);

// Merged, sorted address ranges, IPv4 and IPv6 apart; IPv4-mapped addresses
// count as IPv4.
class IPRangeSet {
 public:
  // Fails for an address that is not 4 or 16 bytes or a prefix longer than it.
  Error Add(std::string_view ip_bytes, std::uint32_t prefix);
  void Merge();
  bool Contains(const IpAddr& ip) const;
  std::size_t ByteSize() const;

 private:
  using U128 = unsigned __int128;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

// Fails with "error when loading GeoIP: ..." for a bad block.
Result<std::shared_ptr<const GeoIPMatcher>> NewIPMatcher(const std::vector<Cidr>& cidrs);
std::shared_ptr<const GeoIPMatcher> NegateIP(std::shared_ptr<const GeoIPMatcher> inner);

}  // namespace vornik::geodata
