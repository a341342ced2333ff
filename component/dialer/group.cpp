/*
 * Runs dial coroutines on one strand and hands their results, in order of arrival, to the owner
 * waiting in Next. Spawn starts a task, Deliver queues its outcome and wakes the owner, and Close
 * stops what is left. There are no locks: the queue, the timer and the closed flag rely on being
 * touched from the strand alone.
 */
#include "component/dialer/group.h"

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::dialer::detail {

std::shared_ptr<TaskGroup> TaskGroup::Create(asio::any_io_executor strand) {
  return std::make_shared<TaskGroup>(std::move(strand));
}

TaskGroup::TaskGroup(asio::any_io_executor strand) : strand_(strand), wake_(strand) {}

void TaskGroup::Spawn(int tag, Task task) {
  tasks_.push_back(std::make_unique<Running>());
  // The record is heap-allocated so this reference and its cancellation slot stay valid when
  // tasks_ grows.
  Running& running = *tasks_.back();
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), &running, tag, task = std::move(task)]() -> asio::awaitable<void> {
        // Cancellation arrives as error values, never as exceptions.
        co_await asio::this_coro::throw_if_cancelled(false);
        DialResult result = co_await task();
        self->Deliver(running, tag, std::move(result));
      },
      asio::bind_cancellation_slot(running.signal.slot(), asio::detached));
}

void TaskGroup::Deliver(Running& task, int tag, DialResult result) {
  task.done = true;
  if (closed_) {
    // After Close nobody will collect the result, so an open connection is shut here.
    if (result.ok() && *result) (*result)->Close();
    return;
  }
  ready_.push_back(Item{tag, std::move(result)});
  wake_.cancel();
}

asio::awaitable<std::optional<TaskGroup::Item>> TaskGroup::Next(net::Deadline until) {
  for (;;) {
    // The queue comes first: a result that arrived before the deadline or cancellation was noticed
    // is still returned.
    if (!ready_.empty()) {
      Item item = std::move(ready_.front());
      ready_.pop_front();
      co_return item;
    }
    if (closed_ || co_await Cancelled()) co_return std::nullopt;
    if (until != net::kNoDeadline && net::Clock::now() >= until) co_return std::nullopt;
    wake_.expires_at(until);
    // Expiry and a wake-up from Deliver or Close both just end the wait; the loop then rechecks
    // the state to tell them apart.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void TaskGroup::Close() {
  if (closed_) return;
  // Set before signalling, so a task that ends because of the signal finds the group closed.
  closed_ = true;
  // Only running tasks are signalled: a finished one's handlers are gone.
  for (auto& task : tasks_)
    if (!task->done) task->signal.emit(asio::cancellation_type::terminal);
  for (auto& item : ready_)
    if (item.result.ok() && *item.result) (*item.result)->Close();
  ready_.clear();
  wake_.cancel();
}

asio::awaitable<bool> Cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Error Aborted() { return Error::FromCode(std::make_error_code(std::errc::operation_canceled), "dial canceled"); }

}  // namespace vornik::dialer::detail
