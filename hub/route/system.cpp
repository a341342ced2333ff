// Restart and upgrades: the program replaces its own image.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "common/runtime.h"
#include "component/updater/updater.h"
#include "hub/executor/executor.h"
#include "hub/route/exchange.h"
#include "log/log.h"

namespace vornik::route {
namespace {

Result<std::string> OwnExecutable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::FromCode(ec, ec.message());
  return exe.string();
}

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

// Shuts the kernel down and becomes a fresh copy of the program with the
// same arguments. Nothing of this process may leak into the new image: every
// descriptor closes on exec, so the ports are free for the new one.
void Reexec(const std::string& exe) {
  executor::Shutdown();
  auto args = OwnArguments();
  std::string quoted = "[";
  for (std::size_t i = 0; i < args.size(); ++i) quoted += (i ? " " : "") + Sprintf("%q", args[i]);
  quoted += "]";
  log::Infoln("restarting: %q %s", exe, quoted);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(exe.c_str(), argv.data());
  log::Errorln("restarting: %s", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

asio::awaitable<void> Restart(Exchange& x) {
  auto exe = OwnExecutable();
  if (!exe) co_return co_await x.Fail(Status::internal_server_error, Sprintf("getting path: %s", exe.error()));
  x.keep_alive = false;
  co_await x.Json(Status::ok, R"({"status":"ok"})");
  // Off the I/O threads: exec replaces the process from the blocking pool.
  asio::post(Runtime::Get().BlockingPool(), [exe = *exe] { Reexec(exe); });
}

asio::awaitable<void> UpgradeCore(Exchange& x) {
  log::Infoln("start update");
  auto exe = OwnExecutable();
  if (!exe) co_return co_await x.Fail(Status::internal_server_error, Sprintf("getting path: %s", exe.error()));
  Error err = co_await updater::UpdateCore(*exe, std::string(x.Query("channel")), x.Query("force") == "true");
  if (err) {
    log::Warnln("%s", err);
    co_return co_await x.Fail(Status::internal_server_error, err.Message());
  }
  x.keep_alive = false;
  co_await x.Json(Status::ok, R"({"status":"ok"})");
  asio::post(Runtime::Get().BlockingPool(), [exe = *exe] { Reexec(exe); });
}

asio::awaitable<void> UpgradeUI(Exchange& x) {
  auto ui = updater::Default();
  Error err = ui ? co_await ui->DownloadUI() : Error::New("no configuration is loaded");
  if (err) {
    log::Warnln("%s", err);
    co_return co_await x.Fail(Status::internal_server_error, err.Message());
  }
  co_await x.Json(Status::ok, R"({"status":"ok"})");
}

}  // namespace vornik::route
