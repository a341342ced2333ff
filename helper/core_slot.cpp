/*
 * Runs at most one core process at a time and collects its error output in a log ring. Start, Stop
 * and WhileStopped take the same mutex and first stop whatever is running. Start then launches the
 * process and spawns two coroutines: one reaps it and sets ended, the other feeds its output to
 * the ring. StopLocked polls ended, so stopping depends on the reaper.
 */
#include "helper/core_slot.h"

#include <signal.h>

#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"

namespace quorvex::helper {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Descriptor = asio::posix::stream_descriptor;

struct CoreSlot::Running {
  Running(asio::any_io_executor ex, Launched l)
      : pid(l.pid), process(ex, l.pidfd.Release()), errors(ex, l.stderr.Release()) {}
  pid_t pid;
  Descriptor process;  // the pidfd: readable once the process has ended
  Descriptor errors;
  std::atomic<bool> ended{false};
};

CoreSlot::CoreSlot(asio::any_io_executor ex, LogRing& ring, std::chrono::milliseconds grace)
    : ex_(ex), ring_(ring), grace_(grace), mu_(ex) {}

awaitable<vornik::Error> CoreSlot::Start(LaunchPlan plan) {
  auto guard = co_await mu_.Scoped();
  co_await StopLocked();
  auto launched = co_await vornik::Blocking([&plan] { return Launch(plan); });
  if (!launched) {
    ring_.Add(launched.error().Message());
    co_return launched.error();
  }
  auto r = std::make_shared<Running>(ex_, std::move(*launched));
  running_ = r;
  // Reaps core as soon as it ends, whether stopped or on its own.
  asio::co_spawn(
      ex_,
      [r]() -> awaitable<void> {
        co_await r->process.async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable));
        // Readiness alone doesn't end the wait: ended is set once Reap succeeds, so StopLocked
        // returns after the process has been reaped.
        while (!Reap(r->process.native_handle())) {
          asio::steady_timer t(r->process.get_executor(), std::chrono::milliseconds(10));
          co_await t.async_wait(asio::as_tuple(use_awaitable));
        }
        r->ended = true;
      },
      asio::detached);
  asio::co_spawn(
      ex_,
      [r, this]() -> awaitable<void> {
        LineSplitter lines(ring_);
        std::array<char, 8192> buf;
        for (;;) {
          auto [ec, n] = co_await r->errors.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
          // Bytes are used before the error is checked, so output delivered along with it is kept.
          if (n > 0) lines.Feed(std::string_view(buf.data(), n));
          if (ec) break;
        }
        lines.Finish();
      },
      asio::detached);
  co_return vornik::Error{};
}

awaitable<void> CoreSlot::Stop() {
  auto guard = co_await mu_.Scoped();
  co_await StopLocked();
}

awaitable<vornik::Error> CoreSlot::WhileStopped(std::function<vornik::Error()> f) {
  auto guard = co_await mu_.Scoped();
  co_await StopLocked();
  // The mutex is still held while f runs, so a concurrent Start can't launch the process until f
  // is done.
  co_return co_await vornik::Blocking(std::move(f));
}

// The caller must hold mu_. Taking running_ out first makes a repeated stop return at once.
awaitable<void> CoreSlot::StopLocked() {
  auto r = std::exchange(running_, nullptr);
  if (!r) co_return;
  asio::steady_timer tick(ex_);
  auto wait_end = [&](std::chrono::steady_clock::duration limit) -> awaitable<bool> {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!r->ended) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::as_tuple(use_awaitable));
    }
    co_return true;
  };
  Signal(r->process.native_handle(), SIGTERM);
  if (!co_await wait_end(grace_)) {
    Signal(r->process.native_handle(), SIGKILL);
    // Half of the maximum is effectively no limit, and leaves room to add it to now() without
    // overflow.
    co_await wait_end(std::chrono::steady_clock::duration::max() / 2);
  }
}

}  // namespace quorvex::helper
