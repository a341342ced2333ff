// Keeps one provider's content fresh: serves the local copy at start, then
// downloads every interval (retrying sooner after failures) or re-reads a
// local file when it changes. Content is parsed before it is accepted; the
// same content (by hash) is not parsed twice.
//
//   auto f = Fetcher<ListPtr>::New(name, 3600s, vehicle, nullptr, parse, install);
//   auto first = co_await f->Initial();   // local copy, bundle, or download
//   ...
//   f->Close();                           // ends the refresh loop
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_mutex.h"
#include "common/error.h"
#include "common/runtime.h"
#include "component/resource/vehicle.h"

namespace vornik::resource {

using SystemTime = std::chrono::system_clock::time_point;

// Retry pauses after failed loads: min × 2ⁿ within [min, max], where min is
// the smaller of the interval and 10 s and max the interval.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds interval);
  void Fail() { attempts_.fetch_add(1, std::memory_order_relaxed); }
  void Reset() { attempts_.store(0, std::memory_order_relaxed); }
  unsigned Attempts() const { return attempts_.load(std::memory_order_relaxed); }
  // The pause for the current number of attempts.
  std::chrono::milliseconds Duration() const { return DurationFor(Attempts()); }
  std::chrono::milliseconds DurationFor(unsigned attempts) const;

 private:
  std::chrono::milliseconds min_, max_;
  std::atomic<unsigned> attempts_{0};
};

// A copy of the content taken from the rule archive, and its time.
struct BundleCopy {
  std::string content;
  SystemTime modified;
};
using BundleOpener = std::function<Result<BundleCopy>()>;

template <class T>
struct FetchOutcome {
  std::optional<T> value;  // set when new content was accepted
  bool same = false;       // the content had not changed
  Error err;
};

namespace fetcher_detail {
// Modification time and size, or nullopt when the file does not exist.
struct FileStamp {
  SystemTime modified;
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> Stat(const std::string& path);
Result<std::string> ReadFile(const std::string& path);
// Sets the file's access and modification times to now.
void Touch(const std::string& path);
// "[Provider] %s pull error: %s" and friends, secrets of url hidden.
void LogOutcome(std::string_view name, std::string_view url, const Error& err, bool same);
void LogForceRefresh(std::string_view name);
void LogBundle(std::string_view name, const Error& err);
// How often a file vehicle's path is looked at for changes.
inline constexpr std::chrono::seconds kWatchPeriod{1};
}  // namespace fetcher_detail

template <class T>
class Fetcher : public std::enable_shared_from_this<Fetcher<T>> {
 public:
  using Parser = std::function<Result<T>(std::string_view content)>;
  using OnUpdate = std::function<void(const T&)>;

  static std::shared_ptr<Fetcher> New(std::string name, std::chrono::seconds interval, VehiclePtr vehicle,
                                      BundleOpener bundle, Parser parser, OnUpdate on_update) {
    return std::shared_ptr<Fetcher>(new Fetcher(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                                std::move(parser), std::move(on_update)));
  }
  ~Fetcher() = default;

  const std::string& Name() const { return name_; }
  const Vehicle& GetVehicle() const { return *vehicle_; }
  vornik::VehicleType VehicleType() const { return vehicle_->Type(); }
  SystemTime UpdatedAt() const {
    std::lock_guard lock(mu_);
    return updated_at_;
  }
  std::chrono::seconds Interval() const { return interval_; }
  const resource::Backoff& Backoff() const { return backoff_; }

  // The first load: the local copy when it parses, else the bundle's copy,
  // else a download. Starts the refresh. An empty value means the copy was
  // empty: the provider keeps what it has until the refresh brings more.
  boost::asio::awaitable<Result<std::optional<T>>> Initial() {
    namespace fd = fetcher_detail;
    const std::string path = vehicle_->Path();
    auto stamp = co_await Blocking([&] { return fd::Stat(path); });
    if (stamp) {
      auto content = co_await Blocking([&] { return fd::ReadFile(path); });
      if (content) {
        Hash h = HashOf(*content);
        auto out = co_await Load(std::move(content).value(), h, false);
        if (!out.err) {
          SetUpdatedAt(stamp->modified);
          StartRefresh(Older(stamp->modified));
          co_return std::move(out.value);
        }
      }
    }
    if (bundle_) {
      auto copy = co_await Blocking([&] { return bundle_(); });
      if (!copy) {
        fd::LogBundle(name_, copy.error());
      } else {
        Hash h = HashOf(copy->content);
        auto out = co_await Load(std::move(copy->content), h, true);
        if (!out.err) {
          SetUpdatedAt(copy->modified);
          fd::LogBundle(name_, {});
          StartRefresh(Older(copy->modified));
          co_return std::move(out.value);
        }
        fd::LogBundle(name_, out.err);
      }
    }
    auto out = co_await Update();
    StartRefresh(false);
    if (out.err) co_return out.err;
    co_return std::move(out.value);
  }

  // A manual or periodic refresh.
  boost::asio::awaitable<FetchOutcome<T>> Update() {
    auto read = co_await vehicle_->Read(CurrentHash());
    if (!read) {
      backoff_.Fail();
      co_return FetchOutcome<T>{std::nullopt, false, read.error()};
    }
    co_return co_await Load(std::move(read->content), read->hash, vehicle_->Type() != VehicleType::File);
  }

