// Listing proxies, picking group members, delay tests and group health
// checks, with the "delay" events the UI draws from.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outboundgroup/outboundgroup.h"
#include "adapter/provider/sync.h"
#include "common/json.h"
#include "common/runtime.h"
#include "core/methods.h"
#include "core/profile.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace vornik::core::methods {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The one form for delay answers and "delay" events. A positive value is a measured delay,
// AsyncTestDelay uses -1 for a failure, and HealthCheck sends 0 before a test starts.
json::object Delay(std::string_view url, std::string_view name, std::int32_t value) {
  json::object d;
  d["url"] = url;
  d["name"] = name;
  d["value"] = value;
  return d;
}

// A URL test within limit; 0 for a failure. The race runs on a strand of
// its own: methods run on the multi-threaded executor.
asio::awaitable<std::uint16_t> TestWithin(const ProxyPtr& proxy, std::string url, std::chrono::milliseconds limit) {
  // A missing "timeout" reaches this point as 0 and so counts as a failed test without any
  // connection being tried. The proxy is held by reference across the waits below, so the caller
  // must keep its ProxyPtr alive until this returns.
  if (limit <= 0ms) co_return 0;
  auto test = proxy->URLTest(std::move(url), {});
  auto r = co_await provider::Within(std::move(test), limit);
  // The outer check is for the time limit, where Within gives nothing back; the inner one is for a
  // test that ended in an error.
  co_return r && r->ok() ? **r : 0;
}

// At most 50 single tests at once; the rest wait their turn.
class Slots {
 public:
  // The channel is used as a counter: each message in its buffer is one running test. Fifty sends
  // complete at once, and the 51st waits until a message is taken out.
  Slots() : slots_(Runtime::Get().Executor(), 50) {}
  asio::awaitable<void> Acquire() { co_await slots_.async_send(net::error_code{}, asio::use_awaitable); }
  // Takes one message out and thereby lets one waiting Acquire go on. Call it once for each
  // finished Acquire.
  void Release() { slots_.try_receive([](net::error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(net::error_code)> slots_;
};

Slots& TestSlots() {
  // Never deleted, so a test still running while the process exits does not find its slots
  // destroyed.
  static Slots* s = new Slots();
  return *s;
}

}  // namespace
}  // namespace vornik::core::methods

namespace vornik::core {

std::map<std::string, ProxyPtr> MergedProxies() {
  auto& t = tunnel::Default();
  auto proxies = t.GetProxies();
  // The ordered map gives callers the names in byte order. Members of providers are written over
  // it afterwards, so a provider's proxy replaces a kernel proxy of the same name, and among
  // providers the one visited last wins.
  std::map<std::string, ProxyPtr> out(proxies.begin(), proxies.end());
  for (const auto& [name, provider] : t.GetProviders())
    for (const auto& p : provider->Proxies()) out[p->Name()] = p;
  return out;
}

}  // namespace vornik::core

namespace vornik::core::methods {

asio::awaitable<void> GetProxies(Call& c) {
  auto& p = Current();
  json::object out;
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    // Taken inside the configuration lock, the same order SetupConfig uses. Nothing in this block
    // waits while it is held, so it is released on the thread that took it.
    std::shared_lock descriptions(p.descriptions_mu);
    for (const auto& [name, proxy] : MergedProxies()) {
      auto j = proxy->MarshalJSON();
      // A proxy that cannot be written as JSON is left out, and the rest of the list still goes to
      // the UI.
      if (!j) continue;
      if (auto it = p.descriptions.find(name); it != p.descriptions.end() && !it->second.empty())
        (*j)["serverDescription"] = it->second;
      out[name] = std::move(*j);
    }
  }
  co_await c.Reply(std::move(out));
}

asio::awaitable<void> ChangeProxy(Call& c) {
  auto doc = json::Parse(c.Text());
  if (!doc || !doc->is_object()) {
    co_await c.Reply(json::string(doc ? "json: cannot unmarshal into the change parameters" : doc.error().Message()));
    co_return;
  }
  const auto* group_name = json::Find(doc->get_object(), "group-name");
  const auto* proxy_name = json::Find(doc->get_object(), "proxy-name");
  if (!group_name || !proxy_name || !group_name->is_string() || !proxy_name->is_string()) {
    co_await c.Reply(json::string("missing group-name or proxy-name"));
    co_return;
  }
  auto& p = Current();
  // Doubles as the success flag: it is set only when the last test in the chain below passes. On
  // every other path it stays null and answer holds the reason.
  outboundgroup::SelectAble* selectable = nullptr;
  ProxyPtr group;
  std::string answer;
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    auto merged = MergedProxies();
    auto it = merged.find(std::string(group_name->get_string()));
    if (it == merged.end()) {
      answer = "Not found group";
    } else if (!it->second->Adapter()) {
      answer = "Group is not a proxy adapter";
    } else if (!(selectable = outboundgroup::AsSelectAble(it->second))) {
      answer = "Group is not selectable";
    } else {
      group = it->second;  // keeps the selectable alive past the lock
    }
  }
  // Choosing a member may wait, so it happens after the lock is released; group keeps the object
  // alive meanwhile.
  if (selectable) {
    std::string name(proxy_name->get_string());
    // An empty name goes to ForceSet, which reports no error here, while a real name goes through
    // Set and can be refused.
    if (name.empty()) {
      selectable->ForceSet(name);
    } else if (auto err = co_await selectable->Set(name)) {
      answer = err.Message();
    }
  }
  co_await c.Reply(json::string(answer));
}

