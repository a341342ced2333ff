// Running coroutines in tests and making connected stream pairs of every kind.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/stream.h"

namespace vornik::net::testing {

using namespace std::chrono_literals;
inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Runs f() on io until it finishes; a hang fails the test instead of the run.
template <class F>
void RunCo(asio::io_context& io, F&& f, std::chrono::milliseconds limit = 20s) {
  bool done = false;
  std::exception_ptr error;
  io.restart();
  asio::co_spawn(io, std::forward<F>(f)(), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "the test coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
}

template <class T>
asio::awaitable<T> Lift(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}
inline asio::awaitable<std::monostate> Lift(asio::awaitable<void> a) {
  co_await std::move(a);
  co_return std::monostate{};
}

// Runs both at once and waits for both; a void result becomes monostate.
template <class A, class B>
auto Both(asio::awaitable<A> x, asio::awaitable<B> y) -> asio::awaitable<
    std::pair<typename decltype(Lift(std::move(x)))::value_type, typename decltype(Lift(std::move(y)))::value_type>> {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, Lift(std::move(x)), asio::deferred),
                                                       asio::co_spawn(ex, Lift(std::move(y)), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  co_return std::pair{std::move(r1), std::move(r2)};
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d);
asio::awaitable<error_code> WriteAll(Stream& s, std::string_view data);
// Exactly n bytes, or fewer with the error that stopped the read.
asio::awaitable<std::tuple<error_code, std::string>> ReadN(Stream& s, std::size_t n);
// Until end of stream (ec is eof then) or another error.
asio::awaitable<std::tuple<error_code, std::string>> ReadAll(Stream& s);
// Bytes that differ from one position to the next, to catch reordering.
std::string Pattern(std::size_t n, unsigned seed);

struct StreamPair {
  StreamPtr a, b;
};

// A way to get two connected Streams; make returns an empty pair where the
// machine cannot provide it (no IPv6 loopback).
struct Transport {
  std::string name;
  std::function<StreamPair(asio::io_context&)> make;
};

std::vector<Transport> AllTransports();
StreamPair TcpPair(asio::io_context& io, const char* loopback);

}  // namespace vornik::net::testing
