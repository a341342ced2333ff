// The geo databases in the kernel's home directory: the country database
// (MaxMind DB, or "GeoIP.dat" in geo-data mode), "GeoSite.dat" and the ASN
// database. Nothing is loaded at start; the first rule that needs a database
// initialises it (downloading it when missing), matchers are built per code
// and cached until an update replaces their file.
//
// Initialisation, loads and updates read files and may download: call them
// from the blocking pool, never from an I/O thread. Lookups (LookupCode,
// LookupASN and the installed GeoDataSource) only read memory-mapped readers
// and are safe anywhere, concurrently with an update.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "component/geodata/dat.h"
#include "component/geodata/mmdb.h"
#include "rules/common/geodata.h"

namespace vornik::geodata {

struct Settings {
  bool geodata_mode = false;
  std::string loader = "memconservative";  // "memc" is read as "memconservative"
  std::string matcher = "succinct";        // "mph" and "hybrid" select "mph"
  std::string geoip_url;                   // GeoIP.dat
  std::string mmdb_url;                    // the country database
  std::string asn_url;
  std::string geosite_url;
};
// Takes the settings as given, normalising the loader and matcher names.
void SetSettings(Settings settings);
Settings CurrentSettings();

// Installs this component as the rules' geo-data source; idempotent.
void Install();
std::shared_ptr<GeoDataSource> Source();

Error InitGeoIP();
Error InitGeoSite();
Error InitASN();

Result<std::shared_ptr<const GeoSiteMatcher>> LoadGeoSiteMatcher(std::string_view code);
Result<std::shared_ptr<const GeoIPMatcher>> LoadGeoIPMatcher(std::string_view code);
void ClearGeoSiteCache();
void ClearGeoIPCache();
// "GeoSite.dat" or "GeoIP.dat": their "CN" matcher loads; other names fail
// with "not support name".
Error Verify(std::string_view name);

// The open readers, opened on first use ("Load MMDB file: %s"); a file that
// fails to open is an error and a miss, and is tried again on the next use.
Result<std::shared_ptr<const MMDBReader>> IPInstance();
Result<std::shared_ptr<const MMDBReader>> ASNInstance();
// Lookups in the readers opened so far (by initialisation or an earlier
// instance call); no reader means no codes, no AS number.
std::vector<std::string> LookupCode(const IpAddr& ip);
ASNRecord LookupASN(const IpAddr& ip);
// Drop the readers; the next instance call opens the file again.
void ReloadIP();
void ReloadASN();

// Refreshes every database in use; "GEO database is updating, skip" while
// another update runs.
Error UpdateGeoDatabases();
Error UpdateMMDB();
Error UpdateASN();
Error UpdateGeoIp();
Error UpdateGeoSite();

// The periodic update of "geo-auto-update": every interval hours while on.
// Each call replaces the previous schedule.
void SetAutoUpdate(bool on, std::int64_t interval_hours);

// Downloads larger than this are refused (default 256 MiB).
void SetMaxDownloadSize(std::uint64_t bytes);

}  // namespace vornik::geodata
