// GEOSITE: the rule host against a geo-site category.
#include "log/log.h"
#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/common/geodata.h"

namespace vornik::rules {

namespace {

// matcher_ must not be null, as Match and GetRecodeSize both use it unchecked; NewGeoSite builds
// the rule only after a successful load.
class GeoSite final : public Base<RuleGroup> {
 public:
  GeoSite(std::string_view code, std::string_view adapter, std::shared_ptr<const GeoSiteMatcher> matcher)
      : Base(RuleType::GeoSite, std::string(code), std::string(adapter)), matcher_(std::move(matcher)) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper&) const override {
    const std::string_view host = metadata.RuleHost();
    // A connection known only by its address has no host and can't match; the rule doesn't ask the
    // helper for anything.
    return Decide(!host.empty() && matcher_->ApplyDomain(host));
  }

  std::size_t GetRecodeSize() const override { return matcher_->Count(); }

 private:
  // Kept for the rule's life: a later data update serves rules built after it.
  std::shared_ptr<const GeoSiteMatcher> matcher_;
};

}  // namespace

Result<RulePtr> NewGeoSite(std::string_view code, std::string_view adapter) {
  std::shared_ptr<GeoDataSource> source = CurrentGeoDataSource();
  // The missing source is turned into an error first, so source is not null after the return
  // below.
  Error err = source ? source->InitGeoSite() : ErrNoGeoData;
  if (err) {
    log::Errorln("can't initial GeoSite: %s", err);
    return err;
  }
  auto matcher = source->LoadGeoSiteMatcher(code);
  // A category that fails to load fails the whole rule, since Match has no later chance to load
  // it.
  if (!matcher) return Errorf("load GeoSite data error, %w", matcher.error());
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", code, adapter, matcher.value()->Count());
  return RulePtr(std::make_shared<GeoSite>(code, adapter, std::move(matcher.value())));
}

}  // namespace vornik::rules
