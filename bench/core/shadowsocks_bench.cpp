// Shadowsocks through `core` as the user runs it: core started as its own
// process with a profile (mixed port -> rule -> Shadowsocks proxy), beside
// shadowsocks-libev's ss-local, both to the same ss-server and on to the
// same loopback sink, plus the raw loopback figure. Every stream is a SOCKS5
// CONNECT from this process.
//   Up/<cipher>/<client>/<streams>    the client sends, the sink counts
//   Down/<cipher>/<client>/<streams>  the sink sends, the client counts
// Counters: client_cpu_s_per_GiB is the user+system CPU of the client
// process (core or ss-local, from /proc/<pid>/stat) per GiB carried;
// server_cpu_s_per_GiB is ss-server's; bench_cpu_s_per_GiB this process's
// (driving streams and sink). A markdown table of the medians over
// --benchmark_repetitions follows the run. BENCH_CORE_BINARY names another
// core program to measure instead of the one built beside this benchmark.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/json.h"
#include "bench/support/processes.h"
#include "bench/support/sink.h"

// Compares the throughput and CPU cost of core and ss-local, both feeding the same ss-server, with
// direct loopback connections as the reference. main registers a benchmark per direction, client
// and cipher; the first one to run builds the shared Setting, which starts the servers, sinks and
// core and lives until the program exits. Run drives its Stream coroutines on an io_context of its
// own, takes CPU readings before and after, and appends a Figures entry to results. PrintTable
// reads results, so it has to follow the benchmarks. A start-up failure is kept as text in Setting
// and makes each run skip itself.
extern char** environ;

