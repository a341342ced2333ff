// The new-connection forwarder: every 4 seconds, each tracked connection not
// reported yet goes to the UI as a "request" event.
#include <mutex>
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
#include "core/state.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::core {
namespace {

namespace asio = boost::asio;

struct Run {
  explicit Run(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;  // touched only on the timer's strand
};

struct Forwarder {
  std::mutex mu;  // the forwarder lock: start and stop
  std::shared_ptr<Run> running;
  std::mutex seen_mu;
  std::unordered_set<std::string> seen;
};

Forwarder& F() {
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
    if (f.seen.insert(t->ID()).second) {
      if (auto record = json::Parse(t->Info().Json())) Channel::Get().PushEvent("request", std::move(*record));
    }
    return true;
  });
  std::erase_if(f.seen, [&](const std::string& id) { return !current.contains(id); });
}

asio::awaitable<void> Loop(std::shared_ptr<Run> run) {
  for (;;) {
    run->timer.expires_after(std::chrono::seconds(4));
    auto [ec] = co_await run->timer.async_wait(asio::as_tuple(asio::use_awaitable));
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
  asio::post(run->timer.get_executor(), [run] {
    run->stopped = true;
    run->timer.cancel();
  });
  std::lock_guard seen(f.seen_mu);
  f.seen.clear();
}

}  // namespace vornik::core
