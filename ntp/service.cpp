/*
 * Runs a coroutine on a strand that asks the NTP server for the clock offset once per interval and
 * publishes the result in a process-wide atomic, which Now and Offset read without a lock.
 * ReCreateNTPService holds the current Service under g_service_mu and stops the old one before it
 * starts the next. Inside a Service, commit_mu_ keeps the stop flag and the effects of a sync
 * apart, so a stopped service can't overwrite what its successor publishes.
 */
#include <atomic>
#include <ctime>
#include <exception>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "log/log.h"
#include "ntp/client.h"

namespace vornik::ntp {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr int kAttempts = 3;
// What a system reports for a call that did not fail.
constexpr std::string_view kNoFailureText = "The operation completed successfully.";

// Nanoseconds, server minus system clock. Relaxed order is enough, as the number stands alone and
// no other data is published through it.
std::atomic<std::int64_t> g_offset{0};

// "2006-01-02 15:04:05.000 -0700 MST" in the local zone.
std::string LocalTimeText(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return Sprintf("%s.%03d %s", date, ms, zone);
}

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(const ServiceSettings& settings)
      : address_(settings.server),
        interval_(settings.interval),
        strand_(asio::make_strand(Runtime::Get().Executor())),
        write_to_system_(settings.write_to_system) {
    // The hooks may be partly filled: an empty dialer or clock setter falls through to the
    // defaults below, while the timeout is taken as given.
    if (settings.hooks) {
      dial_ = settings.hooks->dial;
      set_clock_ = settings.hooks->set_clock;
      timeout_ = settings.hooks->exchange_timeout;
    }
    if (!dial_) dial_ = DirectDialer();
    if (!set_clock_) set_clock_ = SetSystemClock;
  }

  // Must come after construction by make_shared, since shared_from_this needs an owner. The bound
  // slot lets Stop cut short whatever the coroutine is waiting for.
  void Start() {
    asio::co_spawn(strand_, Run(shared_from_this()),
                   asio::bind_cancellation_slot(stop_signal_.slot(), [](std::exception_ptr) {}));
  }

  // Once this returns the service changes neither the offset nor the clock
  // and logs nothing more; its task ends at its next suspension.
  void Stop() {
    {
      // Waits for an Apply or a failure log line already under way; one that takes the lock later
      // sees the flag and returns. The signal below only shortens the wait.
      std::lock_guard lock(commit_mu_);
      stopped_ = true;
    }
    // The signal belongs to the task's strand.
    asio::post(strand_, [self = shared_from_this()] { self->stop_signal_.emit(asio::cancellation_type::terminal); });
  }

 private:
  bool Stopped() {
    std::lock_guard lock(commit_mu_);
    return stopped_;
  }

  // Takes the owner by value, so the coroutine's frame keeps the Service alive after
  // ReCreateNTPService has dropped its own reference.
  static asio::awaitable<void> Run(std::shared_ptr<Service> self) {
    // Cancellation shows up as operation_aborted results, never as a throw.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer ticker(co_await asio::this_coro::executor);
    // Start of the current period. With a 60 s interval, a sync that ends at 2 s is followed by
    // one at 60 s; one that ends at 70 s moves next to 70, so missed ticks don't pile up.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      Error err = co_await self->Update();
      if (err) {
        // The flag is read under the same lock as the log call, so the error of a query cancelled
        // by Stop is dropped silently.
        std::lock_guard lock(self->commit_mu_);
        if (self->stopped_) co_return;
        log::Warnln("Sync time failed: %s", err);
      }
      // A ticker: a sync that overran its period is followed by the next at once.
      next = std::max(next + self->interval_, std::chrono::steady_clock::now());
      ticker.expires_at(next);
      co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->Stopped()) co_return;
    }
  }

  // Retries at once, without a pause, and each attempt has its own timeout: three at the default
  // 5000 ms take about 15 s. The empty error means success, or a stop before the first attempt.
  asio::awaitable<Error> Update() {
    Error last;
    for (int attempt = 0; attempt < kAttempts && !Stopped(); ++attempt) {
      auto response = co_await Query(dial_, address_, timeout_);
      if (!response) {
        last = response.error();
        continue;
      }
      Apply(response->offset);
      co_return Error{};
    }
    co_return last;
  }

  // Holds the lock throughout, clock setter included, so Stop waits for it. A setter must
  // therefore not call ReCreateNTPService, whose Stop takes the same mutex.
  void Apply(nanoseconds offset) {
    std::lock_guard lock(commit_mu_);
    if (stopped_) return;
    g_offset.store(offset.count(), std::memory_order_relaxed);
    // The offset is server minus local time: positive means the local clock lags.
    if (offset > nanoseconds::zero()) {
      log::Infoln("System clock is behind NTP time by %s", FormatDuration(offset));
    } else if (offset < nanoseconds::zero()) {
      log::Infoln("System clock is ahead of NTP time by %s", FormatDuration(-offset));
    }
    if (!write_to_system_) return;
    // Rounded down to the millisecond the log line prints: 10:00:00.000 with an offset of 1.2347 s
    // gives 10:00:01.234.
    auto server_time = std::chrono::floor<milliseconds>(system_clock::now() + offset);
    Error err = set_clock_(server_time);
    // An error that carries the text of a successful call counts as success.
    if (err && err.Message() != kNoFailureText) {
      log::Errorln("Write time to system: %s", err);
      // Not tried again for the life of this service. The offset stored above stays, so Now() is
      // still corrected.
      write_to_system_ = false;
      return;
    }
    // The system clock now carries the correction; keeping the offset too
    // would count it twice in Now().
    g_offset.store(0, std::memory_order_relaxed);
    log::Infoln("Sync system time success: %s", LocalTimeText(server_time));
  }

  const std::string address_;
  const milliseconds interval_;
  Dialer dial_;
  ClockSetter set_clock_;
  milliseconds timeout_ = ServiceHooks{}.exchange_timeout;
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal stop_signal_;
  std::mutex commit_mu_;  // guards stopped_ and write_to_system_, and orders effects before Stop()
  bool stopped_ = false;
  bool write_to_system_;
};

// Guards g_service and is held over the whole stop and start. Lock order: this one first, then a
// service's commit_mu_.
std::mutex g_service_mu;
std::shared_ptr<Service> g_service;

}  // namespace

system_clock::time_point Now() {
  return system_clock::now() + nanoseconds(g_offset.load(std::memory_order_relaxed));
}

nanoseconds Offset() { return nanoseconds(g_offset.load(std::memory_order_relaxed)); }

Error SetSystemClock(system_clock::time_point utc) {
  auto ns = std::chrono::duration_cast<nanoseconds>(utc.time_since_epoch()).count();
  timespec ts{};
  // 1700000000.25 s splits into tv_sec 1700000000 and tv_nsec 250000000.
  ts.tv_sec = static_cast<std::time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) return Error::FromCode(std::error_code(errno, std::system_category()));
  return {};
}

void ReCreateNTPService(const ServiceSettings& settings) {
  std::lock_guard lock(g_service_mu);
  if (g_service) {
    g_service->Stop();
    g_service.reset();
    log::Infoln("NTP service stop");
  }
  // Checked after the old service has stopped, so an empty server or a zero interval is the way to
  // switch the service off.
  if (settings.server.empty() || settings.interval <= milliseconds::zero()) return;
  g_service = std::make_shared<Service>(settings);
  log::Infoln("NTP service start, sync system time is %t", settings.write_to_system);
  g_service->Start();
}

}  // namespace vornik::ntp
