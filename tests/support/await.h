// Runs a coroutine to completion on a private io_context, for unit tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vornik::test {

template <class T>
T Await(boost::asio::awaitable<T> a) {
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
  ctx.run();
  return f.get();
}

}  // namespace vornik::test
