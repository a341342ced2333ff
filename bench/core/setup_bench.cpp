// Loading the large profile the way the UI does: `core` started as its own
// process on one core (taskset -c 0), the profile sent over the control
// channel as JSON inside "setupConfig", timed from the request to its reply.
// Every iteration loads the profile over the one before, as a UI reloading
// it does.
// Counters: core_cpu_s is core's CPU time for the load; peak_above_idle_MiB
// is core's resident peak during the load (VmHWM, reset before each) above
// its resident size with the built-in profile loaded; request_MiB the size
// of the request line. BENCH_CORE_BINARY names another core program.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/large_profile.h"
#include "bench/support/processes.h"
#include "common/json.h"
#include "common/yaml.h"

namespace vornik {
namespace {

// The UI's side of the channel, blocking: one request, then lines until its
// reply.
class Ui {
 public:
  Ui() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Ui() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  int port() const { return port_; }
  void Accept() { conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC); }

  // The reply's data, as JSON text.
  std::string Call(const std::string& method, json::value data) {
    std::string id = std::to_string(++next_);
    std::string line = json::Write(json::object{{"id", id}, {"method", method}, {"data", std::move(data)}});
    line.push_back('\n');
    for (std::size_t off = 0; off < line.size();) {
      ssize_t n = ::write(conn_, line.data() + off, line.size() - off);
      if (n <= 0) return {};
      off += static_cast<std::size_t>(n);
    }
    for (;;) {
      std::string reply = ReadLine();
      if (reply.empty()) return {};
      auto v = json::Parse(reply);
      if (v && v->is_object() && v->as_object().at("id") == json::string(id))
        return json::Write(v->as_object().at("data"));
    }
  }

 private:
  std::string ReadLine() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(conn_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int listen_ = -1, conn_ = -1, port_ = 0;
  int next_ = 0;
  std::string buffer_;
};

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void BM_SetupConfigThroughChannel(benchmark::State& state) {
  auto yaml = LoadYaml(bench::LargeProfile());
  if (!yaml) {
    state.SkipWithError(yaml.error().Message().c_str());
    return;
  }
  // The UI sends the document as getConfig gave it: JSON, rules under "rule".
  json::object doc = YamlToJson(*yaml).as_object();
  doc["rule"] = std::move(doc["rules"]);
  doc.erase("rules");
  std::string params = json::Write(json::object{{"config", std::move(doc)}});

  const char* binary = std::getenv("BENCH_CORE_BINARY");
  Ui ui;
  bench::Child core({"taskset", "-c", "0", binary ? binary : CORE_BINARY, std::to_string(ui.port())});
  ui.Accept();
  ui.Call("initTollan", json::string(R"({"home-dir":"/tmp/bench-setup-home","version":1})"));
  ui.Call("setupConfig", json::string(R"({"config":{"log-level":"silent"}})"));
  const long idle = StatusKiB(core.pid(), "VmRSS");

  double cpu = 0, peak = 0;
  std::string answer;
  for (auto _ : state) {
    ResetPeak(core.pid());
    double before = core.CpuSeconds();
    answer = ui.Call("setupConfig", json::string(params));
    cpu += core.CpuSeconds() - before;
    peak = std::max(peak, static_cast<double>(StatusKiB(core.pid(), "VmHWM") - idle) / 1024.0);
    if (answer != R"("")") {
      state.SkipWithError(("setupConfig answered " + answer.substr(0, 200)).c_str());
      return;
    }
  }
  state.counters["core_cpu_s"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
  state.counters["peak_above_idle_MiB"] = peak;
  state.counters["idle_MiB"] = static_cast<double>(idle) / 1024.0;
  state.counters["request_MiB"] = static_cast<double>(params.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SetupConfigThroughChannel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace vornik
