/*
 * Reads the parameters of a run, runs the selected checkers side by side and writes their items as
 * JSON. Run starts one RunOne per checker, each on its own strand and writing only to its own
 * Item. Before it probes, each RunOne takes one of the process-wide slots, so concurrent runs
 * compete for the same four. Run returns once all of them have ended.
 */
#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "common/json.h"
#include "common/runtime.h"
#include "component/servicecheck/servicecheck.h"
#include "log/log.h"

namespace vornik::servicecheck {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultTimeout{8000};
constexpr std::chrono::milliseconds kMaxTimeout{15000};
constexpr std::size_t kSlots = 4;

// The checker slots of the whole process: a send takes one, a receive
// frees one.
using SlotChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
SlotChannel& Slots() {
  // Never deleted, so a coroutine still holding a slot at process exit does not reach a destroyed
  // channel.
  static auto* slots = new SlotChannel(Runtime::Get().Executor(), kSlots);
  return *slots;
}

// Runs on a strand of its own: the race below is not safe on an executor
// run by several threads.
asio::awaitable<void> RunOne(const Checker& checker, Item& item, http::DialFunc dial, const Settings& settings,
                             std::chrono::milliseconds limit, net::Deadline run_deadline) {
  using namespace asio::experimental::awaitable_operators;
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, run_deadline);
    auto got = co_await (Slots().async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 means the send finished before the timer; its error code must be clear too, or no
    // slot was taken. The id was already filled in by Run.
    if (got.index() != 0 || std::get<0>(std::get<0>(got))) {
      item.status = "timeout";
      co_return;
    }
  }
  // Gives the slot back on every way out, exceptions included. It must stay below the wait: a
  // return without a slot would otherwise free somebody else's.
  struct Release {
    ~Release() { Slots().try_receive([](boost::system::error_code) {}); }
  } release;
  // A checker may probe several times, so it gets four limits from the moment it has a slot: 32 s
  // at 8000 ms, cut short by the end of the run.
  auto deadline = std::min(run_deadline, net::Clock::now() + 4 * limit);
  try {
    auto prober = NewHttpProber(std::move(dial), limit, deadline);
    item = co_await checker.check(*prober, settings);
  } catch (const std::exception& e) {
    log::Warnln("[Service] %s panicked: %v", checker.id, e.what());
    item.status = "failed";
    item.region.clear();
    item.delay = 0;
  }
  // Set again because the assignment from check replaced the whole item.
  item.id = std::string(checker.id);
}

}  // namespace

Params ParseParams(std::string_view data) {
  Params p;
  bool read = false;
  if (auto doc = json::Parse(data); doc && doc->is_object()) {
    read = true;
    const auto& o = doc->as_object();
    if (auto* v = o.if_contains("proxy-name")) {
      if (v->is_string()) p.proxy_name = std::string(v->as_string());
      else if (!v->is_null()) read = false;
    }
    if (auto* v = o.if_contains("names"); v && !v->is_null()) {
      if (!v->is_array()) read = false;
      else
        for (const auto& n : v->as_array()) {
          if (!n.is_string()) {
            read = false;
            break;
          }
          p.names.emplace_back(n.as_string());
        }
    }
    if (auto* v = o.if_contains("timeout"); v && !v->is_null()) {
      // Boost.JSON holds a parsed integer as uint64 only when it exceeds int64, so such a value
      // just needs to land above the maximum to be clamped. A fraction such as 5000.5 makes the
      // document unreadable.
      if (v->is_int64()) p.timeout = std::chrono::milliseconds(v->as_int64());
      else if (v->is_uint64()) p.timeout = kMaxTimeout + 1ms;
      else read = false;
    }
  }
  // One field of the wrong type discards all the others, and the whole text, trimmed, is then
  // taken as the proxy name.
  if (!read) p = Params{};
  if (!read || p.proxy_name.empty()) {
    auto t = data;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    p.proxy_name = std::string(t);
  }
  // Zero and negative values mean the default, not the minimum.
  if (p.timeout < 1ms) p.timeout = kDefaultTimeout;
  if (p.timeout > kMaxTimeout) p.timeout = kMaxTimeout;
  return p;
}

std::string ToJSON(std::span<const Item> items) {
  boost::json::array out;
  for (const auto& i : items) {
    boost::json::object o;
    o["id"] = i.id;
    o["status"] = i.status;
    if (!i.region.empty()) o["region"] = i.region;
    if (i.delay != 0) o["delay"] = i.delay;
    out.push_back(std::move(o));
  }
  return boost::json::serialize(out);
}

asio::awaitable<std::vector<Item>> Run(const Params& params, http::DialFunc dial, const Settings& settings) {
  auto selected = Select(params.names);
  // Sized once and not resized later: the coroutines hold references to its elements.
  std::vector<Item> items(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) items[i] = {std::string(selected[i]->id), "failed", {}, 0};
  if (selected.empty() || !dial) co_return items;

  // Rounds up: 9 checkers on 4 slots make 3 rounds, which at 8000 ms allows 4 * 8 * 3 = 96 s for
  // the run.
  auto rounds = static_cast<long>((selected.size() + kSlots - 1) / kSlots);
  auto run_deadline = net::Clock::now() + 4 * params.timeout * rounds;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(asio::make_strand(ex), RunOne(*selected[0], items[0], dial, settings,
                                                                   params.timeout, run_deadline),
                                     asio::deferred));
  // Deferred operations start nothing yet; the group below launches them together.
  std::vector<Op> ops;
  ops.reserve(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i)
    ops.push_back(asio::co_spawn(asio::make_strand(ex),
                                 RunOne(*selected[i], items[i], dial, settings, params.timeout, run_deadline),
                                 asio::deferred));
  // Has to wait for all: the coroutines refer to items, params and settings, which must outlive
  // them.
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return items;
}

}  // namespace vornik::servicecheck
