// Upload throughput through Shadowsocks on loopback: our adapter and
// shadowsocks-libev's ss-local (driven through its SOCKS5 port), both to the
// same ss-server and on to a sink, with one and eight streams. Counters:
// client_cpu_s_per_GB is the CPU the client side spent per GiB sent (for
// ss-local: its own CPU plus the driving thread's plain socket writes);
// server_cpu_s_per_GB is ss-server's, the same server for both.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/shadowsocks.h"
#include "common/net/socket_stream.h"
#include "bench/support/processes.h"
#include "bench/support/sink.h"

// Measures upload speed and CPU cost over two client paths to the same ss-server. Run fetches the
// processes for a cipher from EnvFor, notes the CPU times, and starts one coroutine per stream on
// an io_context driven by the benchmark thread. Each coroutine opens its path, through the adapter
// or through ss-local, and hands the stream to the shared Upload. The sink runs on a thread of its
// own, so its work is left out of the client's CPU time.
extern char** environ;

namespace vornik {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Makes each co_await return its error code as a tuple element instead of throwing, hence the
// structured bindings below.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kTotal = 256u << 20;  // bytes per iteration, split over the streams
constexpr std::size_t kBlock = 64u << 10;
const char* const kPassword = "bench password";

using bench::Child;
using bench::Sink;
using bench::FreePort;
using bench::WaitListening;

// Covers the calling thread only and does not advance while it sleeps. Both readings must come
// from the thread that runs the io_context, as in Run.
double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Env {
  std::unique_ptr<Child> server, local;
  std::uint16_t server_port = 0, local_port = 0;
  bool ok = false;
};

// Created on first use, which also starts its thread, and kept until the program exits.
Sink& TheSink() {
  static Sink sink;
  return sink;
}

Env& EnvFor(const std::string& cipher) {
  static std::map<std::string, Env> envs;
  Env& e = envs[cipher];
  // Later calls for a cipher reuse its processes. A failed start is kept as well, with ok false,
  // so it is not tried again. References stay valid as further ciphers are added, since std::map
  // does not move its elements.
  if (e.server) return e;
  e.server_port = FreePort();
  e.server = std::make_unique<Child>(std::vector<std::string>{
      "ss-server", "-s", "127.0.0.1", "-p", std::to_string(e.server_port), "-k", kPassword, "-m", cipher});
  e.local_port = FreePort();
  e.local = std::make_unique<Child>(std::vector<std::string>{
      "ss-local", "-s", "127.0.0.1", "-p", std::to_string(e.server_port), "-b", "127.0.0.1", "-l",
      std::to_string(e.local_port), "-k", kPassword, "-m", cipher});
  // The pids are tested first, so a program that could not be spawned fails at once instead of
  // after the 5 s wait for its port.
  e.ok = e.server->pid() > 0 && e.local->pid() > 0 && WaitListening(e.server_port) && WaitListening(e.local_port);
  return e;
}

// Sends n bytes (after the sink's request) and waits for the sink's answer.
asio::awaitable<bool> Upload(net::Stream& s, std::size_t n) {
  // Shared by all streams, which is fine because it is only read; being static, it also outlives
  // every suspended write.
  static const std::vector<char> block(kBlock, 'x');
  auto head = bench::MakeSinkRequest(true, n);
  auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), kTok);
  if (hec) co_return false;
  for (std::size_t sent = 0; sent < n;) {
    std::size_t take = std::min(kBlock, n - sent);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(block.data(), take), kTok);
    if (ec) co_return false;
    sent += w;
  }
  char ack = 0;
  // The sink answers only after reading all n bytes, so the time covers delivery along the whole
  // path and not just filling local socket buffers.
  auto [rec, r] = co_await asio::async_read(s, asio::buffer(&ack, 1), kTok);
  co_return !rec && ack == 'k';
}

asio::awaitable<void> ThroughAdapter(ProxyAdapterPtr adapter, std::uint16_t sink, std::size_t n, bool& ok) {
  Metadata md;
  md.NetWork = NetWork::TCP;
  md.DstIP = *IpAddr::Parse("127.0.0.1");
  md.DstPort = sink;
  auto conn = co_await adapter->DialContext(md);
  // ok is shared by all streams and only ever set to false, so one stream's success can't hide
  // another's failure. It must outlive the coroutine.
  if (!conn || !co_await Upload(**conn, n)) ok = false;
  if (conn) (*conn)->Close();
}

