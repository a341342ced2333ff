// Live data for the UI: the log subscription and the UI-active switch.
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "core/live.h"
#include "core/methods.h"
#include "core/state.h"
#include "log/log.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::core {
namespace {

namespace asio = boost::asio;

std::mutex g_log_mu;
std::shared_ptr<log::Subscription> g_subscription;

// The forwarder is a task on a strand of its own: it sleeps on a timer that
// a publisher cancels when a line lands in the empty queue, and waits only
// for the channel's writes. A UI that stops reading fills the queue, and
// further lines are dropped and counted there; nothing that logs waits.
asio::awaitable<void> Forward(std::shared_ptr<log::Subscription> sub, std::shared_ptr<asio::steady_timer> wake) {
  for (;;) {
    while (auto event = sub->TryNext()) {
      if (event->level < log::CurrentLevel()) continue;
      if (event->payload.find("http: Server closed") != std::string::npos) continue;
      if (!State().ui_active) continue;
      json::object data;
      data.emplace("LogLevel", log::LevelText(event->level));
      data.emplace("Payload", std::move(event->payload));
      // Waiting for each write keeps the lines in order.
      co_await Channel::Get().SendEvent("log", std::move(data));
    }
    if (sub->Finished()) co_return;
    wake->expires_at(asio::steady_timer::time_point::max());
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void StartLogForwarding() {
  std::lock_guard lock(g_log_mu);
  if (g_subscription) log::Unsubscribe(g_subscription);
  g_subscription = log::Subscribe();
  auto strand = asio::make_strand(Runtime::Get().Executor());
  auto wake = std::make_shared<asio::steady_timer>(strand);
  // The wake-up runs on the strand, after the task has gone to sleep or
  // while it is still draining (then it finds the new line itself).
  g_subscription->OnReady([strand, weak = std::weak_ptr(wake)] {
    asio::post(strand, [weak] {
      if (auto w = weak.lock()) w->cancel();
    });
  });
  asio::co_spawn(strand, Forward(g_subscription, std::move(wake)), asio::detached);
}

void StopLogForwarding() {
  std::lock_guard lock(g_log_mu);
  if (g_subscription) log::Unsubscribe(g_subscription);
  g_subscription.reset();
}

namespace methods {

boost::asio::awaitable<void> StartLog(Call& c) {
  StartLogForwarding();
  co_await c.Reply(true);
}

boost::asio::awaitable<void> StopLog(Call& c) {
  StopLogForwarding();
  co_await c.Reply(true);
}

boost::asio::awaitable<void> SetUiActive(Call& c) {
  State().ui_active = c.Flag();
  if (c.Flag()) {
    StartRequestForwarder();
    ClearSentDelays();
    DelayPass();
  } else {
    StopRequestForwarder();
  }
  co_await c.Reply(true);
}

}  // namespace methods
}  // namespace vornik::core

namespace vornik::core::methods {
namespace {

std::string TrafficRecord(std::pair<std::int64_t, std::int64_t> up_down) {
  return Sprintf(R"({"down":%d,"up":%d})", up_down.second, up_down.first);
}

}  // namespace

boost::asio::awaitable<void> GetTraffic(Call& c) {
  co_await c.Reply(json::string(TrafficRecord(statistic::Manager::Default().Now())));
}

boost::asio::awaitable<void> GetTotalTraffic(Call& c) {
  co_await c.Reply(json::string(TrafficRecord(statistic::Manager::Default().Total())));
}

boost::asio::awaitable<void> ResetTraffic(Call& c) {
  statistic::Manager::Default().ResetStatistic();
  co_await c.Reply(true);
}

boost::asio::awaitable<void> GetConnections(Call& c) {
  auto& m = statistic::Manager::Default();
  m.Memory();
  co_await c.Reply(json::string(m.Snapshot().Json()));
}

boost::asio::awaitable<void> CloseConnections(Call& c) {
  statistic::Manager::Default().Range([](const statistic::TrackerPtr& t) {
    t->Close();
    return true;
  });
  co_await c.Reply(true);
}

boost::asio::awaitable<void> CloseConnection(Call& c) {
  co_await c.Reply(statistic::Manager::Default().Close(c.Text()));
}

}  // namespace vornik::core::methods