asio::awaitable<void> AsyncTestDelay(Call& c) {
  co_await TestSlots().Acquire();
  // Declared only after Acquire has finished, so every way out of the method, early returns
  // included, gives back exactly the slot it took.
  struct Free {
    ~Free() { TestSlots().Release(); }
  } free;
  auto doc = json::Parse(c.Text());
  if (!doc || !doc->is_object()) {
    co_await c.Reply(json::string(""));
    co_return;
  }
  const auto& o = doc->get_object();
  auto text = [&](const char* key) {
    const auto* v = json::Find(o, key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string name = text("proxy-name"), url = text("test-url");
  std::int64_t timeout = 0;
  if (const auto* v = json::Find(o, "timeout"); v && v->is_number()) timeout = v->to_number<std::int64_t>();
  auto merged = MergedProxies();
  auto it = merged.find(name);
  if (it == merged.end()) {
    // An unknown proxy answers with an empty url, even if the request named one, and the value -1.
    co_await c.Reply(json::string(json::Write(Delay("", name, -1))));
    co_return;
  }
  if (url.empty()) url = std::string(outboundgroup::kDefaultTestURL);
  std::uint16_t delay = co_await TestWithin(it->second, url, std::chrono::milliseconds(timeout));
  auto result = Delay(url, name, delay == 0 ? -1 : delay);
  co_await c.Reply(json::string(json::Write(result)));
  // Sent after the reply, and only for a success: the caller learns of a failure from the -1 in
  // its answer. The reply was written from result before it is moved from here.
  if (delay != 0) co_await Channel::Get().SendEvent("delay", std::move(result));
}

asio::awaitable<void> HealthCheck(Call& c) {
  // An empty argument means every group; otherwise only the group of exactly this name is tested.
  std::string only(c.Text());
  std::string global;
  {
    auto& p = Current();
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    // Copied so that the lock is not held through tests that may take 10 seconds for each group.
    // Groups run one after another, so three that time out delay the reply by about 30 seconds.
    global = p.test_url;
  }
  for (const auto& [name, proxy] : tunnel::Default().GetProxies()) {
    if (!only.empty() && name != only) continue;
    auto* group = outboundgroup::AsGroup(proxy);
    if (!group) continue;
    // The first provider with a health check URL of its own decides for the whole group; the
    // profile's URL is the fallback.
    std::string url;
    for (const auto& provider : group->Providers()) {
      if (!provider->HealthCheckURL().empty()) {
        url = provider->HealthCheckURL();
        break;
      }
    }
    if (url.empty()) url = global;
    log::Infoln("[HealthCheck] testing group: %s url: %s", name, url);
    // The 0 goes out for each member before the test starts, so measured values come after it.
    for (const auto& provider : group->Providers())
      for (const auto& member : provider->Proxies()) co_await Channel::Get().SendEvent("delay", Delay(url, member->Name(), 0));
    auto test = group->URLTest(url, {});
    auto raced = co_await provider::Within(std::move(test), 10s);
    using Delays = Result<std::map<std::string, std::uint16_t>>;
    Delays result = raced ? std::move(*raced) : Delays(Error::New("context deadline exceeded"));
    if (!result) {
      log::Warnln("[HealthCheck] group %s error: %v", name, result.error());
      // A failed or timed-out group is only logged; the next one is still tested and the reply
      // stays the same.
      continue;
    }
    for (const auto& [member, delay] : *result) co_await Channel::Get().SendEvent("delay", Delay(url, member, delay));
    log::Infoln("[HealthCheck] group %s done, %d results", name, result->size());
  }
  co_await c.Reply(json::string(""));
}

asio::awaitable<void> HealthProbe(Call& c) {
  auto& p = Current();
  std::string url;
  bool loaded;
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    loaded = p.current != nullptr;
    url = p.test_url;
  }
  auto global = tunnel::Default().FindProxy("GLOBAL");
  // Without a loaded profile or a GLOBAL proxy there is nothing to probe, and the answer is the
  // same empty text as for a failed probe.
  if (!loaded || !global) {
    co_await c.Reply(json::string(""));
    co_return;
  }
  std::uint16_t delay = co_await TestWithin(global, url, 5s);
  co_await c.Reply(json::string(delay > 0 ? "ok" : ""));
}

}  // namespace vornik::core::methods
