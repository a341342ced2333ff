// Relay throughput through the tunnel (DIRECT between loopback sockets, so
// the kernel-side path) beside raw loopback, for 1 and 8 streams; and the
// cost of routing one connection through a long rule list.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/net/socket_stream.h"
#include "common/runtime.h"
#include "log/log.h"
#include "rules/rules.h"
#include "tests/support/await.h"
#include "tunnel/tunnel.h"

namespace {

using namespace vornik;
namespace asio = boost::asio;
using asio::ip::tcp;
// Makes each await return its error code as a value instead of throwing, so the loops below end
// with a plain co_return.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// 256 MiB per stream. It is a whole multiple of the 256 KiB buffer in Blast (1024 writes), so the
// bytes sent equal the bytes reported.
constexpr std::size_t kPerStream = 256u << 20;

asio::any_io_executor Ex() { return Runtime::Get().Executor(); }

// Every benchmark calls this first, but the body runs once per process. The runtime thread is
// detached and serves all later benchmarks, so settings made here persist until one of them
// changes them.
void StartRuntime() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::SetLevel(log::Level::Silent);
    std::thread([] { Runtime::Get().Run(); }).detach();
    auto& t = tunnel::Default();
    tunnel::Proxies p;
    p["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
    t.UpdateProxies(p, {});
    t.SetMode(tunnel::TunnelMode::Direct);
    t.SetStatus(tunnel::TunnelStatus::Running);
  });
}

// Reads and drops everything.
struct Sink {
  // Port 0 lets the kernel pick a free port; Port() reads back the one it chose.
  tcp::acceptor acceptor{Ex(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Sink() {
    asio::co_spawn(Ex(), [this]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTok);
        if (ec) co_return;
        // Each connection gets its own coroutine, which owns the socket. When the sender
        // half-closes, the read reports end of file, the coroutine returns and the socket closes,
        // which is the signal Blast waits for.
        asio::co_spawn(Ex(), [s = std::move(s)]() mutable -> asio::awaitable<void> {
          std::vector<char> buf(256 << 10);
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
            if (ec) co_return;
          }
        }, asio::detached);
      }
    }, asio::detached);
  }
  std::uint16_t Port() { return acceptor.local_endpoint().port(); }
};

// Hands every connection to the tunnel with the sink as destination.
struct Inbound {
  tcp::acceptor acceptor{Ex(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  explicit Inbound(std::uint16_t dst) {
    asio::co_spawn(Ex(), [this, dst]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTok);
        if (ec) co_return;
        Metadata md;
        md.Type = InboundType::SOCKS5;
        md.DstIP = *IpAddr::Parse("127.0.0.1");
        md.DstPort = dst;
        md.SrcIP = md.DstIP;
        // The peer's port has to be read here, before the socket is moved into the stream below.
        md.SrcPort = s.remote_endpoint().port();
        asio::co_spawn(Ex(), tunnel::Default().HandleTCPConn(std::make_shared<net::SocketStream>(std::move(s)), md),
                       asio::detached);
      }
    }, asio::detached);
  }
  std::uint16_t Port() { return acceptor.local_endpoint().port(); }
};

// Uses one blocking thread and io_context per stream, apart from the shared runtime, and returns
// only when every stream has seen the far end close. An iteration therefore covers delivery, not
// just handing bytes to the kernel.
void Blast(std::uint16_t port, int streams) {
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([port] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      std::vector<char> buf(256 << 10, 'x');
      for (std::size_t sent = 0; sent < kPerStream; sent += buf.size()) asio::write(s, asio::buffer(buf));
      // Closes the sending half only: the receiver sees end of file while this side can still wait
      // for the close coming back.
      s.shutdown(tcp::socket::shutdown_send);
      char c;
      boost::system::error_code ec;
      s.read_some(asio::buffer(&c, 1), ec);  // the far end closing: everything arrived
    });
  }
  for (auto& t : threads) t.join();
}

void BM_RawLoopback(benchmark::State& state) {
  StartRuntime();
  Sink sink;
  for (auto _ : state) Blast(sink.Port(), static_cast<int>(state.range(0)));
  // Arg(8) counts 8 x 256 MiB = 2 GiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerStream * state.range(0)));
}
// Wall time is what counts, since the transfer runs on other threads while this one waits in join.
BENCHMARK(BM_RawLoopback)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelRelay(benchmark::State& state) {
  StartRuntime();
  Sink sink;
  // The path is Blast, Inbound, tunnel, Sink. Each byte is counted once, although it crosses
  // loopback twice, so the rate compares directly with the raw run.
  Inbound in(sink.Port());
  for (auto _ : state) Blast(in.Port(), static_cast<int>(state.range(0)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerStream * state.range(0)));
}
BENCHMARK(BM_TunnelRelay)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One connection's routing decision against n domain rules ending in MATCH.
void BM_RouteDecision(benchmark::State& state) {
  StartRuntime();
  auto& t = tunnel::Default();
  std::vector<RulePtr> rules;
  for (int i = 0; i < state.range(0); ++i)
    rules.push_back(*ParseRule("DOMAIN-SUFFIX", "site" + std::to_string(i) + ".example", "DIRECT"));
  // No siteN.example suffix fits the host looked up below, so the decision falls to this last
  // rule.
  rules.push_back(*ParseRule("MATCH", "", "DIRECT"));
  t.UpdateRules(rules, nullptr);
  t.SetMode(tunnel::TunnelMode::Rule);
  Metadata md;
  md.Host = "www.not-listed.example";
  md.DstPort = 443;
  for (auto _ : state) {
    // Each iteration starts from an unresolved copy, so nothing written during one decision can
    // shorten the next.
    Metadata copy = md;
    auto d = test::Await(t.ResolveMetadata(copy));
    benchmark::DoNotOptimize(d);
  }
  // Restores the mode set in StartRuntime, which will not run its body again for a later relay
  // benchmark.
  t.SetMode(tunnel::TunnelMode::Direct);
}
BENCHMARK(BM_RouteDecision)->Arg(10)->Arg(1000);

}  // namespace
