/*
 * Reads MaxMind databases and turns their records into country codes or AS numbers. Open maps a
 * file, picks the record layout from the database type named in its metadata and tries a few
 * lookups before handing the reader out. The lookup methods then share one path: Lookup finds the
 * record of an address, Value walks to a field inside it and Text extracts a string. A missing
 * record or field yields an empty result rather than an error.
 */
#include "component/geodata/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>

#include "log/log.h"

namespace vornik::geodata {

namespace {

// True only when a record was found. A caller that must tell a failure from a missing record looks
// at error, which has to be set to MMDB_SUCCESS beforehand because an address of neither family
// leaves it untouched.
bool Lookup(const MMDB_s& db, const IpAddr& addr, MMDB_lookup_result_s& out, int& error) {
  IpAddr ip = addr.Unmap();
  int gai = 0;
  if (ip.Is4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip.V4HostOrder());
    out = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sa), &error);
  } else if (ip.Is6()) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, ip.Bytes().data(), 16);
    out = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sa), &error);
  } else {
    return false;
  }
  (void)gai;
  return error == MMDB_SUCCESS && out.found_entry;
}

std::string Text(const MMDB_entry_data_s& d) {
  if (!d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  // The library's strings point into the database and have no terminating zero, so the length is
  // required.
  return std::string(d.utf8_string, d.data_size);
}

// The value at path of a record, or no data.
MMDB_entry_data_s Value(MMDB_entry_s entry, std::initializer_list<const char*> path) {
  MMDB_entry_data_s d{};
  // The library wants a path ended by a null pointer, which leaves room for seven keys. With no
  // keys the result is the record's top-level value.
  const char* p[8] = {};
  std::size_t i = 0;
  for (const char* k : path) p[i++] = k;
  p[i] = nullptr;
  if (MMDB_aget_value(&entry, &d, p) != MMDB_SUCCESS) d.has_data = false;
  return d;
}

}  // namespace

Result<std::shared_ptr<const MMDBReader>> MMDBReader::Open(const std::string& path) {
  auto db = std::make_unique<MMDB_s>();
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (status != MMDB_SUCCESS) {
    // For an I/O error the cause is in errno; the library's own text would only name the category.
    const char* why = status == MMDB_IO_ERROR ? std::strerror(errno) : MMDB_strerror(status);
    return Error::New(why);
  }
  std::shared_ptr<MMDBReader> r(new MMDBReader());
  // The reader takes the handle only after a successful open, so its destructor never closes a
  // failed one. From here on each early return unmaps the file.
  r->db_ = std::move(db);
  r->type_ = r->db_->metadata.database_type ? r->db_->metadata.database_type : "";
  const std::string& t = r->type_;
  if (t == "sing-geoip") {
    r->kind_ = Kind::Sing;
  } else if (t == "Velk-geoip0") {
    r->kind_ = Kind::Velk;
  } else if (t == "GeoLite2-ASN" || t == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    r->kind_ = Kind::ASNGeoLite;
  } else if (t == "ipinfo generic_asn_free.mmdb") {
    r->kind_ = Kind::ASNIpInfo;
  } else {
    // A type not named above is read with the country layout.
    r->kind_ = Kind::Country;
  }
  // A database whose tree or data section is damaged may still open: it has
  // to answer a lookup, and the record found must decode.
  for (const char* probe : {"1.1.1.1", "8.8.8.8", "2001:4860::8888"}) {
    MMDB_lookup_result_s res{};
    int error = MMDB_SUCCESS;
    Lookup(*r->db_, *IpAddr::Parse(probe), res, error);
    // An IPv4-only database can't answer the IPv6 probe, which is no sign of damage. A probe
    // without a record passes too.
    if (error != MMDB_SUCCESS && error != MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR)
      return Error::New(MMDB_strerror(error));
    if (res.found_entry) {
      MMDB_entry_data_list_s* list = nullptr;
      int s = MMDB_get_entry_data_list(&res.entry, &list);
      // Freed before the status is looked at, so both outcomes release the list.
      MMDB_free_entry_data_list(list);
      if (s != MMDB_SUCCESS) return Error::New(MMDB_strerror(s));
    }
  }
  return std::shared_ptr<const MMDBReader>(std::move(r));
}

// MMDB_close releases the mapping and the library's inner data; the struct itself belongs to the
// unique_ptr.
MMDBReader::~MMDBReader() {
  if (db_) MMDB_close(db_.get());
}

std::size_t MMDBReader::FileSize() const { return static_cast<std::size_t>(db_->file_size); }

std::vector<std::string> MMDBReader::LookupCode(const IpAddr& ip) const {
  MMDB_lookup_result_s res{};
  int error = MMDB_SUCCESS;
  std::vector<std::string> codes;
  if (!Lookup(*db_, ip, res, error)) return codes;
  switch (kind_) {
    case Kind::Sing: {
      // In this layout the record itself is the code, hence the empty path.
      auto d = Value(res.entry, {});
      if (std::string code = Text(d); !code.empty()) codes.push_back(std::move(code));
      break;
    }
    case Kind::Velk: {
      auto d = Value(res.entry, {});
      if (!d.has_data) break;
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) {
        codes.push_back(Text(d));
      } else if (d.type == MMDB_DATA_TYPE_ARRAY) {
        char index[16];
        for (std::uint32_t i = 0; i < d.data_size; ++i) {
          std::snprintf(index, sizeof index, "%u", i);
          // The library takes array positions as decimal text. Elements that are not strings are
          // skipped, and the rest keep their order.
          auto item = Value(res.entry, {index});
          if (item.has_data && item.type == MMDB_DATA_TYPE_UTF8_STRING) codes.push_back(Text(item));
        }
      }
      break;
    }
    default: {
      std::string code = Text(Value(res.entry, {"country", "iso_code"}));
      // Country codes are returned in lower case: "US" becomes "us".
      for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!code.empty()) codes.push_back(std::move(code));
      break;
    }
  }
  return codes;
}

ASNRecord MMDBReader::LookupASN(const IpAddr& ip) const {
  ASNRecord out;
  switch (kind_) {
    case Kind::ASNGeoLite:
    case Kind::ASNIpInfo: break;
    // Refused before the lookup, since the other layouts are not read for AS data; the caller gets
    // an empty record.
    default:
      log::Warnln("Unsupported ASN type: %s", type_);
      return out;
  }
  MMDB_lookup_result_s res{};
  int error = MMDB_SUCCESS;
  if (!Lookup(*db_, ip, res, error)) return out;
  if (kind_ == Kind::ASNGeoLite) {
    auto n = Value(res.entry, {"autonomous_system_number"});
    if (n.has_data) {
      // The integer's width depends on how the database was written, so each is read from its own
      // union member.
      switch (n.type) {
        case MMDB_DATA_TYPE_UINT32: out.number = std::to_string(n.uint32); break;
        case MMDB_DATA_TYPE_UINT16: out.number = std::to_string(n.uint16); break;
        case MMDB_DATA_TYPE_UINT64: out.number = std::to_string(n.uint64); break;
        default: break;
      }
    }
    out.organization = Text(Value(res.entry, {"autonomous_system_organization"}));
  } else {
    std::string asn = Text(Value(res.entry, {"asn"}));
    // Drops the two-character prefix: "AS64500" becomes "64500". Text of two characters or fewer
    // gives an empty number.
    out.number = asn.size() > 2 ? asn.substr(2) : std::string();
    out.organization = Text(Value(res.entry, {"name"}));
  }
  return out;
}

}  // namespace vornik::geodata
