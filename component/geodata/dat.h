// The .dat list files: Protocol Buffers messages read by a small decoder of
// our own. Every length and count is checked against the bytes present, so a
// truncated, corrupted or hostile file is a failure, never a bad list.
//
//   list      entry [1] repeated (geo-site or geo-IP)
//   geo-site  country_code [1] text, domain [2] repeated
//   domain    type [1] enum, value [2] text, attribute [3] repeated
//   attribute key [1] text, bool_value [2] | int_value [3]
//   geo-IP    country_code [1] text, cidr [2] repeated, reverse_match [3] bool
//   CIDR      ip [1] bytes, prefix [2] uint32
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vornik::geodata {

struct SiteDomain {
  enum Type : std::int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
  Type type = Plain;
  std::string value;
  std::vector<std::string> attributes;  // keys only; the values are not used
};

struct SiteList {
  std::string code;
  std::vector<SiteDomain> domains;
};

struct Cidr {
  std::string ip;  // 4 or 16 bytes in a good file
  std::uint32_t prefix = 0;
};

struct IPList {
  std::string code;
  std::vector<Cidr> cidrs;
  bool reverse_match = false;
};

// One entry's bytes (a geo-site or geo-IP message).
Result<SiteList> DecodeSiteEntry(std::string_view bytes);
Result<IPList> DecodeIPEntry(std::string_view bytes);

// The whole list: the first entry whose code equals code ignoring case. The
// other entries are checked but not kept. Not found: "list %s not found" /
// "country %s not found".
Result<SiteList> FindSiteList(std::string_view file, std::string_view code);
Result<IPList> FindIPList(std::string_view file, std::string_view code);

// The memory-conserving scan: reads the file at path with a small buffer and
// returns the bytes of the one entry whose code matches ignoring case, or
// "code not found", "invalid geodata file", "invalid geodata varint length",
// "failed to read expected length of bytes", "failed to read bytes".
extern const Error ErrCodeNotFound;
Result<std::string> ScanEntry(const std::string& path, std::string_view code);

// A loader reads the lists of the default files in the home directory.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual Result<SiteList> LoadSite(std::string_view list) const;  // GeoSite.dat
  virtual Result<IPList> LoadIP(std::string_view code) const;      // GeoIP.dat
  virtual Result<SiteList> LoadSiteByPath(const std::string& path, std::string_view list) const = 0;
  virtual Result<IPList> LoadIPByPath(const std::string& path, std::string_view code) const = 0;
  virtual Result<SiteList> LoadSiteByBytes(std::string_view bytes, std::string_view list) const = 0;
  virtual Result<IPList> LoadIPByBytes(std::string_view bytes, std::string_view code) const = 0;
};

// "standard" or "memconservative"; anything else fails with "unable to
// locate GeoData loader %s".
Result<const Loader*> GetGeoDataLoader(std::string_view name);

}  // namespace vornik::geodata
