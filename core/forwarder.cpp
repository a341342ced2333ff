// What goes to the UI unasked besides the log: new connections ("request"
// events, a pass every 4 seconds) and new delay measurements ("delay" events,
// each forwarded once per proxy and URL).
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json.h"
#include "common/runtime.h"
#include "core/channel.h"
#include "core/live.h"
#include "core/profile.h"
#include "core/state.h"
#include "log/log.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace vornik::core {
namespace {

namespace asio = boost::asio;

// State of one started loop, shared by the loop and whoever stops it. Each start makes a new Run,
// so stopping an old loop cannot touch its successor.
struct Run {
  explicit Run(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;  // touched only on the timer's strand
};

// mu guards running and seen_mu guards seen. Start and stop take mu first, then seen_mu; a pass
// takes only seen_mu.
struct Forwarder {
  std::mutex mu;  // the forwarder lock: start and stop
  std::shared_ptr<Run> running;
  std::mutex seen_mu;
  std::unordered_set<std::string> seen;
};

Forwarder& F() {
  // Never destroyed, so detached loops can still use it while the process ends.
  static Forwarder* f = new Forwarder();
  return *f;
}

// Sampled, not streamed: a connection that opened and closed between passes
// is never reported; the seen-set keeps only what is still open.
void Pass() {
  auto& f = F();
  std::lock_guard lock(f.seen_mu);
  std::unordered_set<std::string> current;
  statistic::Manager::Default().Range([&](const statistic::TrackerPtr& t) {
    current.insert(t->ID());
    // insert reports true only for a new ID. If one pass finds A and B open and the next finds B
    // and C, the first sends A and B and the second only C. An ID whose record does not parse
    // still counts as seen and is not retried.
    if (f.seen.insert(t->ID()).second) {
      if (auto record = json::Parse(t->Info().Json())) Channel::Get().PushEvent("request", std::move(*record));
    }
    return true;
  });
  // Without this the set would grow with every connection ever seen.
  std::erase_if(f.seen, [&](const std::string& id) { return !current.contains(id); });
}

// Holding run by value keeps the timer alive after the stop function has let go of it.
asio::awaitable<void> Loop(std::shared_ptr<Run> run) {
  for (;;) {
    run->timer.expires_after(std::chrono::seconds(4));
    auto [ec] = co_await run->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The flag decides, not ec: cancel has no effect on a wait that has already expired, which
    // then completes without an error.
    if (run->stopped) co_return;
    if (!ec) Pass();
  }
}

}  // namespace

void StartRequestForwarder() {
  if (!State().listening) return;
  auto& f = F();
  std::lock_guard lock(f.mu);
  if (f.running) return;
  {
    std::lock_guard seen(f.seen_mu);
    // Connections already open are reported again on the first pass, 4 seconds after the start.
    f.seen.clear();
  }
  auto strand = asio::make_strand(Runtime::Get().Executor());
  f.running = std::make_shared<Run>(strand);
  asio::co_spawn(strand, Loop(f.running), asio::detached);
}

void StopRequestForwarder() {
  auto& f = F();
  std::lock_guard lock(f.mu);
  if (!f.running) return;
  auto run = std::move(f.running);
  // The timer and the flag are not thread-safe, so both are touched on the loop's own strand; the
  // captured run keeps them alive until then.
  asio::post(run->timer.get_executor(), [run] {
    run->stopped = true;
    run->timer.cancel();
  });
  std::lock_guard seen(f.seen_mu);
  f.seen.clear();
}

namespace {

using namespace std::chrono_literals;

struct DelayForwarder {
  std::mutex mu;  // start and stop
  std::shared_ptr<Run> running;
  // Separate from mu because passes started by DelayPass use sent without any forwarder running.
  std::mutex sent_mu;
  // "name|url" → "unix-nanos:delay" of the last measurement sent.
  std::unordered_map<std::string, std::string> sent;
};

DelayForwarder& D() {
  static DelayForwarder* d = new DelayForwarder();
  return *d;
}

void ForwardHistory(const std::string& name, const std::string& url, const std::vector<DelayHistory>& history) {
  if (history.empty()) return;
  const auto& last = history.back();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(last.Time.time_since_epoch()).count();
  // The time is part of the mark, so a new measurement with the same delay is sent again, while
  // the same measurement met twice is not.
  std::string text = Sprintf("%d:%d", nanos, last.Delay);
  {
    auto& d = D();
    std::lock_guard lock(d.sent_mu);
    // A first-time key gets an empty slot, which never equals text, so its measurement is sent.
    // Checking and storing under one lock keeps overlapping passes from sending it twice.
    auto& slot = d.sent[name + "|" + url];
    if (slot == text) return;
    slot = std::move(text);
  }
  json::object event;
  event["url"] = url;
  event["name"] = name;
  // A delay of 0 goes out as -1; 85 goes out as 85.
  event["value"] = last.Delay == 0 ? -1 : static_cast<int>(last.Delay);
  Channel::Get().PushEvent("delay", std::move(event));
}

asio::awaitable<void> DelayPassTask() {
  auto& p = Current();
  std::map<std::string, ProxyPtr> proxies;
  {
    // Awaiting the lock suspends the task instead of blocking a thread. The guard releases it at
    // the end of the block, also on the early return, so the histories are read without it.
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    if (!p.current) co_return;
    for (const auto& [name, provider] : tunnel::Default().GetProviders()) provider->Touch();
    proxies = MergedProxies();
  }
  for (const auto& [name, proxy] : proxies) {
    ForwardHistory(name, "", proxy->DelayHistory());
    for (const auto& [url, state] : proxy->ExtraDelayHistories()) ForwardHistory(name, url, state.History);
  }
}

// "30s", "2m0s", "1h0m0s": the way intervals are logged.
std::string IntervalText(std::chrono::seconds d) {
  // 90 seconds gives "1m30s", 300 gives "5m0s" and 3661 gives "1h1m1s".
  auto s = d.count();
  if (s < 60) return Sprintf("%ds", s);
  if (s < 3600) return Sprintf("%dm%ds", s / 60, s % 60);
  return Sprintf("%dh%dm%ds", s / 3600, (s % 3600) / 60, s % 60);
}

asio::awaitable<void> DelayLoop(std::shared_ptr<Run> run, std::chrono::seconds fg) {
  log::Infoln("[HealthCheck] forwarder fg interval: %s, bg interval: %s", IntervalText(fg), IntervalText(5min));
  // Start-up bursts at about 0, 0.7, 1.5 and 3 seconds, then the steady pace.
  const std::chrono::milliseconds bursts[] = {0ms, 700ms, 800ms, 1500ms};
  for (std::size_t n = 0;; ++n) {
    // After the bursts, an interval of 30 s applies only while the UI is active and becomes 5
    // minutes otherwise. One of 600 s applies in both cases, so the background pace is never
    // faster than the foreground one. The choice is made before the wait, so a UI that turns
    // active midway does not shorten it.
    std::chrono::milliseconds wait = n < std::size(bursts) ? bursts[n]
                                     : (State().ui_active || fg >= 300s) ? std::chrono::milliseconds(fg)
                                                                          : std::chrono::milliseconds(5min);
    run->timer.expires_after(wait);
    co_await run->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (run->stopped) co_return;
    // Read again after the wait; an inactive UI skips the pass but the loop goes on.
    if (State().ui_active) co_await DelayPassTask();
  }
}

}  // namespace

void StartDelayForwarder(std::chrono::seconds foreground_interval) {
  // Cleared first, so the new loop's first pass sends every current delay.
  ClearSentDelays();
  auto& d = D();
  std::lock_guard lock(d.mu);
  if (d.running) {
    // Unlike the request forwarder, a running loop is replaced, since it keeps the interval it was
    // started with.
    auto old = std::move(d.running);
    asio::post(old->timer.get_executor(), [old] {
      old->stopped = true;
      old->timer.cancel();
    });
  }
  auto strand = asio::make_strand(Runtime::Get().Executor());
  d.running = std::make_shared<Run>(strand);
  asio::co_spawn(strand, DelayLoop(d.running, foreground_interval), asio::detached);
}

void StopDelayForwarder() {
  auto& d = D();
  std::lock_guard lock(d.mu);
  if (!d.running) return;
  auto run = std::move(d.running);
  asio::post(run->timer.get_executor(), [run] {
    run->stopped = true;
    run->timer.cancel();
  });
}

void ClearSentDelays() {
  auto& d = D();
  std::lock_guard lock(d.sent_mu);
  d.sent.clear();
}

// Needs neither a running forwarder nor an active UI, and still skips whatever sent already holds.
void DelayPass() { asio::co_spawn(Runtime::Get().Executor(), DelayPassTask(), asio::detached); }

}  // namespace vornik::core
