// The profile's file and download providers as the UI lists, refreshes and
// feeds them.
#include <map>
#include <memory>

#include "adapter/provider/provider.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "core/methods.h"
#include "core/profile.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace vornik::core {
namespace {

namespace asio = boost::asio;

const Error ErrNotExternal = Error::New("not external provider");
constexpr std::string_view kNotExist = "external provider is not exist";
// What a provider that never updated shows: the zero time of the UI's runtime.
constexpr std::string_view kNeverUpdated = "0001-01-01T00:00:00Z";

// The providers the UI last listed, by name: only those can be looked up,
// even if the kernel has others by now. Guarded by the configuration lock.
std::map<std::string, std::shared_ptr<Provider>, std::less<>>& Known() {
  static auto* known = new std::map<std::string, std::shared_ptr<Provider>, std::less<>>();
  return *known;
}

// Every provider with content of its own. Rule providers come after the
// proxy providers and replace one of the same name.
std::map<std::string, std::shared_ptr<Provider>, std::less<>> KernelExternalProviders() {
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> out;
  for (const auto& [name, p] : tunnel::Default().GetProviders())
    if (p->VehicleType() != VehicleType::Compatible) out[name] = p;
  for (const auto& [name, p] : ruleprovider::CurrentProviders())
    if (p->VehicleType() != VehicleType::Compatible) out[name] = p;
  return out;
}

bool IsRuleSet(const Provider& p) {
  return p.Type() == ProviderType::Rule && (p.VehicleType() == VehicleType::File || p.VehicleType() == VehicleType::HTTP);
}

std::shared_ptr<Provider> FindKnown(std::string_view name) {
  auto it = Known().find(name);
  return it == Known().end() ? nullptr : it->second;
}

std::string UpdateTime(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point()) return std::string(kNeverUpdated);
  return RFC3339Nano(t);
}

}  // namespace

Result<json::object> DescribeExternalProvider(const Provider& p) {
  if (IsRuleSet(p)) {
    const auto& rules = static_cast<const ruleprovider::RuleProvider&>(p);
    json::object o;
    o["name"] = p.Name();
    o["type"] = ToString(p.Type());
    o["vehicle-type"] = ToString(p.VehicleType());
    o["count"] = rules.Count();
    o["path"] = rules.Path();
    o["update-at"] = UpdateTime(rules.UpdatedAt());
    o["subscription-info"] = nullptr;
    return o;
  }
  const auto* set = dynamic_cast<const provider::ProxySetProvider*>(&p);
  if (!set) return ErrNotExternal;
  auto own = set->MarshalJSON();
  if (!own) return own.error();
  json::object o;
  o["name"] = p.Name();
  o["type"] = ToString(p.Type());
  o["vehicle-type"] = ToString(p.VehicleType());
  o["count"] = set->Count();
  o["path"] = set->Path();
  o["update-at"] = UpdateTime(set->UpdatedAt());
  const auto* info = own->if_contains("subscriptionInfo");
  o["subscription-info"] = info ? *info : json::value(nullptr);
  return o;
}

namespace methods {

asio::awaitable<void> GetExternalProviders(Call& c) {
  auto& p = Current();
  json::array list;
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    Known() = KernelExternalProviders();
    // The map keeps names in byte order, the order the UI gets.
    for (const auto& [name, provider] : Known())
      if (auto d = DescribeExternalProvider(*provider)) list.emplace_back(std::move(d).value());
  }
  co_await c.Reply(json::string(json::Write(list)));
}

asio::awaitable<void> GetExternalProvider(Call& c) {
  auto& p = Current();
  std::string answer;
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    if (auto provider = FindKnown(c.Text()))
      if (auto d = DescribeExternalProvider(*provider)) answer = json::Write(*d);
  }
  co_await c.Reply(json::string(answer));
}

asio::awaitable<void> UpdateExternalProvider(Call& c) {
  auto& p = Current();
  std::shared_ptr<Provider> provider;
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    provider = FindKnown(c.Text());
  }
  if (!provider) {
    co_await c.Reply(json::string(kNotExist));
    co_return;
  }
  // A download may take long: outside the lock.
  auto err = co_await provider->Update();
  co_await c.Reply(json::string(err ? err.Message() : ""));
}

asio::awaitable<void> SideLoadExternalProvider(Call& c) {
  auto doc = json::Parse(c.Text());
  const json::value* name = nullptr;
  const json::value* data = nullptr;
  if (doc && doc->is_object()) {
    name = json::Find(doc->get_object(), "providerName");
    data = json::Find(doc->get_object(), "data");
  }
  // Absent keys read as empty texts; present ones must be texts.
  bool readable = doc && doc->is_object() && (!name || name->is_string()) && (!data || data->is_string());
  if (!readable) {
    std::string failure = doc ? "json: cannot unmarshal into the side-load parameters" : doc.error().Message();
    co_await c.Reply(json::string(failure));
    co_return;
  }
  std::string provider_name = name ? std::string(name->get_string()) : "";
  std::string content = data ? std::string(data->get_string()) : "";
  auto& p = Current();
  std::shared_ptr<Provider> provider;
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    provider = FindKnown(provider_name);
  }
  std::string answer;
  if (!provider) {
    answer = kNotExist;
  } else if (auto* set = dynamic_cast<provider::ProxySetProvider*>(provider.get())) {
    if (auto err = co_await set->SideUpdate(std::move(content))) answer = err.Message();
  } else if (IsRuleSet(*provider)) {
    auto& rules = static_cast<ruleprovider::RuleProvider&>(*provider);
    if (auto err = co_await rules.SideUpdate(std::move(content))) answer = err.Message();
  } else {
    answer = ErrNotExternal.Message();
  }
  co_await c.Reply(json::string(answer));
}

}  // namespace methods
}  // namespace vornik::core
