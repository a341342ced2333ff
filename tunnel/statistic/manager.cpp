/*
 * Keeps the live trackers in 16 separately locked shards, chosen by a hash of the tracker's id,
 * and the process-wide byte counters as relaxed atomics beside them. Trackers enter through Join
 * and go through Leave; lookups, visits and snapshots copy shared pointers out under a shard's
 * lock and use them after it is released. Start runs a coroutine that calls Tick once a second to
 * publish the bytes counted since the previous tick, and Stop ends it through a Sampler that both
 * sides share.
 */
#include <unistd.h>

#include <array>
#include <functional>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json.h"
#include "common/memory.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::statistic {

namespace asio = boost::asio;

// A sharded map: traffic of one connection never waits for another's join.
struct Manager::Connections {
  // is_transparent, together with std::equal_to<>, lets find() take a string_view without building
  // a std::string for each lookup.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, TrackerPtr, Hash, std::equal_to<>> map;
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards;

  // Join, Leave and Get must all choose the shard here: an id looked up in another shard would not
  // be found.
  Shard& For(std::string_view id) { return shards[Hash{}(id) % kShards]; }
  const Shard& For(std::string_view id) const { return shards[Hash{}(id) % kShards]; }
};

struct Manager::Sampler {
  explicit Sampler(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::mutex mu;  // held while ticking, so Stop() waits out a running tick
  bool stopped = false;
};

Manager::Manager() : pid_(static_cast<int>(::getpid())), connections_(std::make_unique<Connections>()) {}

Manager::~Manager() { Stop(); }

Manager& Manager::Default() {
  static Manager* manager = new Manager();  // outlives every connection
  return *manager;
}

// A tracker whose id is already present replaces the earlier one, which then is no longer listed.
void Manager::Join(TrackerPtr tracker) {
  auto& shard = connections_->For(tracker->ID());
  std::lock_guard lock(shard.mu);
  shard.map.insert_or_assign(tracker->ID(), std::move(tracker));
}

void Manager::Leave(const Tracker& tracker) {
  auto& shard = connections_->For(tracker.ID());
  TrackerPtr gone;  // released outside the lock
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(tracker.ID());
  // The pointer is compared as well as the id, so a tracker that was replaced under its id cannot
  // remove its successor. A second Leave finds nothing and does nothing.
  if (it != shard.map.end() && it->second.get() == &tracker) {
    gone = std::move(it->second);
    shard.map.erase(it);
  }
}

TrackerPtr Manager::Get(std::string_view id) const {
  auto& shard = connections_->For(id);
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(id);
  return it == shard.map.end() ? nullptr : it->second;
}

// The batch holds references, so a tracker stays alive while it is visited even if it leaves
// meanwhile. Shards are copied one after another, so the visit is no single moment's picture of
// them all.
void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) const {
  std::vector<TrackerPtr> batch;
  for (auto& shard : connections_->shards) {
    batch.clear();
    {
      std::lock_guard lock(shard.mu);
      batch.reserve(shard.map.size());
      for (auto& [id, t] : shard.map) batch.push_back(t);
    }
    // Unlocked, so the visitor may close (and so leave) what it visits.
    for (auto& t : batch) {
      if (!visit(t)) return;
    }
  }
}

bool Manager::Close(std::string_view id) {
  auto t = Get(id);
  if (!t) return false;
  t->Close();
  return true;
}

std::pair<std::int64_t, std::int64_t> Manager::Now() const {
  return {up_.blip.load(std::memory_order_relaxed), down_.blip.load(std::memory_order_relaxed)};
}

std::pair<std::int64_t, std::int64_t> Manager::Total() const {
  return {up_.total.load(std::memory_order_relaxed), down_.total.load(std::memory_order_relaxed)};
}

std::uint64_t Manager::Memory() {
  // Zero counts as a failed read and leaves the stored figure as it was.
  if (auto m = ResidentMemory()) memory_.store(m, std::memory_order_relaxed);
  return memory_.load(std::memory_order_relaxed);
}

statistic::Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t->Info());
    return true;
  });
  s.UploadTotal = up_.total.load(std::memory_order_relaxed);
  s.DownloadTotal = down_.total.load(std::memory_order_relaxed);
  s.Memory = memory_.load(std::memory_order_relaxed);
  return s;
}

void Manager::ResetStatistic() {
  for (Direction* d : {&up_, &down_}) {
    d->temp.store(0, std::memory_order_relaxed);
    d->blip.store(0, std::memory_order_relaxed);
    d->total.store(0, std::memory_order_relaxed);
  }
}

void Manager::Tick() {
  // The exchange reads and clears in one step, so bytes added meanwhile fall into the next second
  // instead of being lost. With 3000 in temp, blip becomes 3000 and temp 0; total is untouched.
  up_.blip.store(up_.temp.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  down_.blip.store(down_.temp.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

void Manager::Start(asio::any_io_executor ex) {
  Stop();
  auto sampler = std::make_shared<Sampler>(ex);
  {
    std::lock_guard lock(sampler_mu_);
    sampler_ = sampler;
  }
  // The coroutine holds the sampler, never the manager beyond a tick that
  // Stop() can wait out.
  asio::co_spawn(
      ex,
      [this, sampler]() -> asio::awaitable<void> {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
          // Counted from the previous due time rather than from now, so a late wake-up does not
          // shift later ticks.
          next += std::chrono::seconds(1);
          sampler->timer.expires_at(next);
          boost::system::error_code ec;
          co_await sampler->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          // Taken after the wait and never held across it. A cancelled wait and an expired one
          // both come here, and only the flag decides whether to end.
          std::lock_guard lock(sampler->mu);
          if (sampler->stopped) co_return;
          Tick();
        }
      },
      asio::detached);
}

void Manager::Stop() {
  std::shared_ptr<Sampler> sampler;
  {
    std::lock_guard lock(sampler_mu_);
    // Moving the pointer out leaves sampler_ empty, so a repeated Stop returns early.
    sampler = std::move(sampler_);
  }
  if (!sampler) return;
  {
    std::lock_guard lock(sampler->mu);
    // Set before the cancel is posted, so the woken coroutine finds the flag. Without the cancel
    // it would linger until its next expiry.
    sampler->stopped = true;
  }
  // The timer belongs to its executor; cancel it there.
  asio::post(sampler->timer.get_executor(), [sampler] { sampler->timer.cancel(); });
}

void Snapshot::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("downloadTotal").Int(DownloadTotal);
  w.Key("uploadTotal").Int(UploadTotal);
  w.Key("connections").BeginArray();
  for (const auto& c : Connections) c.WriteJson(w);
  w.EndArray();
  w.Key("memory").Uint(Memory);
  w.EndObject();
}

std::string Snapshot::Json() const {
  std::string out;
  json::Writer w(out);
  WriteJson(w);
  return out;
}

}  // namespace vornik::statistic