namespace vornik {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Operations return their error code as the first tuple element instead of throwing. Streams are
// spawned detached, which discards an escaping exception, so a thrown error would leave ok true.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kTotal = 128u << 20;  // bytes per iteration, split over the streams
constexpr std::size_t kBlock = 64u << 10;
constexpr char kPassword[] = "bench password";
const char* const kCiphers[] = {"aes-128-gcm", "chacha20-ietf-poly1305"};

// ---- processes -----------------------------------------------------------------------------

using bench::Child;
using bench::Sink;
using bench::FreePort;
using bench::WaitListening;

// This process: the driving streams and the sink.
double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Whole seconds and microseconds are summed apart: 2 s + 1 s and 300,000 us + 900,000 us give
  // 4.2.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// core with this process as its UI: listens, starts core with the port,
// and speaks the control channel one JSON line at a time.
class Core {
 public:
  // The listener has to exist before the child starts, because core receives the port as its
  // argument and connects back to it.
  Core() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // sin_port was left 0, so bind let the kernel choose a port; getsockname reads that choice
    // back into sa.
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    ::listen(listen_, 1);
    // Another build of core can be measured in the same setting.
    const char* binary = std::getenv("BENCH_CORE_BINARY");
    // An empty BENCH_CORE_BINARY counts as unset.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{binary && *binary ? binary : CORE_BINARY, std::to_string(ntohs(sa.sin_port))});
    // Waits at most 10 s for core to connect. On a timeout conn_ stays -1, each Call returns
    // nullopt, and Setting turns that into its failure text.
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // The child is released while its channel is still open. conn_ is -1 if core did not connect,
  // hence the check.
  ~Core() {
    child_.reset();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  const Child& process() const { return *child_; }

  // The reply's "data", or nullopt when none came.
  std::optional<json::value> Call(const std::string& method, json::value data) {
    if (conn_ < 0) return std::nullopt;
    std::string id = std::to_string(++next_id_);
    json::object req{{"id", id}, {"method", method}, {"data", std::move(data)}};
    std::string line = json::Write(req) + "\n";
    // A partly sent line counts as a failure, since the rest is not sent afterwards.
    if (::send(conn_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
    // One deadline covers the whole call, so unrelated lines arriving meanwhile do not extend the
    // wait.
    auto deadline = Clock::now() + std::chrono::seconds(15);
    for (;;) {
      // Complete lines already in buffer_ are used up before polling, because poll reports just
      // what is still in the socket. An unfinished line stays for the next recv.
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        // Parsing comes before the erase because the view points into buffer_.
        auto v = json::Parse(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!v || !v->is_object()) continue;
        const auto& o = v->get_object();
        // Lines with another id, such as a late reply to a call that timed out, are dropped and
        // the search goes on.
        if (o.contains("id") && o.at("id") == json::value(id) && o.contains("data")) return o.at("data");
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{conn_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int listen_ = -1, conn_ = -1;
  std::unique_ptr<Child> child_;
  std::string buffer_;
  int next_id_ = 0;
};

// ---- the setting ---------------------------------------------------------------------------

struct PerCipher {
  // server is the ss-server for one cipher and local the ss-local forwarding to it. core's proxy
  // for the cipher uses the same server_port, so both clients face the same peer.
  std::unique_ptr<Child> server, local;
  std::uint16_t server_port = 0, local_port = 0;
  std::unique_ptr<Sink> sink;  // core routes to this cipher's proxy by the sink's port
};

// What the runs share. If the constructor gives up early, later members stay empty, so failure
// must be checked before core is used.
struct Setting {
  std::map<std::string, PerCipher> ciphers;
  // Declared after ciphers and therefore destroyed first, while the servers it forwards to still
  // exist.
  std::unique_ptr<Core> core;
  std::uint16_t mixed = 0;
  std::string failure;  // why the benchmarks can not run

  Setting() {
    json::array proxies, rules;
    for (const char* cipher : kCiphers) {
      PerCipher& c = ciphers[cipher];
      c.server_port = FreePort();
      c.server = std::make_unique<Child>(std::vector<std::string>{
          "ss-server", "-s", "127.0.0.1", "-p", std::to_string(c.server_port), "-k", kPassword, "-m", cipher});
      c.local_port = FreePort();
      c.local = std::make_unique<Child>(std::vector<std::string>{
          "ss-local", "-s", "127.0.0.1", "-p", std::to_string(c.server_port), "-b", "127.0.0.1", "-l",
          std::to_string(c.local_port), "-k", kPassword, "-m", cipher});
      c.sink = std::make_unique<Sink>();
      if (!WaitListening(c.server_port) || !WaitListening(c.local_port)) {
        failure = "ss-server or ss-local did not start (Debian package shadowsocks-libev)";
        return;
      }
      proxies.push_back(json::object{{"name", cipher},
                                     {"type", "ss"},
                                     {"server", "127.0.0.1"},
                                     {"port", c.server_port},
                                     {"cipher", cipher},
                                     {"password", kPassword}});
      // The cipher doubles as the proxy's name, so it is the rule's target: a sink on port 40001
      // gives "DST-PORT,40001,aes-128-gcm".
      rules.push_back(json::string("DST-PORT," + std::to_string(c.sink->port()) + "," + cipher));
    }
    // Anything not bound for a sink is refused, so a misdirected stream fails instead of being
    // measured on a wrong path.
    rules.push_back("MATCH,REJECT");
    mixed = FreePort();
    core = std::make_unique<Core>();
    auto home = std::filesystem::temp_directory_path() / ("bench-core-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    json::object init{{"home-dir", home.string()}, {"version", 1}};
    json::object config{{"mixed-port", mixed}, {"log-level", "warning"}, {"proxies", proxies}, {"rules", rules}};
    json::object params{{"config", config}};
    // The parameters travel as a string holding JSON, so they are serialized here and once more as
    // part of the request line.
    auto a = core->Call("initTollan", json::string(json::Write(init)));
    auto b = core->Call("setupConfig", json::string(json::Write(params)));
    auto c = core->Call("startListener", nullptr);
    if (!a || !b || !c || *b != json::value("") || !WaitListening(mixed)) {
      failure = "core did not load the profile: " + (b ? json::Write(*b) : std::string("no answer"));
    }
  }
  // Rebuilds the constructor's path, so the two expressions must change together. After an early
  // return there may be no directory, which remove_all accepts.
  ~Setting() { std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("bench-core-" + std::to_string(getpid()))); }
};

// Built on the first call, which Run makes before its timing starts.
Setting& TheSetting() {
  static Setting s;
  return s;
}

// ---- the streams ---------------------------------------------------------------------------

enum class Client { Core, SsLocal, Raw };
// These strings are also the keys in results that PrintTable looks up, so both places must agree.
const char* Name(Client c) { return c == Client::Core ? "core" : c == Client::SsLocal ? "ss-local" : "raw"; }

asio::awaitable<bool> Socks5Connect(tcp::socket& s, std::uint16_t port) {
  std::array<std::uint8_t, 3> hello{5, 1, 0};
  // The port goes in network byte order: 8080 is 0x1F90 and becomes 31, 144.
  std::array<std::uint8_t, 10> request{5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port)};
  std::array<std::uint8_t, 10> answer{};
  auto [e1, n1] = co_await asio::async_write(s, asio::buffer(hello), kTok);
  auto [e2, n2] = co_await asio::async_read(s, asio::buffer(answer.data(), 2), kTok);
  auto [e3, n3] = co_await asio::async_write(s, asio::buffer(request), kTok);
  auto [e4, n4] = co_await asio::async_read(s, asio::buffer(answer), kTok);
  // The second read overwrote the greeting's answer, so answer[1] is the CONNECT reply code, where
  // 0 means success.
  co_return !e1 && !e2 && !e3 && !e4 && answer[1] == 0;
}

// Streams share ok and just ever clear it, so one failure marks the whole run. No lock is needed
// because a single thread runs them, and the flag must outlive them.
asio::awaitable<void> Stream(std::uint16_t via, bool socks, std::uint16_t sink, bool up, std::size_t n, bool& ok) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), via), kTok);
  if (cec || (socks && !co_await Socks5Connect(s, sink))) {
    ok = false;
    co_return;
  }
  auto head = bench::MakeSinkRequest(up, n);
  auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), kTok);
  if (hec) {
    ok = false;
    co_return;
  }
  // Shared by the sending streams, which read it without changing it.
  static std::vector<char> block(kBlock, 'x');
  if (up) {
    for (std::size_t sent = 0; sent < n;) {
      // The last write may be shorter: with 3 streams each sends 44,739,242 bytes, 682 full blocks
      // and then 43,690 bytes.
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(block.data(), std::min(kBlock, n - sent)), kTok);
      if (ec) {
        ok = false;
        co_return;
      }
      sent += w;
    }
    // Waiting for the sink's byte keeps data still sitting in socket buffers from counting as
    // delivered.
    char ack = 0;
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(&ack, 1), kTok);
    if (rec || ack != 'k') ok = false;
  } else {
    std::vector<char> buf(kBlock);
    for (std::size_t got = 0; got < n;) {
      // A connection closed early shows up as an error here, so a short download fails the run.
      auto [ec, r] = co_await s.async_read_some(asio::buffer(buf), kTok);
      if (ec) {
        ok = false;
        co_return;
      }
      got += r;
    }
  }
}

