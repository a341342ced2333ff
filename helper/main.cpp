// helper: the privileged service that starts and stops core for the desktop
// user, so that core gets the network rights TUN needs and nothing more.
//
//   helper [--socket PATH] [--group NAME] [--core PATH] [--grace SECONDS]
//
// Serves HTTP on a local socket (default /run/quorvex/helper.sock, mode 0660,
// group quorvex), or on the socket systemd passes it. Ends on SIGTERM with
// status 0, leaving a running core running.
#include <grp.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/runtime.h"
#include "helper/hub.h"
#include "helper/package.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;
using namespace quorvex::helper;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  std::exit(1);
}

void Usage() {
  std::fputs(
      "usage: helper [--socket PATH] [--group NAME] [--core PATH] [--grace SECONDS]\n"
      "  --socket PATH    where to listen (default /run/quorvex/helper.sock)\n"
      "  --group NAME     whose members may use the helper besides root (default quorvex)\n"
      "  --core PATH      the installed core, which replace_core may replace (default: core\n"
      "                   beside this program)\n"
      "  --grace SECONDS  how long core has to end after SIGTERM before SIGKILL (default 5)\n"
#ifdef QUORVEX_HELPER_TESTING
      "  --trust-key PEM  trust this key for core packages instead of the release key\n"
      "                   (test builds only)\n"
#endif
      ,
      stderr);
}

// The listening socket systemd handed over, if it did.
int ActivatedSocket() {
  // Both variables must be set and LISTEN_PID must name this very process, so values inherited
  // from a parent don't count. Exactly one descriptor is accepted: LISTEN_FDS=2 gives -1, and main
  // binds a socket of its own.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::atol(pid) != ::getpid() || std::atoi(fds) != 1) return -1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Passed descriptors start at 3, right after stderr. The variables are gone by now, so a child
  // started later doesn't inherit them.
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a client that has hung up now returns an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Resolved through symlinks, so the default core is looked for beside the real program file.
  fs::path self_dir = fs::canonical("/proc/self/exe").parent_path();
  Settings settings;
  settings.dir = self_dir;
  settings.core = self_dir / "core";
  settings.release_key = std::string(BuiltinReleaseKey());
  settings.group_name = "quorvex";
  std::string socket_path = "/run/quorvex/helper.sock";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but comes last matches none of the value branches and ends in
    // the usage text with status 2.
    bool has_value = i + 1 < argc;
    if (a == "--socket" && has_value) {
      socket_path = argv[++i];
    } else if (a == "--group" && has_value) {
      settings.group_name = argv[++i];
    } else if (a == "--core" && has_value) {
      settings.core = fs::absolute(argv[++i]);
    } else if (a == "--grace" && has_value) {
      // Seconds may have a fraction: 2.5 becomes 2500 ms.
      settings.grace = std::chrono::milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000));
#ifdef QUORVEX_HELPER_TESTING
    } else if (a == "--trust-key" && has_value) {
      std::ifstream in(argv[++i]);
      std::stringstream pem;
      pem << in.rdbuf();
      settings.release_key = pem.str();
#endif
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  // The name is tried first, so a group actually called 1001 wins over the group number 1001.
  if (const group* g = ::getgrnam(settings.group_name.c_str())) {
    settings.group = g->gr_gid;
  } else if (!settings.group_name.empty() &&
             settings.group_name.find_first_not_of("0123456789") == std::string::npos) {
    settings.group = static_cast<gid_t>(std::stoul(settings.group_name));
  } else {
    std::fprintf(stderr, "helper: no group %s: only root may use the helper\n", settings.group_name.c_str());
  }

  auto& runtime = vornik::Runtime::Get();
  Local::acceptor acceptor(runtime.Io());
  bool own_socket = false;
  if (int fd = ActivatedSocket(); fd >= 0) {
    acceptor.assign(Local(), fd);
  } else {
    boost::system::error_code ec;
    fs::create_directories(fs::path(socket_path).parent_path(), ec);
    struct stat st{};
    // lstat looks at the path itself, so only a real socket, such as one left by an earlier run,
    // is removed. Any other file stays and makes bind fail.
    if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path.c_str());
    ::umask(077);
    // The umask above makes bind create the socket closed to group and others, so no other user
    // gets in before owner and mode are set. Each step runs only if the one before it succeeded.
    acceptor.open(Local(), ec);
    if (!ec) acceptor.bind(Local::endpoint(socket_path), ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) Fail("error binding to " + socket_path + ": " + ec.message());
    ::umask(022);
    own_socket = true;
    // Owner first, then mode: opening the socket to its group before chown would let in the wrong
    // group.
    if (::chown(socket_path.c_str(), 0, settings.group.value_or(0)) != 0 || ::chmod(socket_path.c_str(), 0660) != 0)
      Fail("cannot set the owner of " + socket_path);
  }

  // Ending leaves core running: it lives in a session of its own.
  asio::signal_set stop(runtime.Io(), SIGTERM, SIGINT);
  stop.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    // A socket passed by systemd stays, as its path isn't ours to remove.
    if (own_socket) ::unlink(socket_path.c_str());
    std::fflush(stdout);
    // _Exit runs no destructors, so hub isn't torn down on the way out; it need not flush stdio
    // either, hence the fflush.
    std::_Exit(0);
  });
  // Serve runs detached and uses this object, so it must stay alive until Run returns.
  Hub hub(settings);
  asio::co_spawn(runtime.Executor(), hub.Serve(std::move(acceptor)), asio::detached);
  std::fprintf(stderr, "helper: serving on %s\n", own_socket ? socket_path.c_str() : "the socket systemd passed");
  runtime.Run();
  return 0;
}
