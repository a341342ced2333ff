// iperf3 through the TUN device as a user's programs go: core runs with a
// TUN profile (auto-route) in a network namespace of this process's own;
// iperf3's server runs in a second namespace behind a veth pair. Each
// figure is beside the same iperf3 over the bare veth pair in the same run.
//   Iperf/<path>/<streams>   path 0 = through the TUN, 1 = bare veth
// Counters: MiB_per_s (receiver side), core_cpu_s_per_GiB (core's user +
// system CPU per GiB carried, 0 for the bare path).
// BENCH_TUN_GSO=0 turns the device's segmentation offload off (default on).
//   UdpFlows/1000            core's resident memory growth with 1,000 live
//                            UDP flows through the device (rss_KiB_per_flow)
// Needs root, iperf3 and python3. Run as root: build/bench/listener/tun/bench_tun
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/support/processes.h"
#include "common/json.h"

namespace vornik::bench {
namespace {

using Clock = std::chrono::steady_clock;
// kVethAddr lies in the /24 configured on qa, so the kernel has a connected route to it. kPeerAddr
// sits on the peer's loopback and is reached through a default route. Iperf picks its path by
// choosing between the two.
const std::string kPeerAddr = "203.0.113.10", kVethAddr = "10.77.0.2";

// Returns what the command wrote to stdout. The exit status is dropped and a failed popen gives an
// empty string, so callers must judge success from the text.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// core with the control channel: enough to load a profile and listen.
class Core {
 public:
  // Binds to port 0 so the kernel picks a free port, then reads it back with getsockname.
  // Listening begins before the child starts, so core can connect as soon as it runs.
  Core() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    ::listen(listen_, 1);
    child_ = std::make_unique<Child>(std::vector<std::string>{CORE_BINARY, std::to_string(ntohs(sa.sin_port))});
    pollfd p{listen_, POLLIN, 0};
    // If core does not connect within 10 seconds, conn_ stays -1 and every later Call returns
    // nullopt at once.
    if (::poll(&p, 1, 10000) == 1) conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Core() {
    child_.reset();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  const Child& process() const { return *child_; }
  long RssKiB() const {
    std::ifstream f("/proc/" + std::to_string(child_->pid()) + "/status");
    // A line such as "VmRSS:   20480 kB" yields 20480: stol skips the leading blanks and stops at
    // the unit. The result is 0 when the status file can't be read or has no such line.
    for (std::string line; std::getline(f, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }

  // Sends one request as a line of JSON and blocks until the reply with the same id arrives.
  // Returns nullopt when there is no connection, the send falls short, the peer closes or 20
  // seconds pass.
  std::optional<json::value> Call(const std::string& method, json::value data) {
    if (conn_ < 0) return std::nullopt;
    std::string id = std::to_string(++next_id_);
    json::object req{{"id", id}, {"method", method}, {"data", std::move(data)}};
    std::string line = json::Write(req) + "\n";
    if (::send(conn_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
    // Fixed once per call, so unrelated messages from core can't prolong the wait.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Complete lines already buffered are used up before polling, since a reply may have arrived
      // in the same read as an earlier message.
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        auto v = json::Parse(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!v || !v->is_object()) continue;
        const auto& o = v->get_object();
        // Lines with another id or without data are discarded. If call 3 timed out, its late reply
        // is thus skipped while call 4 waits.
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
  // Bytes received but not yet parsed. A line split across two reads, or the start of the next
  // message, stays here, even between calls.
  std::string buffer_;
  int next_id_ = 0;
};

// The network, helper processes and core that the benchmarks share. An empty error means setup
// finished; both benchmarks check it before touching core, which is null after an early return.
struct Setting {
  std::string peer;
  std::unique_ptr<Child> iperf, echo;
  std::unique_ptr<Core> core;
  std::string error;

  Setting() {
    // Must come before anything is spawned or any socket is opened: children and new sockets take
    // the namespace of the calling thread.
    if (::unshare(CLONE_NEWNET) != 0) {
      error = "cannot create a network namespace (run as root)";
      return;
    }
    // Set only once unshare has succeeded, because the destructor takes a non-empty peer as the
    // sign that there is a namespace to delete.
    peer = "qvx-bench-" + std::to_string(::getpid());
    std::string n = "ip netns exec " + peer + " ";
    // Loopback comes up first because a new namespace starts with it down, and Core's control
    // channel runs over 127.0.0.1.
    if (std::system(("ip link set lo up && ip netns add " + peer + " && ip link add qa type veth peer name qb netns " +
                     peer + " && ip addr add 10.77.0.1/24 dev qa && ip link set qa up && ip route add default via " +
                     kVethAddr + " && " + n + "sh -c 'ip link set lo up && ip addr add " + kVethAddr +
                     "/24 dev qb && ip link set qb up && ip addr add " + kPeerAddr + "/32 dev lo'")
                        .c_str()) != 0) {
      error = "namespace setup failed";
      return;
    }
    iperf = std::make_unique<Child>(std::vector<std::string>{"ip", "netns", "exec", peer, "iperf3", "-s"});
    // Returns each datagram to its sender, so the flows opened by UdpFlows carry traffic both
    // ways. The port must match the one in that script.
    echo = std::make_unique<Child>(std::vector<std::string>{
        "ip", "netns", "exec", peer, "python3", "-c",
        "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('" + kPeerAddr +
            "',9000))\nwhile True:\n d,a=s.recvfrom(2048)\n s.sendto(d,a)\n"});
    core = std::make_unique<Core>();
    std::string home = "/tmp/qvx-bench-home-" + std::to_string(::getpid());
    core->Call("initTollan", json::string(R"({"home-dir":")" + home + R"(","version":1})"));
    // BENCH_TUN_GSO=0 measures the device without segmentation offload.
    const char* gso_env = std::getenv("BENCH_TUN_GSO");
    // Only the exact value "0" disables offload; unset or anything else leaves it on.
    std::string gso = gso_env && std::string(gso_env) == "0" ? "false" : "true";
    std::string config = R"({"mode":"rule","log-level":"warning","tun":{"enable":true,"stack":"system","gso":)" + gso +
                         R"(,"auto-route":true,"auto-detect-interface":true},"rules":["MATCH,DIRECT"]})";
    auto r = core->Call("setupConfig", json::string(R"({"config":)" + config + "}"));
    core->Call("startListener", nullptr);
    if (!r || *r != json::value("")) error = "setupConfig failed";
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~Setting() {
    // The processes inside the peer namespace go before its name is deleted, since a namespace
    // lives on while a process still uses it.
    core.reset();
    iperf.reset();
    echo.reset();
    if (!peer.empty()) std::system(("ip netns del " + peer + " 2>/dev/null").c_str());
  }
};

// Torn down at exit, so the second namespace goes with the run.
Setting& TheSetting() {
  // Built on the first call, which each benchmark makes ahead of its timed loop, so setup time is
  // not measured.
  static Setting s;
  return s;
}

// Receiver-side bytes per second of one iperf3 run.
double IperfBytesPerSecond(const std::string& addr, int streams, double& bytes) {
  std::string out = Output("iperf3 -J -t 5 -P " + std::to_string(streams) + " -c " + addr + " 2>/dev/null");
  auto v = json::Parse(out);
  if (!v || !v->is_object()) return 0;
  const auto* end = v->get_object().if_contains("end");
  if (!end) return 0;
  // Totals over all parallel streams as counted by the receiver, so data sent but never delivered
  // is left out.
  const auto& sum = end->get_object().at("sum_received").get_object();
  bytes = sum.at("bytes").to_number<double>();
  return sum.at("bits_per_second").to_number<double>() / 8;
}

void Iperf(benchmark::State& state) {
  auto& s = TheSetting();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  bool tun = state.range(0) == 0;
  int streams = static_cast<int>(state.range(1));
  double rate = 0, bytes = 0, cpu = 0;
  for (auto _ : state) {
    double cpu0 = s.core->process().CpuSeconds();
    rate = IperfBytesPerSecond(tun ? kPeerAddr : kVethAddr, streams, bytes);
    cpu = s.core->process().CpuSeconds() - cpu0;
  }
  // A failed run leaves rate at 0 and stops here, before bytes is used as a divisor below.
  if (rate == 0) return state.SkipWithError("iperf3 failed");
  state.counters["MiB_per_s"] = rate / (1 << 20);
  // For example, 2.5 CPU seconds spent while 5 GiB were carried gives 0.5.
  state.counters["core_cpu_s_per_GiB"] = tun ? cpu / (bytes / (1 << 30)) : 0;
}
// Four runs: each path with 1 and with 8 streams. One iteration suffices as iperf3 itself runs for
// 5 seconds, and real time is used because the work happens in other processes.
BENCHMARK(Iperf)->ArgsProduct({{0, 1}, {1, 8}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void UdpFlows(benchmark::State& state) {
  auto& s = TheSetting();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // Starting after at before makes the reported growth 0 if the script never gets as far as
  // printing its line.
  long before = s.core->RssKiB(), after = before;
  for (auto _ : state) {
    // 1,000 sockets, one datagram each, kept open while core's memory is read.
    std::string script =
        "import socket, time, sys\nss=[]\nfor i in range(" + std::to_string(state.range(0)) +
        "):\n s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n s.sendto(b'x',('" + kPeerAddr +
        "',9000))\n ss.append(s)\nsys.stdout.write('sent\\n'); sys.stdout.flush()\ntime.sleep(6)\n";
    // The script is passed inside shell double quotes, so it may contain only single quotes. Each
    // socket gets its own source port and therefore counts as a separate flow.
    FILE* p = ::popen(("python3 -c \"" + script + "\"").c_str(), "r");
    char line[16];
    // Blocks until the script reports that all datagrams are sent. Memory is read 3 seconds later,
    // well within the 6 seconds for which the sockets stay open.
    if (p && std::fgets(line, sizeof line, p)) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      after = s.core->RssKiB();
    }
    if (p) ::pclose(p);
  }
  state.counters["rss_KiB_before"] = static_cast<double>(before);
  // Growth from 20,000 to 45,000 KiB over 1,000 flows would be reported as 25.
  state.counters["rss_KiB_per_flow"] = static_cast<double>(after - before) / static_cast<double>(state.range(0));
}
BENCHMARK(UdpFlows)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vornik::bench
