// What tracking costs a relay: the counting itself, and a read/write pair
// through a tracked stream next to the same pair on the bare stream.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/pipe.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::statistic {
namespace {

namespace asio = boost::asio;

void BM_CountRead(benchmark::State& state) {
  Manager m;
  auto t = NewUDPTracker(nullptr, ConnInfo{}, m, {}, nullptr, 0, 0, state.range(0) != 0);
  for (auto _ : state) t->CountRead(1500);
  benchmark::DoNotOptimize(t->DownloadTotal());
  t->Close();
}
BENCHMARK(BM_CountRead)->Arg(0)->Arg(1)->ArgName("push");

// One 1 KiB write on one end and its read on the other, per iteration.
void RoundTrips(benchmark::State& state, bool tracked) {
  asio::io_context io;
  Manager m;
  auto pipe = net::MakePipe(io.get_executor());
  net::StreamPtr writer = pipe.first, b = pipe.second;
  if (tracked) writer = NewTCPTracker(writer, ConnInfo{}, m, {}, nullptr, 0, 0, true);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char out[1024] = {}, in[1024];
        for (auto _ : state) {
          co_await writer->async_write_some(asio::buffer(out), asio::use_awaitable);
          std::size_t got = 0;
          while (got < sizeof out) got += co_await b->async_read_some(asio::buffer(in), asio::use_awaitable);
        }
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}

void BM_PipeBare(benchmark::State& state) { RoundTrips(state, false); }
void BM_PipeTracked(benchmark::State& state) { RoundTrips(state, true); }
BENCHMARK(BM_PipeBare);
BENCHMARK(BM_PipeTracked);

}  // namespace
}  // namespace vornik::statistic