  // Content handed in from outside, taken as if it had been downloaded.
  boost::asio::awaitable<FetchOutcome<T>> SideUpdate(std::string content) {
    Hash h = HashOf(content);
    co_return co_await Load(std::move(content), h, true);
  }

  // Ends the refresh at its next wait; safe to call more than once.
  void Close() {
    if (closed_.exchange(true)) return;
    boost::asio::post(strand_, [self = this->shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  Fetcher(std::string name, std::chrono::seconds interval, VehiclePtr vehicle, BundleOpener bundle, Parser parser,
          OnUpdate on_update)
      : name_(std::move(name)),
        interval_(interval),
        vehicle_(std::move(vehicle)),
        bundle_(std::move(bundle)),
        parser_(std::move(parser)),
        on_update_(std::move(on_update)),
        backoff_(interval),
        strand_(boost::asio::make_strand(Runtime::Get().Executor())),
        timer_(strand_),
        load_mu_(Runtime::Get().Executor()) {}

  Hash CurrentHash() const {
    std::lock_guard lock(mu_);
    return hash_;
  }
  void SetUpdatedAt(SystemTime t) {
    std::lock_guard lock(mu_);
    updated_at_ = t;
  }
  bool Older(SystemTime t) const {
    return interval_.count() > 0 && std::chrono::system_clock::now() - t > interval_;
  }

  boost::asio::awaitable<FetchOutcome<T>> Load(std::string content, Hash hash, bool write) {
    co_await load_mu_.Lock();
    AsyncMutex::Guard unlock(load_mu_);
    const SystemTime now = std::chrono::system_clock::now();
    if (hash == CurrentHash()) {
      if (write) co_await Blocking([path = vehicle_->Path()] { fetcher_detail::Touch(path); });
      SetUpdatedAt(now);
      backoff_.Reset();
      co_return FetchOutcome<T>{std::nullopt, true, {}};
    }
    if (content.empty()) co_return FetchOutcome<T>{std::nullopt, true, {}};
    // Large lists take a while to parse: off the I/O threads.
    auto parsed = co_await Blocking([&] { return parser_(content); });
    if (!parsed) {
      backoff_.Fail();
      co_return FetchOutcome<T>{std::nullopt, false, parsed.error()};
    }
    backoff_.Reset();
    if (write) {
      if (Error err = co_await vehicle_->Write(std::move(content))) co_return FetchOutcome<T>{std::nullopt, false, err};
    }
    {
      std::lock_guard lock(mu_);
      updated_at_ = now;
      hash_ = hash;
    }
    if (on_update_) on_update_(*parsed);
    co_return FetchOutcome<T>{std::move(parsed).value(), false, {}};
  }

  boost::asio::awaitable<void> LoggedUpdate() {
    auto out = co_await Update();
    fetcher_detail::LogOutcome(name_, vehicle_->Url(), out.err, out.same);
  }

  void StartRefresh(bool force) {
    if (closed_) return;
    if (vehicle_->Type() == VehicleType::File) {
      boost::asio::co_spawn(strand_, Watch(this->shared_from_this()), boost::asio::detached);
    } else if (interval_.count() > 0) {
      boost::asio::co_spawn(strand_, Loop(this->shared_from_this(), force), boost::asio::detached);
    }
  }

  // Waits on the strand; false once closed.
  boost::asio::awaitable<bool> Sleep(std::chrono::milliseconds d) {
    if (closed_) co_return false;
    timer_.expires_after(d);
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !closed_;
  }

  static boost::asio::awaitable<void> Loop(std::shared_ptr<Fetcher> self, bool force) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const milliseconds interval = self->interval_;
    milliseconds wait = duration_cast<milliseconds>(interval - (std::chrono::system_clock::now() - self->UpdatedAt()));
    if (wait > interval) wait = interval;
    if (force) {
      fetcher_detail::LogForceRefresh(self->name_);
      co_await self->LoggedUpdate();
    }
    if (self->backoff_.Attempts() > 0) wait = std::min(wait, self->backoff_.Duration());
    for (;;) {
      if (!co_await self->Sleep(std::max(wait, milliseconds(0)))) co_return;
      co_await self->LoggedUpdate();
      wait = interval;
      if (self->backoff_.Attempts() > 0) wait = std::min(wait, self->backoff_.Duration());
    }
  }

  // A change of the file (time or size) leads to one logged update.
  static boost::asio::awaitable<void> Watch(std::shared_ptr<Fetcher> self) {
    const std::string path = self->vehicle_->Path();
    auto last = co_await Blocking([&] { return fetcher_detail::Stat(path); });
    while (co_await self->Sleep(fetcher_detail::kWatchPeriod)) {
      auto now = co_await Blocking([&] { return fetcher_detail::Stat(path); });
      if (now == last) continue;
      last = now;
      if (now) co_await self->LoggedUpdate();
    }
  }

  const std::string name_;
  const std::chrono::seconds interval_;
  const VehiclePtr vehicle_;
  const BundleOpener bundle_;
  const Parser parser_;
  const OnUpdate on_update_;
  resource::Backoff backoff_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // used on strand_ only
  std::atomic<bool> closed_{false};
  AsyncMutex load_mu_;
  mutable std::mutex mu_;
  Hash hash_{};
  SystemTime updated_at_{};
};

}  // namespace vornik::resource
