// GEOIP and SRC-GEOIP: the country of the destination (or source) address.
// "lan" needs no database. Country codes found for an address are cached in
// the connection's metadata, so many GEOIP rules cost one lookup.
#include <algorithm>

#include "log/log.h"
#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/common/geodata.h"
#include "rules/common/text.h"

namespace vornik::rules {

namespace {

bool IsLan(const IpAddr& ip) {
  const IpAddr a = ip.Unmap();
  return a.IsPrivate() || a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsLinkLocalUnicast();
}

// Compares exactly. NewGeoIP lower-cases the rule's code, so only lower-case codes in the list can
// match.
bool Contains(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class GeoIP final : public Base<RuleGroup> {
 public:
  // lan_ reads Payload() because code has already been moved into the base, which is built before
  // the members.
  GeoIP(std::string code, std::string_view adapter, IpOptions options,
        std::shared_ptr<const GeoIPMatcher> matcher)
      : Base(options.src ? RuleType::SrcGeoIP : RuleType::GeoIP, std::move(code), std::string(adapter)),
        options_(options),
        lan_(Payload() == "lan"),
        matcher_(std::move(matcher)) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    if (!options_.no_resolve) ResolveIP(metadata, helper);
    const IpAddr& ip = options_.src ? metadata.SrcIP : metadata.DstIP;
    // Without an address, as when a host name was not resolved, the rule doesn't match.
    if (!ip.Valid()) return {};
    if (lan_) return Decide(IsLan(ip));
    std::shared_ptr<GeoDataSource> source = CurrentGeoDataSource();
    if (!source) return {};
    // What the cache means depends on the mode. With matchers it lists only the codes that matched
    // so far, so after {"cn"} a "us" rule must still ask its matcher. With the country database it
    // is the full answer.
    auto& cache = options_.src ? metadata.SrcGeoIP : metadata.DstGeoIP;
    const std::string& code = Payload();
    if (source->GeodataMode()) {
      if (cache && Contains(*cache, code)) return Decide(true);
      auto matcher = matcher_;
      if (!matcher) {
        // Built while geo-data mode was off.
        auto loaded = source->LoadGeoIPMatcher(code);
        // A failed load is a plain non-match. A loaded matcher is not kept in the rule, so the
        // next match that gets this far loads again.
        if (!loaded) return {};
        matcher = std::move(loaded.value());
      }
      if (!matcher->Match(ip)) return {};
      if (!cache) cache.emplace();
      cache->push_back(code);
      return Decide(true);
    }
    // The optional tells "not looked up yet" from "no codes found": an empty list is kept and not
    // looked up again.
    if (!cache) cache = source->LookupCode(ip.Unmap());
    return Decide(Contains(*cache, code));
  }

  // 0 for "lan" and for rules built in country database mode, which hold no matcher.
  std::size_t GetRecodeSize() const override { return matcher_ ? matcher_->Count() : 0; }

 private:
  IpOptions options_;
  bool lan_;
  std::shared_ptr<const GeoIPMatcher> matcher_;  // geo-data mode only
};

}  // namespace

Result<RulePtr> NewGeoIP(std::string_view payload, std::string_view adapter, IpOptions options) {
  std::string code = ToLowerAscii(payload);
  std::shared_ptr<const GeoIPMatcher> matcher;
  if (code != "lan") {
    std::shared_ptr<GeoDataSource> source = CurrentGeoDataSource();
    // A missing source becomes an error too, so past the return below source can be dereferenced.
    Error err = source ? source->InitGeoIP() : ErrNoGeoData;
    if (err) {
      log::Errorln("can't initial GeoIP: %s", err);
      return err;
    }
    if (source->GeodataMode()) {
      auto loaded = source->LoadGeoIPMatcher(code);
      if (!loaded) return Errorf("[GeoIP] %w", loaded.error());
      matcher = std::move(loaded.value());
      log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", code, adapter, matcher->Count());
    }
  }
  return RulePtr(std::make_shared<GeoIP>(std::move(code), adapter, options, std::move(matcher)));
}

}  // namespace vornik::rules
