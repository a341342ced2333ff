// MaxMind DB files (country and AS-number databases) through libmaxminddb.
// A reader maps its file; a replaced file stays mapped until the last reader
// of it is gone, so lookups never see a file being written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "rules/common/geodata.h"

struct MMDB_s;

namespace vornik::geodata {

class MMDBReader {
 public:
  enum class Kind { Sing, Velk, Country, ASNGeoLite, ASNIpInfo, Other };

  // Opens and checks the file: its metadata and search tree must be sound and
  // a lookup must answer (with a record that decodes, when there is one).
  static Result<std::shared_ptr<const MMDBReader>> Open(const std::string& path);
  ~MMDBReader();
  MMDBReader(const MMDBReader&) = delete;
  MMDBReader& operator=(const MMDBReader&) = delete;

  const std::string& Type() const { return type_; }
  Kind GetKind() const { return kind_; }

  // Country codes of an address; empty when it has no record.
  std::vector<std::string> LookupCode(const IpAddr& ip) const;
  ASNRecord LookupASN(const IpAddr& ip) const;

  // Bytes mapped.
  std::size_t FileSize() const;

 private:
  MMDBReader() = default;
  std::unique_ptr<MMDB_s> db_;
  std::string type_;
  Kind kind_ = Kind::Other;
};

}  // namespace vornik::geodata
