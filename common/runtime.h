// The kernel's executors: a few I/O threads that run every coroutine, and a
// separate pool for blocking work (files, system look-ups) so it never stalls I/O.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik {

namespace asio = boost::asio;

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& Get();

  asio::io_context& Io() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  asio::thread_pool& BlockingPool() { return blocking_; }

  // Runs the I/O threads until Stop(); the calling thread becomes one of them.
  void Run();
  void Stop();

 private:
  Runtime();
  asio::io_context io_;
  asio::thread_pool blocking_;
};

namespace runtime_detail {
// Blocking work can't be interrupted, so the caller's cancellation is not
// passed on. Passing it would also be unsafe: co_spawn forwards it to the
// other executor through a pointer that dies with the finished task.
inline auto Uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> RunBlocking(F f) {
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        Runtime::Get().BlockingPool(), [&f]() -> asio::awaitable<void> { f(); co_return; }, Uncancellable());
  } else {
    // co_spawn needs a default-constructible result; results need not be.
    std::optional<R> out;
    co_await asio::co_spawn(
        Runtime::Get().BlockingPool(), [&]() -> asio::awaitable<void> { out.emplace(f()); co_return; },
        Uncancellable());
    co_return std::move(*out);
  }
}
}  // namespace runtime_detail

// Runs f on the blocking pool and resumes the caller on its own executor.
// A plain function, so callers may pass a lambda prvalue inside co_await
// (GCC 12 destroys prvalue arguments of coroutine calls there twice).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> Blocking(F f) {
  return runtime_detail::RunBlocking(std::move(f));
}

}  // namespace vornik
