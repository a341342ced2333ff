/*
 * Runs URL tests over a set of proxies, on demand or on a timer. Start spawns a loop that fires a
 * check at once and then follows a fixed schedule; the loop and direct callers meet in Check,
 * where one caller leads and the others wait on its latch. The leader turns the proxies and
 * registered tasks into a flat job list that several workers drain together. mu_ guards the
 * proxies, tasks, closing flag and timer, while flight_mu_ guards who is leading. Without a
 * configured interval, a task must supply one before Start has any effect.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "adapter/provider/pattern.h"
#include "adapter/provider/provider.h"
#include "adapter/provider/sync.h"
#include "common/uuid.h"
#include "log/log.h"

namespace vornik::provider {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A check that completed this recently stands in for a new one.
constexpr auto kReuseWindow = std::chrono::seconds(1);

// The casts matter because std::isspace is undefined for negative char values, which bytes above
// 0x7f can be. The result views into s and lives no longer than it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// What to test at one extra URL. The patterns are a set, so registering the same filter twice adds
// nothing; an empty set means no filtering by name.
struct ExtraTask {
  IntRanges<std::uint16_t> expected;
  std::set<std::string> patterns;
};

// One URL test to run.
struct Job {
  ProxyPtr proxy;
  std::string url;
  IntRanges<std::uint16_t> expected;
};

class HealthCheckImpl final : public HealthCheck, public std::enable_shared_from_this<HealthCheckImpl> {
 public:
  // An empty url also clears the expected statuses and the interval, so such a check has no loop
  // until RegisterTask supplies an interval. The later initialisers read url_, which works because
  // it is declared first.
  HealthCheckImpl(std::vector<ProxyPtr> proxies, std::string url, unsigned timeout_ms, unsigned interval_seconds,
                  bool lazy, IntRanges<std::uint16_t> expected)
      : url_(std::move(url)),
        expected_(url_.empty() ? IntRanges<std::uint16_t>() : std::move(expected)),
        timeout_(timeout_ms == 0 ? kDefaultTestTimeoutMs : timeout_ms),
        lazy_(lazy),
        interval_(url_.empty() ? 0 : interval_seconds),
        proxies_(std::move(proxies)) {}

  const std::string& URL() const override { return url_; }
  const IntRanges<std::uint16_t>& ExpectedStatus() const override { return expected_; }
  std::chrono::seconds Interval() const override { return std::chrono::seconds(interval_.load()); }
  bool Lazy() const override { return lazy_; }
  std::chrono::milliseconds Timeout() const override { return timeout_; }

  void SetProxies(std::vector<ProxyPtr> proxies) override {
    std::lock_guard lock(mu_);
    proxies_ = std::move(proxies);
  }

  void Touch() override { last_touch_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  void RegisterTask(std::string_view url, IntRanges<std::uint16_t> expected, std::string_view filter,
                    unsigned interval_seconds) override {
    url = Trim(url);
    if (url.empty() || url == Trim(url_)) {
      log::Debugln("ignore invalid health check url: %s", url);
      return;
    }
    std::lock_guard lock(mu_);
    // The first task fills in a missing interval; a configured or earlier one is kept. This must
    // happen before Start, which reads the interval.
    if (interval_.load() == 0) interval_.store(interval_seconds);
    auto patterns = SplitList(filter, '`');
    auto it = tasks_.find(url);
    if (it != tasks_.end()) {
      // For a known URL the filters are united, but the expected statuses of the first
      // registration stay.
      it->second.patterns.insert(patterns.begin(), patterns.end());
      log::Debugln("health check url: %s exists", url);
      return;
    }
    tasks_.emplace(std::string(url), ExtraTask{std::move(expected), {patterns.begin(), patterns.end()}});
  }

  asio::awaitable<void> Check() override {
    {
      // Returning here leaves finished_ untouched, so a check made just after proxies arrive is
      // not taken for a repeat.
      std::lock_guard lock(mu_);
      if (proxies_.empty()) co_return;
    }
    // Keeps the object alive while this coroutine is suspended, since Finish still uses it at the
    // end.
    auto self = shared_from_this();
    std::shared_ptr<Latch> running;
    bool lead = false;
    {
      std::lock_guard lock(flight_mu_);
      // Three outcomes: join the running check, return at once if one ended under a second ago, or
      // lead a new one. In the second case running stays null.
      if (running_) {
        running = running_;
      } else if (!(has_finished_ && Clock::now() - finished_ < kReuseWindow)) {
        running_ = running = std::make_shared<Latch>();
        lead = true;
      }
    }
    if (!running) co_return;
    if (!lead) {
      co_await running->Wait();
      co_return;
    }
    // Opens the latch on every way out, a cancelled check included, so
    // joiners never wait forever.
    struct Finish {
      HealthCheckImpl& hc;
      ~Finish() {
        std::shared_ptr<Latch> latch;
        {
          std::lock_guard lock(hc.flight_mu_);
          hc.finished_ = Clock::now();
          hc.has_finished_ = true;
          // The move empties running_ under the lock, so the next caller can no longer join a
          // check that has ended.
          latch = std::move(hc.running_);
        }
        latch->Set();
      }
    } finish{*this};
    co_await Run();
  }

  asio::awaitable<void> Start() override {
    // With a zero interval the test stops before started_ is set, so a later Start can still
    // succeed.
    if (Interval().count() <= 0 || started_.exchange(true)) co_return;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mu_);
      // Taken under the same lock as Close: either Close sees the timer and cancels it, or this
      // sees closed_ and spawns nothing.
      if (closed_) co_return;
      timer_ = std::make_shared<asio::steady_timer>(strand);
    }
    asio::co_spawn(strand, Loop(shared_from_this(), timer_), asio::detached);
  }

  void Close() override {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      timer = timer_;
    }
    // The timer belongs to the loop's strand; cancel it there.
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

 private:
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  static asio::awaitable<void> Loop(std::shared_ptr<HealthCheckImpl> self, std::shared_ptr<asio::steady_timer> timer) {
    auto ex = co_await asio::this_coro::executor;
    // Spawned and not awaited, so a slow first check does not delay the schedule below.
    asio::co_spawn(ex, self->Check(), asio::detached);
    const auto interval = self->Interval();
    auto next = Clock::now() + interval;
    while (!self->Closed()) {
      timer->expires_at(next);
      // as_tuple turns a cancelled wait into a returned error code instead of an exception, and
      // the loop then looks at Closed.
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->Closed()) break;
      // Counted from the last deadline and not from now: with 60 seconds and a 5 second check,
      // rounds still fall at 60, 120 and 180.
      next += interval;
      auto touched = self->last_touch_.load(std::memory_order_relaxed);
      // Zero means never touched. With a 300 second interval, a touch 299 seconds ago lets the
      // check run and one 300 seconds ago skips it.
      if (self->lazy_ && (touched == 0 || Clock::now() - Clock::time_point(Clock::duration(touched)) >= interval)) {
        log::Debugln("Skip once health check because we are lazy");
        continue;
      }
      co_await self->Check();
    }
  }

  std::vector<Job> Jobs(const std::string& id) {
    std::vector<ProxyPtr> proxies;
    std::map<std::string, ExtraTask, std::less<>> tasks;
    {
      // Copies both under the lock, so pattern matching and testing run without holding it.
      std::lock_guard lock(mu_);
      proxies = proxies_;
      tasks = tasks_;
    }
    std::vector<Job> jobs;
    std::string main(Trim(url_));
    if (main.empty()) {
      log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
    } else {
      for (const auto& p : proxies) jobs.push_back({p, main, expected_});
    }
    for (const auto& [url, task] : tasks) {
      std::optional<NamePattern> pattern;
      if (!task.patterns.empty()) {
        std::string joined;
        // Alternation tests a proxy once even if several filters match its name: hk and jp become
        // hk|jp.
        for (const auto& p : task.patterns) {
          if (!joined.empty()) joined.push_back('|');
          joined += p;
        }
        auto compiled = NamePattern::Compile(joined);
        if (!compiled) {
          log::Warnln("health check url: %s: %v", url, compiled.error());
          // A filter that does not compile drops this task for the round; the other jobs still
          // run.
          continue;
        }
        pattern = std::move(compiled).value();
      }
      for (const auto& p : proxies)
        if (!pattern || pattern->Match(p->Name())) jobs.push_back({p, url, task.expected});
    }
    return jobs;
  }

  asio::awaitable<void> Run() {
    std::string id = NewUUID();
    log::Debugln("Start New Health Checking {%s}", id);
    std::vector<Job> jobs = Jobs(id);
    // Workers hold references to jobs, next and id in this coroutine's frame, so they must finish
    // before Run returns.
    std::atomic<std::size_t> next{0};
    std::vector<asio::awaitable<void>> workers;
    for (std::size_t i = 0; i < std::min(kCheckConcurrency, jobs.size()); ++i)
      workers.push_back(Worker(jobs, next, id));
    co_await RunAll(std::move(workers));
    log::Debugln("Finish A Health Checking {%s}", id);
  }

  asio::awaitable<void> Worker(std::vector<Job>& jobs, std::atomic<std::size_t>& next, const std::string& id) {
    // fetch_add gives each index to one worker, so a slow proxy holds up one worker while the rest
    // go on.
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      const Job& job = jobs[i];
      log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", job.proxy->Name(), job.url, id);
      auto test = job.proxy->URLTest(job.url, job.expected);
      co_await Within(std::move(test), timeout_);
      log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", job.proxy->Name(),
                   job.url, job.proxy->AliveForTestUrl(job.url), job.proxy->LastDelayForTestUrl(job.url), id);
    }
  }

  const std::string url_;
  const IntRanges<std::uint16_t> expected_;
  const std::chrono::milliseconds timeout_;
  const bool lazy_;
  std::atomic<unsigned> interval_;
  std::atomic<Clock::rep> last_touch_{0};
  std::atomic<bool> started_{false};

  std::mutex mu_;  // proxies, tasks, closing
  std::vector<ProxyPtr> proxies_;
  std::map<std::string, ExtraTask, std::less<>> tasks_;
  bool closed_ = false;
  std::shared_ptr<asio::steady_timer> timer_;

  std::mutex flight_mu_;
  std::shared_ptr<Latch> running_;
  Clock::time_point finished_;
  bool has_finished_ = false;
};

}  // namespace

HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, unsigned timeout_ms,
                              unsigned interval_seconds, bool lazy, IntRanges<std::uint16_t> expected) {
  return std::make_shared<HealthCheckImpl>(std::move(proxies), std::move(url), timeout_ms, interval_seconds, lazy,
                                           std::move(expected));
}

}  // namespace vornik::provider
