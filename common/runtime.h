// The kernel's executors: a few I/O threads that run every coroutine, and a
// separate pool for blocking work (files, system look-ups) so it never stalls I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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
  // System name look-ups get threads of their own: thousands of slow ones
  // (a large profile's health checks) must not hold up files and the
  // control channel's own work.
  asio::thread_pool& LookupPool() { return lookups_; }

  // Runs the I/O threads until Stop(); the calling thread becomes one of them.
  void Run();
  void Stop();
  // Handlers that threw since start: each lost its own operation only.
  std::uint64_t HandlerFailures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  Runtime();
  void RunThread();
  asio::io_context io_;
  asio::thread_pool blocking_;
  asio::thread_pool lookups_;
  std::atomic<std::uint64_t> failures_{0};
};

namespace runtime_detail {
// Blocking work can't be interrupted, so the caller's cancellation is not
// passed on. Passing it would also be unsafe: co_spawn forwards it to the
// other executor through a pointer that dies with the finished task.
inline auto Uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> RunBlocking(asio::thread_pool& pool, F f) {
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool, [&f]() -> asio::awaitable<void> { f(); co_return; }, Uncancellable());
  } else {
    // co_spawn needs a default-constructible result; results need not be.
    std::optional<R> out;
    co_await asio::co_spawn(
        pool, [&]() -> asio::awaitable<void> { out.emplace(f()); co_return; },
        Uncancellable());
    co_return std::move(*out);
  }
}
}  // namespace runtime_detail

namespace runtime_detail {
struct Forward {
  asio::cancellation_signal signal;
  bool done = false;  // read and written on the strand only
};

template <class T>
asio::awaitable<T> MarkDone(asio::awaitable<T> op, std::shared_ptr<Forward> fwd) {
  struct Mark {
    Forward* f;
    ~Mark() { f->done = true; }
  } mark{fwd.get()};
  co_return co_await std::move(op);
}
}  // namespace runtime_detail

// Awaits op on strand; the caller's cancellation reaches op there, and never
// once op has finished. (co_spawn alone forwards it to another executor
// through a pointer that dies with the finished task.)
template <class T>
asio::awaitable<T> RunOn(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> op) {
  auto fwd = std::make_shared<runtime_detail::Forward>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (asio::cancellation_slot parent = state.slot(); parent.is_connected())
    parent.assign([fwd, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [fwd, type] {
        if (!fwd->done) fwd->signal.emit(type);
      });
    });
  co_return co_await asio::co_spawn(strand, runtime_detail::MarkDone(std::move(op), fwd),
                                    asio::bind_cancellation_slot(fwd->signal.slot(), asio::use_awaitable));
}

// Runs f on the blocking pool and resumes the caller on its own executor.
// A plain function, so callers may pass a lambda prvalue inside co_await
// (GCC 12 destroys prvalue arguments of coroutine calls there twice).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> Blocking(F f) {
  return runtime_detail::RunBlocking(Runtime::Get().BlockingPool(), std::move(f));
}
// The same on the look-up pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> BlockingLookup(F f) {
  return runtime_detail::RunBlocking(Runtime::Get().LookupPool(), std::move(f));
}

}  // namespace vornik
