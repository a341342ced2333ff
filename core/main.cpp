// core: the Vornik kernel behind the UI's control channel.
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/runtime.h"
#include "component/ca/ca.h"
#include "component/cachefile/cachefile.h"
#include "component/updater/updater.h"
#include "core/channel.h"
#include "dns/service.h"
#include "hub/executor/executor.h"
#include "listener/tun/tun.h"
#include "ntp/ntp.h"
#include "tunnel/statistic/statistic.h"
#include QUORVEX_RELEASE_KEY_HEADER

int main(int argc, char** argv) {
  using namespace vornik;
  // A peer that resets while we write (splice has no no-signal flag) must
  // fail that connection, not end the kernel.
  std::signal(SIGPIPE, SIG_IGN);
  // Routing rules outlive the process; no exit may leave them behind.
  tun::InstallExitCleanup();
  // Every proxied connection costs two descriptors; the usual soft limit of
  // 1,024 is far below what a browser behind the proxy opens.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (argc < 2) {
    std::fputs("Arguments error\n", stdout);
    return 1;
  }
  auto& channel = core::Channel::Get();
  if (auto err = channel.Connect(argv[1])) {
    std::string msg = Sprintf("startServer: connection failed: %v\n", err);
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    return 0;
  }
  // Certificates are checked against the kernel clock, which the time
  // service corrects.
  ca::SetTimeSource(&ntp::Now);
  updater::SetReleaseKey(kReleaseKeyPem);
  auto& runtime = Runtime::Get();
  statistic::Manager::Default().Start(runtime.Executor());
  // The UI is gone, or we were asked to stop: store what must survive,
  // close the ports, and end whatever handlers are still running.
  auto exit_now = [] {
    static std::atomic_flag once;
    if (once.test_and_set()) return;
    executor::StopListeners();
    dns::ReCreateServer("", nullptr);
    executor::Shutdown();
    cachefile::Close();
    std::fflush(stdout);
    tun::EmergencyCleanup();
    std::_Exit(0);
  };
  boost::asio::signal_set signals(runtime.Executor(), SIGINT, SIGTERM);
  signals.async_wait([exit_now](const boost::system::error_code& ec, int) {
    if (!ec) exit_now();
  });
  boost::asio::co_spawn(runtime.Executor(), channel.Serve(), [exit_now](std::exception_ptr) { exit_now(); });
  runtime.Run();
  return 0;
}
