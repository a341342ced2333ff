/*
 * Turns configured rule-provider entries into live providers and publishes them as one registry
 * that rule matching looks up by name. An entry's options are decoded and checked first; then
 * either a fixed inline provider is built, or one whose fetcher loads content through ParseContent
 * and installs the result. Matches read the current strategy through an atomic shared pointer, so
 * they take no lock while a load is running. Installing providers swaps the whole registry rather
 * than editing it, and the mutex here guards only the pointer to it.
 */
#include "rules/provider/provider.h"

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <mutex>

#include "common/structure/structure.h"
#include "common/timefmt.h"
#include "component/resource/fetcher.h"
#include "constant/path.h"
#include "log/log.h"
#include "rules/provider/internal.h"

namespace vornik::ruleprovider {

namespace asio = boost::asio;
using resource::SystemTime;

namespace {

constexpr std::string_view kNeverUpdated = "0001-01-01T00:00:00Z";

// Raw option values as written in the profile. Optional fields left out keep the defaults given
// here, and ParseRuleProvider checks and converts them afterwards.
struct Option {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  std::int64_t Interval = 0;
  std::int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;
  // Ties each key to its member for the structure decoder; a new option needs both a member and a
  // line here.
  static constexpr auto Fields() {
    using structure::Field;
    using R = Option;
    return std::tuple{
        Field("type", &R::Type),
        Field("behavior", &R::Behavior),
        Field("path,omitempty", &R::Path),
        Field("url,omitempty", &R::URL),
        Field("proxy,omitempty", &R::Proxy),
        Field("format,omitempty", &R::Format),
        Field("interval,omitempty", &R::Interval),
        Field("size-limit,omitempty", &R::SizeLimit),
        Field("payload,omitempty", &R::Payload),
        Field("header,omitempty", &R::Header),
        Field("path-in-bundle,omitempty", &R::PathInBundle),
    };
  }
};

// A default-constructed time stands for "not updated yet" and prints as the fixed text above
// instead of 1970.
std::string TimeText(SystemTime t) { return t == SystemTime() ? std::string(kNeverUpdated) : RFC3339Nano(t); }

// The current matcher, swapped whole by every load. The fetcher's update
// action holds only this, never the provider.
struct Current {
  std::atomic<std::shared_ptr<const Strategy>> strategy;
  std::atomic<SystemTime> updated_at{SystemTime()};
};

// The format comes in as text, not from p.Format(), because inline providers report an empty one.
boost::json::object BaseJSON(const RuleProvider& p, std::string_view format, std::size_t count, SystemTime updated) {
  boost::json::object o;
  o["behavior"] = ToString(p.Behavior());
  o["format"] = format;
  o["name"] = p.Name();
  o["ruleCount"] = count;
  o["type"] = ToString(p.Type());
  o["vehicleType"] = ToString(p.VehicleType());
  o["updatedAt"] = TimeText(updated);
  return o;
}

class RuleSetProvider final : public RuleProvider {
 public:
  RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format, std::chrono::seconds interval,
                  resource::VehiclePtr vehicle, resource::BundleOpener bundle, RuleParser parser,
                  const std::vector<std::string>& payload)
      : name_(std::move(name)), behavior_(behavior), format_(format), current_(std::make_shared<Current>()) {
    // Built from the payload before the fetcher exists, so the pointer is never null: Match and
    // Count dereference it without a check, even before the first load.
    current_->strategy.store(BuildStrategy(behavior, payload, parser));
    // Captures copies, since the fetcher keeps this callback long after the constructor's
    // arguments are gone.
    auto parse = [behavior, format, parser](std::string_view content) {
      return ParseContent(behavior, format, content, parser);
    };
    // Shares ownership of Current, so an update that finishes late still writes to live memory
    // even if the provider has been destroyed.
    auto install = [current = current_](const StrategyPtr& s) {
      current->strategy.store(s);
      current->updated_at.store(std::chrono::system_clock::now());
    };
    fetcher_ = resource::Fetcher<StrategyPtr>::New(name_, interval, std::move(vehicle), std::move(bundle),
                                                   std::move(parse), std::move(install));
  }
  // Close may already have been called by the owner, so the fetcher's Close has to accept a second
  // call.
  ~RuleSetProvider() override { Close(); }