struct Figures {
  // A client_cpu of -1 means there was no client process to measure; the table then shows a dash.
  double mib_s = 0, client_cpu = -1;
};
// row -> client -> one entry per repetition
std::map<std::string, std::map<std::string, std::vector<Figures>>> results;

void Run(benchmark::State& state, bool up, const std::string& cipher, Client client) {
  Setting& setting = TheSetting();
  if (!setting.failure.empty()) {
    state.SkipWithError(setting.failure.c_str());
    return;
  }
  PerCipher& c = setting.ciphers[cipher];
  const int streams = static_cast<int>(state.range(0));
  const std::size_t per_stream = kTotal / static_cast<std::size_t>(streams);
  const Child* measured = client == Client::Core ? &setting.core->process()
                          : client == Client::SsLocal ? c.local.get() : nullptr;
  // Raw streams connect straight to the sink and skip the SOCKS5 exchange.
  std::uint16_t via = client == Client::Core ? setting.mixed : client == Client::SsLocal ? c.local_port : c.sink->port();
  // The CPU readings are running totals, so the cost of a run is the difference between two of
  // them.
  double cpu0 = measured ? measured->CpuSeconds() : 0;
  double self0 = SelfCpuSeconds();
  double server0 = c.server->CpuSeconds();
  asio::io_context io;
  bool ok = true;
  auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < streams; ++i)
      asio::co_spawn(io, Stream(via, client != Client::Raw, c.sink->port(), up, per_stream, ok), asio::detached);
    io.run();
    // run() returns once the streams have finished and leaves the context stopped; without restart
    // the next iteration's run() would return at once.
    io.restart();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) {
    state.SkipWithError("a transfer failed");
    return;
  }
  // Uses per_stream rather than kTotal because the division rounds down: 3 streams carry
  // 134,217,726 bytes, two fewer than kTotal.
  double bytes = double(state.iterations()) * double(per_stream) * streams;
  double gib = bytes / double(1u << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  Figures f;
  f.mib_s = bytes / double(1u << 20) / seconds;
  if (measured) {
    // Ten iterations of 128 MiB are 1.25 GiB, so 0.5 s of CPU time gives 0.4 s per GiB.
    f.client_cpu = (measured->CpuSeconds() - cpu0) / gib;
    state.counters["client_cpu_s_per_GiB"] = f.client_cpu;
  }
  if (client != Client::Raw) state.counters["server_cpu_s_per_GiB"] = (c.server->CpuSeconds() - server0) / gib;
  state.counters["bench_cpu_s_per_GiB"] = (SelfCpuSeconds() - self0) / gib;
  std::string row = std::string(up ? "up" : "down") + ", " + (client == Client::Raw ? "–" : cipher) + ", " +
                    std::to_string(streams) + (streams == 1 ? " stream" : " streams");
  results[row][Name(client)].push_back(f);
}