asio::awaitable<void> ThroughSsLocal(std::uint16_t local, std::uint16_t sink, std::size_t n, bool& ok) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), local), kTok);
  if (cec) {
    ok = false;
    co_return;
  }
  // SOCKS5: no authentication, CONNECT 127.0.0.1:sink.
  std::array<std::uint8_t, 3> hello{5, 1, 0};
  // The port goes out high byte first: 8080 (0x1F90) is sent as 0x1F, 0x90.
  std::array<std::uint8_t, 10> request{5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(sink >> 8), std::uint8_t(sink)};
  std::array<std::uint8_t, 12> answer;
  co_await asio::async_write(s, asio::buffer(hello), kTok);
  auto [e1, n1] = co_await asio::async_read(s, asio::buffer(answer.data(), 2), kTok);
  co_await asio::async_write(s, asio::buffer(request), kTok);
  // Overwrites the two-byte greeting answer, so answer[1] below is the CONNECT reply code, where 0
  // means success. Ten bytes is the length of a reply with an IPv4 address; leftover bytes would
  // be taken for the sink's answer.
  auto [e2, n2] = co_await asio::async_read(s, asio::buffer(answer.data(), 10), kTok);
  if (e1 || e2 || answer[1] != 0) {
    ok = false;
    co_return;
  }
  net::SocketStream stream(std::move(s));
  if (!co_await Upload(stream, n)) ok = false;
  stream.Close();
}

void Run(benchmark::State& state, const char* cipher, bool ss_local) {
  Env& env = EnvFor(cipher);
  if (!env.ok) {
    state.SkipWithError("ss-server or ss-local did not start (Debian package shadowsocks-libev)");
    return;
  }
  const int streams = static_cast<int>(state.range(0));
  // The total is fixed, so more streams mean less for each: eight streams send 32 MiB apiece.
  const std::size_t per_stream = kTotal / static_cast<std::size_t>(streams);
  outbound::ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = env.server_port;
  o.Cipher = cipher;
  o.Password = kPassword;
  auto adapter = outbound::NewShadowSocks(o);
  if (!adapter) {
    state.SkipWithError(adapter.error().Message().c_str());
    return;
  }
  // Taken after the processes are up and the adapter is built, so startup is not counted.
  // ss-local's own time is added because it does the encryption on that path.
  double client0 = ThreadCpuSeconds() + (ss_local ? env.local->CpuSeconds() : 0);
  double server0 = env.server->CpuSeconds();
  asio::io_context io;
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < streams; ++i) {
      if (ss_local) {
        asio::co_spawn(io, ThroughSsLocal(env.local_port, TheSink().port(), per_stream, ok), asio::detached);
      } else {
        asio::co_spawn(io, ThroughAdapter(*adapter, TheSink().port(), per_stream, ok), asio::detached);
      }
    }
    // Returns once all streams of this iteration have finished. Without the restart the context
    // would stay stopped and the next run would return at once.
    io.run();
    io.restart();
  }
  if (!ok) state.SkipWithError("a transfer failed");
  // One iteration sends 256 MiB, or 0.25 GiB, so four iterations make the divisor 1.
  double gib = double(state.iterations()) * double(per_stream) * streams / double(1u << 30);
  double client = ThreadCpuSeconds() + (ss_local ? env.local->CpuSeconds() : 0) - client0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * std::int64_t(per_stream) * streams);
  state.counters["client_cpu_s_per_GB"] = client / gib;
  state.counters["server_cpu_s_per_GB"] = (env.server->CpuSeconds() - server0) / gib;
}

void BM_Adapter(benchmark::State& state, const char* cipher) { Run(state, cipher, false); }
void BM_SsLocal(benchmark::State& state, const char* cipher) { Run(state, cipher, true); }

// The argument is the number of streams. Real time is used because much of the work happens in
// other processes and in the sink's thread, which this thread's CPU time does not show.
BENCHMARK_CAPTURE(BM_Adapter, aes_128_gcm, "aes-128-gcm")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SsLocal, aes_128_gcm, "aes-128-gcm")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adapter, chacha20_ietf_poly1305, "chacha20-ietf-poly1305")
    ->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SsLocal, chacha20_ietf_poly1305, "chacha20-ietf-poly1305")
    ->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornik
