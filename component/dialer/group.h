// Concurrent dial tasks joined through a result queue. Everything runs on
// one strand: the owner spawns, waits for results and finally closes the
// group, which cancels the tasks still running and closes every connection
// that arrives after that.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "common/net/stream.h"

namespace vornik::dialer::detail {

namespace asio = boost::asio;
using DialResult = Result<net::StreamPtr>;

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  using Task = std::function<asio::awaitable<DialResult>()>;
  struct Item {
    int tag;
    DialResult result;
  };

  // strand must be the owner's own executor.
  static std::shared_ptr<TaskGroup> Create(asio::any_io_executor strand);

  void Spawn(int tag, Task task);
  // The next result, or nullopt once `until` has passed or the owner was
  // cancelled.
  asio::awaitable<std::optional<Item>> Next(net::Deadline until = net::kNoDeadline);
  void Close();

  explicit TaskGroup(asio::any_io_executor strand);

 private:
  struct Running {
    asio::cancellation_signal signal;
    bool done = false;
  };
  void Deliver(Running& task, int tag, DialResult result);

  asio::any_io_executor strand_;
  asio::steady_timer wake_;
  std::deque<Item> ready_;
  // The signals outlive their tasks: each task holds the group.
  std::vector<std::unique_ptr<Running>> tasks_;
  bool closed_ = false;
};

// True when the calling coroutine has been asked to stop.
asio::awaitable<bool> Cancelled();

// The failure a cancelled dial reports.
Error Aborted();

}  // namespace vornik::dialer::detail
