// What geo rules (GEOIP, GEOSITE, IP-ASN) need from the geo databases. The
// geo-data component implements GeoDataSource and installs it at start;
// with nothing installed, building a geo rule fails (GEOIP "lan" excepted)
// and matching one never succeeds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace vornik {

// The addresses of one country code.
class GeoIPMatcher {
 public:
  virtual ~GeoIPMatcher() = default;
  virtual bool Match(const IpAddr& ip) const = 0;
  virtual std::size_t Count() const = 0;  // address blocks it was built from
};

// The domains of one geo-site category.
class GeoSiteMatcher {
 public:
  virtual ~GeoSiteMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  virtual std::size_t Count() const = 0;  // domain entries it was built from
};

struct ASNRecord {
  std::string number;        // decimal, "" when unknown
  std::string organization;
};

// All operations may be called from many connection tasks at once.
class GeoDataSource {
 public:
  virtual ~GeoDataSource() = default;
  // Geo-data mode: country rules use per-code matchers instead of the country
  // database.
  virtual bool GeodataMode() const = 0;
  virtual Error InitGeoIP() = 0;
  virtual Error InitGeoSite() = 0;
  virtual Error InitASN() = 0;
  virtual Result<std::shared_ptr<const GeoIPMatcher>> LoadGeoIPMatcher(std::string_view code) = 0;
  virtual Result<std::shared_ptr<const GeoSiteMatcher>> LoadGeoSiteMatcher(std::string_view code) = 0;
  // Country codes of an address in the country database; empty when none.
  virtual std::vector<std::string> LookupCode(const IpAddr& ip) = 0;
  virtual ASNRecord LookupASN(const IpAddr& ip) = 0;
};

// "geo data is not available": what geo rules fail with when no source is
// installed.
extern const Error ErrNoGeoData;

// Shared: a source replaced or uninstalled while connections match stays
// alive until the last match that loaded it is done. nullptr uninstalls.
void SetGeoDataSource(std::shared_ptr<GeoDataSource> source);
std::shared_ptr<GeoDataSource> CurrentGeoDataSource();

}  // namespace vornik
