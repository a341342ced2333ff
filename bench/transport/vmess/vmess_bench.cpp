// Throughput of one stream through VMess (aes-128-gcm) to v2ray and back
// from a loopback echo server, against the same echo reached directly.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/transport/vmess/peers.h"

namespace vornik::outbound::test {
namespace {

using namespace asio::experimental::awaitable_operators;
// Large enough that one delayed ACK per round trip does not dominate.
constexpr std::size_t kBlock = 8 * 1024 * 1024;

asio::awaitable<void> DialInto(ProxyAdapterPtr adapter, Metadata md, ConnPtr* out) {
  auto r = co_await adapter->DialContext(md);
  if (r) *out = *r;
}

asio::awaitable<void> RoundTrip(Conn* conn, std::string* out, std::string* in) {
  co_await (asio::async_write(*conn, asio::buffer(*out), asio::use_awaitable) &&
            asio::async_read(*conn, asio::buffer(*in), asio::use_awaitable));
}

// Writes and reads back kBlock bytes per iteration on one connection, writing and reading at once.
void Pump(benchmark::State& state, const ProxyAdapterPtr& adapter, std::uint16_t echo) {
  asio::io_context io;
  ConnPtr conn;
  Metadata md = Dest("127.0.0.1", echo);
  asio::co_spawn(io, DialInto(adapter, md, &conn), asio::detached);
  io.run();
  io.restart();
  if (!conn) return state.SkipWithError("dial failed");
  std::string out(kBlock, 'x'), in(kBlock, '\0');
  for (auto _ : state) {
    asio::co_spawn(io, RoundTrip(conn.get(), &out, &in), asio::detached);
    io.run();
    io.restart();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  conn->Close();
}

void BM_VmessAes128Gcm(benchmark::State& state) {
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  auto v2ray = StartV2ray(R"("protocol": "vmess", "settings": {"clients": [{"id": ")" + std::string(kUUID) +
                          R"(", "alterId": 0}]}, "streamSettings": {"network": "tcp"})");
  if (!v2ray->error.empty()) return state.SkipWithError(v2ray->error.c_str());
  auto adapter = *ParseYaml("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(v2ray->port) +
                            ", uuid: " + kUUID + ", alterId: 0, cipher: aes-128-gcm}");
  Pump(state, adapter, echo);
}
BENCHMARK(BM_VmessAes128Gcm)->UseRealTime()->MinTime(2.0);

void BM_DirectForComparison(benchmark::State& state) {
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  auto adapter = *ParseYaml("{name: d, type: direct}");
  Pump(state, adapter, echo);
}
BENCHMARK(BM_DirectForComparison)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace vornik::outbound::test
