// Live data for the UI: the log subscription and the UI-active switch.
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.h"
#include "core/live.h"
#include "core/methods.h"
#include "core/state.h"
#include "log/log.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::core {
namespace {

std::mutex g_log_mu;
std::shared_ptr<log::Subscription> g_subscription;

void Forward(std::shared_ptr<log::Subscription> sub) {
  while (auto event = sub->Next()) {
    if (event->level < log::CurrentLevel()) continue;
    if (event->payload.find("http: Server closed") != std::string::npos) continue;
    if (!State().ui_active) continue;
    json::object data;
    data.emplace("LogLevel", log::LevelText(event->level));
    data.emplace("Payload", event->payload);
    json::object message;
    message.emplace("type", "log");
    message.emplace("data", std::move(data));
    // Wait for the write so lines stay in order and a slow UI slows the log.
    ActionResult event_line{"", "message", std::move(message), 0};
    boost::asio::co_spawn(Runtime::Get().Executor(), Channel::Get().Send(std::move(event_line)),
                          boost::asio::use_future)
        .wait();
  }
}

}  // namespace

void StartLogForwarding() {
  std::lock_guard lock(g_log_mu);
  if (g_subscription) log::Unsubscribe(g_subscription);
  g_subscription = log::Subscribe();
  std::thread(Forward, g_subscription).detach();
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