void Register() {
  for (bool up : {true, false}) {
    for (Client client : {Client::Raw, Client::Core, Client::SsLocal}) {
      for (const char* cipher : kCiphers) {
        // Raw loopback involves no cipher, so it is registered once per direction.
        if (client == Client::Raw && cipher != kCiphers[0]) continue;
        std::string name = std::string(up ? "Up/" : "Down/") + (client == Client::Raw ? "-" : cipher) + "/" + Name(client);
        // Captures by copy, since the loop variables are gone when the benchmark runs. Real time
        // is used because much of the work happens in other processes, which this one's CPU time
        // would miss.
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { Run(s, up, cipher, client); })
            ->Arg(1)
            ->Arg(8)
            ->MinTime(2.0)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
}

void PrintTable() {
  std::printf("\n| direction, cipher, streams | core MiB/s | ss-local MiB/s | raw MiB/s | core CPU s/GiB | "
              "ss-local CPU s/GiB |\n|---|---|---|---|---|---|\n");
  // The median of the repetitions.
  auto cell = [](const std::map<std::string, std::vector<Figures>>& m, const char* who, bool cpu) {
    auto it = m.find(who);
    if (it == m.end() || it->second.empty() || (cpu && it->second[0].client_cpu < 0)) return std::string("–");
    std::vector<double> v;
    for (const auto& f : it->second) v.push_back(cpu ? f.client_cpu : f.mib_s);
    std::sort(v.begin(), v.end());
    // An odd count takes the middle value, 1000 from {900, 1000, 1200}; an even count averages the
    // middle two, 1050 from {900, 1000, 1100, 1200}.
    double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char buf[32];
    std::snprintf(buf, sizeof buf, cpu ? "%.2f" : "%.0f", median);
    return std::string(buf);
  };
  // The map orders rows by their text, so "down" rows come before "up". Raw figures have rows of
  // their own, with dashes in the other columns.
  for (const auto& [row, m] : results) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", row.c_str(), cell(m, "core", false).c_str(),
                cell(m, "ss-local", false).c_str(), cell(m, "raw", false).c_str(), cell(m, "core", true).c_str(),
                cell(m, "ss-local", true).c_str());
  }
}

}  // namespace
}  // namespace vornik

int main(int argc, char** argv) {
  // Makes a write to a closed connection return an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  vornik::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vornik::PrintTable();
  return 0;
}
