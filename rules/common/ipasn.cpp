// IP-ASN and SRC-IP-ASN: the autonomous system of an address.
#include "log/log.h"
#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/common/geodata.h"

namespace vornik::rules {

namespace {

// The payload is compared as text with the record's decimal number, so "64500" can match but
// "AS64500" can't.
class IPASN final : public Base<> {
 public:
  IPASN(std::string_view asn, std::string_view adapter, IpOptions options)
      : Base(options.src ? RuleType::SrcIPASN : RuleType::IPASN, std::string(asn), std::string(adapter)),
        options_(options) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    if (!options_.no_resolve) ResolveIP(metadata, helper);
    const IpAddr& ip = options_.src ? metadata.SrcIP : metadata.DstIP;
    // An address that is still unknown after the optional resolution gives no match and leaves the
    // description untouched.
    if (!ip.Valid()) return {};
    std::shared_ptr<GeoDataSource> source = CurrentGeoDataSource();
    if (!source) return {};
    ASNRecord record = source->LookupASN(ip.Unmap());
    // The description shown in connection snapshots.
    std::string& cache = options_.src ? metadata.SrcIPASN : metadata.DstIPASN;
    // Written before the comparison, so a rule that doesn't match fills it in too, as in "64500
    // Example Net". It is never read back here: each match does its own lookup.
    cache = record.number;
    cache += ' ';
    cache += record.organization;
    return Decide(record.number == Payload());
  }

 private:
  IpOptions options_;
};

}  // namespace

Result<RulePtr> NewIPASN(std::string_view asn, std::string_view adapter, IpOptions options) {
  std::shared_ptr<GeoDataSource> source = CurrentGeoDataSource();
  // Prepares the database while the rule is built. The rule keeps no source; Match fetches the
  // current one each time, so a replacement takes effect from the next match.
  Error err = source ? source->InitASN() : ErrNoGeoData;
  if (err) {
    log::Errorln("can't initial ASN: %s", err);
    return err;
  }
  return RulePtr(std::make_shared<IPASN>(asn, adapter, options));
}

}  // namespace vornik::rules
