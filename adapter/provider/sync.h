// Waiting between coroutines that may run on different threads: a one-shot
// latch, a lock held across suspension points, running tasks side by side,
// and an operation bounded in time.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"

namespace vornik::provider {

namespace sync_detail {
// A suspended coroutine and the executor it resumes on.
struct Waiter {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void()> handler;
  template <class Handler>
  static Waiter Of(Handler&& h) {
    auto ex = boost::asio::get_associated_executor(h);
    return {std::move(ex), boost::asio::any_completion_handler<void()>(std::forward<Handler>(h))};
  }
};
// Always posted: the waiter resumes on its own executor, never inside the
// caller that released it.
inline void Resume(Waiter w) {
  boost::asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
}
}  // namespace sync_detail

// Opens once; every waiter, earlier or later, goes on.
class Latch {
 public:
  void Set() {
    std::vector<sync_detail::Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      set_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) sync_detail::Resume(std::move(w));
  }
  boost::asio::awaitable<void> Wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (set_) {
            lock.unlock();
            sync_detail::Resume(sync_detail::Waiter::Of(std::move(handler)));
            return;
          }
          waiters_.push_back(sync_detail::Waiter::Of(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  bool set_ = false;
  std::vector<sync_detail::Waiter> waiters_;
};

// A mutual-exclusion lock for coroutines, handed over in arrival order.
class CoMutex {
 public:
  boost::asio::awaitable<void> Lock() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            sync_detail::Resume(sync_detail::Waiter::Of(std::move(handler)));
            return;
          }
          waiters_.push_back(sync_detail::Waiter::Of(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }
  void Unlock() {
    std::unique_lock lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    sync_detail::Resume(std::move(next));
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<sync_detail::Waiter> waiters_;
};

// Runs the tasks concurrently on the caller's executor and waits for all of
// them. Cancelling the caller cancels every task. Each task gets a strand of
// its own: the awaitable operators inside it (races against timers) are not
// safe on an executor run by several threads.
inline boost::asio::awaitable<void> RunAll(std::vector<boost::asio::awaitable<void>> tasks) {
  namespace asio = boost::asio;
  if (tasks.empty()) co_return;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Spawned on the caller's own executor, which then forwards cancellation
  // in place; RunOn takes each task to its strand.
  using Op = decltype(asio::co_spawn(ex, RunOn(asio::make_strand(ex), std::move(tasks.front())), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, RunOn(asio::make_strand(ex), std::move(t)), asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// The operation's result, or nullopt when limit passed first (the operation
// is then cancelled and waited for). Runs on a strand of its own, as RunAll.
template <class T, class Rep, class Period>
boost::asio::awaitable<std::optional<T>> Within(boost::asio::awaitable<T> op,
                                                std::chrono::duration<Rep, Period> limit) {
  namespace asio = boost::asio;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_return co_await RunOn(
      asio::make_strand(ex),
      [](asio::awaitable<T> op, std::chrono::duration<Rep, Period> limit) -> asio::awaitable<std::optional<T>> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        co_return std::nullopt;
      }(std::move(op), limit));
}

}  // namespace vornik::provider