  const std::string& Name() const override { return name_; }
  vornik::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  RuleBehavior Behavior() const override { return behavior_; }
  RuleFormat Format() const override { return format_; }
  std::size_t Count() const override { return current_->strategy.load()->Count(); }
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    // load() returns a temporary shared pointer that lives until the end of this statement. It
    // keeps the old strategy alive if an install swaps in a new one in mid-match.
    return current_->strategy.load()->Match(metadata, helper);
  }
  SystemTime UpdatedAt() const override { return fetcher_->UpdatedAt(); }
  const std::string& Path() const override { return fetcher_->GetVehicle().Path(); }

  asio::awaitable<Error> Initial() override {
    auto r = co_await fetcher_->Initial();
    co_return r ? Error() : r.error();
  }
  asio::awaitable<Error> Update() override { co_return (co_await fetcher_->Update()).err; }
  asio::awaitable<Error> SideUpdate(std::string content) override {
    co_return (co_await fetcher_->SideUpdate(std::move(content))).err;
  }
  boost::json::object MarshalJSON() const override {
    return BaseJSON(*this, ToString(format_), Count(), UpdatedAt());
  }
  void Close() override { fetcher_->Close(); }

 private:
  const std::string name_;
  const RuleBehavior behavior_;
  const RuleFormat format_;
  std::shared_ptr<Current> current_;
  std::shared_ptr<resource::Fetcher<StrategyPtr>> fetcher_;
};

// Builds its matcher once from the profile's own entries and never replaces it, which is why
// strategy_ can be a plain const pointer without atomics.
class InlineProvider final : public RuleProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload, const RuleParser& parser)
      : name_(std::move(name)),
        behavior_(behavior),
        payload_(std::move(payload)),
        strategy_(BuildStrategy(behavior, payload_, parser)),
        updated_at_(std::chrono::system_clock::now()) {}

  const std::string& Name() const override { return name_; }
  vornik::VehicleType VehicleType() const override { return VehicleType::Inline; }
  RuleBehavior Behavior() const override { return behavior_; }
  RuleFormat Format() const override { return RuleFormat::YamlRule; }
  std::size_t Count() const override { return strategy_->Count(); }
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    return strategy_->Match(metadata, helper);
  }
  SystemTime UpdatedAt() const override { return updated_at_.load(); }
  const std::string& Path() const override { return path_; }
  asio::awaitable<Error> Initial() override { co_return Error(); }
  // There is nothing to fetch, so an update only moves the timestamp. That is the one member that
  // changes after construction, hence its atomic type.
  asio::awaitable<Error> Update() override {
    updated_at_.store(std::chrono::system_clock::now());
    co_return Error();
  }
  asio::awaitable<Error> SideUpdate(std::string) override { co_return Error::New("not external provider"); }
  boost::json::object MarshalJSON() const override {
    // The JSON shows an empty format although Format() answers YamlRule.
    auto o = BaseJSON(*this, "", Count(), UpdatedAt());
    if (!payload_.empty()) {
      boost::json::array a;
      for (const auto& p : payload_) a.emplace_back(p);
      o["payload"] = std::move(a);
    }
    return o;
  }

 private:
  const std::string name_;
  const RuleBehavior behavior_;
  // Must stay declared before strategy_: members are initialised in declaration order, and
  // strategy_ is built from this list.
  const std::vector<std::string> payload_;
  const StrategyPtr strategy_;
  std::atomic<SystemTime> updated_at_;
  // Stays empty; it exists because Path() returns a reference and needs an object to refer to.
  const std::string path_;
};

// The entry of the rule archive in the home directory.
resource::BundleOpener BundleOpenerFor(std::string entry) {
  // The entry name is captured by value, and the archive is opened afresh on every call, so a
  // replaced archive file is picked up the next time.
  return [entry]() -> Result<resource::BundleCopy> {
    const std::string file = path::BundleMRS();
    // The deleter frees the archive on every way out, including the error returns below.
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_7zip(a.get());
    if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
      return Errorf("open bundle file error: %w", Error::New(archive_error_string(a.get())));
    archive_entry* e = nullptr;
    while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
      // The names must be equal in full. Moving on to the next header skips the data of an entry
      // that was not read.
      if (entry != archive_entry_pathname(e)) continue;
      resource::BundleCopy copy;
      copy.modified = std::chrono::system_clock::from_time_t(archive_entry_mtime(e));
      char buf[64 * 1024];
      // Reads up to 64 KiB at a time; 0 marks the end of the entry and a negative value an error.
      // On an error the part read so far is dropped with copy.
      for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) return Errorf("open path in bundle file error: %w", Error::New(archive_error_string(a.get())));
        copy.content.append(buf, static_cast<std::size_t>(n));
      }
      return copy;
    }
    return Errorf("open path in bundle file error: %w", Errorf("open %s: file does not exist", entry));
  };
}

// The map is never changed after construction, so many threads can look up names at once without a
// lock.
class Registry final : public RuleProviderRegistry {
 public:
  explicit Registry(RuleProviders providers) : providers_(std::move(providers)) {}
  bool MatchRuleSet(std::string_view name, Metadata& metadata, const RuleMatchHelper& helper) const override {
    auto it = providers_.find(name);
    // An unknown name counts as no match rather than an error. The map's transparent comparison
    // lets find take the string_view without building a string.
    return it != providers_.end() && it->second->Match(metadata, helper);
  }
  const RuleProviders& Providers() const { return providers_; }

 private:
  RuleProviders providers_;
};

// Guards g_registry only; matches go through the registry handed to SetRuleProviderRegistry and do
// not take it.
std::mutex g_mu;
std::shared_ptr<const Registry> g_registry;

}  // namespace

// Stops at the first bad option, before any provider is built. Content is not fetched here; that
// waits for Initial or Update.
Result<RuleProviderPtr> ParseRuleProvider(std::string name, const YAML::Node& mapping, RuleParser parser) {
  static const structure::Decoder decoder{structure::Option{.weakly_typed_input = true}};
  Option o;
  if (auto e = decoder.Decode(mapping, o)) return e;
  auto behavior = ParseRuleBehavior(o.Behavior);
  if (!behavior) return behavior.error();
  auto format = ParseRuleFormat(o.Format);
  if (!format) return format.error();

  // Inline entries return before a vehicle is made, so path, URL and interval have no effect on
  // them. The format has still been checked above.
  if (o.Type == "inline")
    return RuleProviderPtr(std::make_shared<InlineProvider>(std::move(name), *behavior, std::move(o.Payload), parser));
  auto vehicle = resource::NewProviderVehicle({o.Type, o.Path, o.URL, o.Proxy, o.Header, o.SizeLimit}, "rules");
  if (!vehicle) return vehicle.error();
  // Success with a null vehicle is a separate outcome from an error, and is reported as an unknown
  // type.
  if (!*vehicle) return Errorf("unsupported vehicle type: %s", o.Type);
  resource::BundleOpener bundle;
  // Without a path in the bundle the opener stays an empty function.
  if (!o.PathInBundle.empty()) bundle = BundleOpenerFor(o.PathInBundle);
  // A negative interval is raised to 0. The payload given in the profile serves as the initial set
  // until a load replaces it.
  return RuleProviderPtr(std::make_shared<RuleSetProvider>(std::move(name), *behavior, *format,
                                                           std::chrono::seconds(std::max<std::int64_t>(o.Interval, 0)),
                                                           std::move(vehicle).value(), std::move(bundle), std::move(parser),
                                                           o.Payload));
}

void InstallProviders(RuleProviders providers) {
  auto registry = std::make_shared<const Registry>(std::move(providers));
  {
    // The lock covers just the pointer assignment. It is released before SetRuleProviderRegistry,
    // so that call never runs while g_mu is held.
    std::lock_guard lock(g_mu);
    g_registry = registry;
  }
  SetRuleProviderRegistry(std::move(registry));
}

// Returns a copy of the map, so the caller can walk it without the lock, and its shared pointers
// keep the providers alive after a later install. Before the first install the result is empty.
RuleProviders CurrentProviders() {
  std::lock_guard lock(g_mu);
  return g_registry ? g_registry->Providers() : RuleProviders{};
}

}  // namespace vornik::ruleprovider
