/*
 * Forks and executes a program as a given user with a fixed set of capabilities, and tells the
 * parent which step failed. Launch prepares the arguments, the environment and two pipes, then
 * forks; Child arranges descriptors, identity and rights in a strict order and executes descriptor
 * 3. A successful exec closes the report pipe, so Launch reads end-of-file, while a failure
 * arrives as a Failure record. Signal and Reap later work on the pidfd that Launch returns.
 */
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "helper/launch.h"

namespace quorvex::helper {
namespace {

constexpr std::array kCoreCaps = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};

// The header's constant stands in when the file can't be opened. It allocates, so it must run
// before the fork.
int LastCap() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int last = CAP_LAST_CAP;
  in >> last;
  return last;
}

// What the child reports through the close-on-exec pipe when a step fails.
struct Failure {
  int step;
  int error;
};
// Indexed by Failure::step, so the order must match the numbers passed to ChildFail: 6, for
// instance, is "set user id".
constexpr const char* kSteps[] = {"open /dev/null", "set up descriptors", "drop capabilities", "set groups",
                                  "set group id",   "keep capabilities", "set user id",      "set capabilities",
                                  "raise ambient capabilities", "forbid new privileges", "change directory",
                                  "execute"};

// errno must still be that of the failed step. The record is far below PIPE_BUF, so it arrives
// whole, and _exit skips the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void ChildFail(int report, int step) {
  Failure f{step, errno};
  [[maybe_unused]] ssize_t n = ::write(report, &f, sizeof f);
  ::_exit(127);
}

// After fork in a threaded process: system calls only, no allocation.
[[noreturn]] void Child(const LaunchPlan& plan, int err_write, int report, int last_cap, char* const* argv,
                        char* const* envp) {
  ::setsid();
  ::umask(022);
  // Despite its name the set is empty, so installing it as the mask unblocks every signal; a
  // blocked signal would stay blocked across exec.
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Ignored signals stay ignored across exec, unlike handlers, so these are put back to their
  // defaults.
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);

  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) ChildFail(report, 0);
  // Descriptors 0-4: stdin, the helper's stdout, the error pipe, the program, the report pipe.
  int program = ::fcntl(plan.program, F_DUPFD, 10);
  // The sources are first copied to 10 or above so that no dup2 overwrites one still needed: if
  // the report pipe were descriptor 3, placing the program there would close it.
  int rep = ::fcntl(report, F_DUPFD, 10);
  int err = ::fcntl(err_write, F_DUPFD, 10);
  if (program < 0 || rep < 0 || err < 0 || ::dup2(null, 0) < 0 || ::dup2(err, 2) < 0 || ::dup2(program, 3) < 0 ||
      ::dup2(rep, 4) < 0)
    ChildFail(report, 1);
  // The old number is closed by close_range, so later failures must go to 4. dup2 clears
  // close-on-exec, and unless it is set again on 4 the parent would not see end-of-file at exec.
  report = 4;
  ::close_range(5, ~0U, 0);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::fcntl(4, F_SETFD, FD_CLOEXEC);

  // One bit per capability: numbers 12, 13 and 10 give 0x3400.
  std::uint64_t keep = 0;
  for (int cap : kCoreCaps) keep |= 1ULL << cap;
  // Dropping from the bounding set needs a privilege that is lost below, so it comes first. EINVAL
  // only means that the kernel does not know this number.
  for (int cap = 0; cap <= last_cap; ++cap)
    if (!(keep & (1ULL << cap)) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      ChildFail(report, 2);
  // Groups, then group id, then user id: once the user id has changed, the right to change the
  // groups is gone.
  if (::setgroups(plan.as.groups.size(), plan.as.groups.data()) != 0) ChildFail(report, 3);
  if (::setresgid(plan.as.gid, plan.as.gid, plan.as.gid) != 0) ChildFail(report, 4);
  // Without this, leaving uid 0 would clear the permitted set and capset could not bring the three
  // capabilities back.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ChildFail(report, 5);
  if (::setresuid(plan.as.uid, plan.as.uid, plan.as.uid) != 0) ChildFail(report, 6);

  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The interface splits the 64 bits into two words, here 0x3400 and 0. Inheritable is set too
  // because an ambient capability must be both permitted and inheritable.
  data[0].effective = data[0].permitted = data[0].inheritable = static_cast<std::uint32_t>(keep);
  data[1].effective = data[1].permitted = data[1].inheritable = static_cast<std::uint32_t>(keep >> 32);
  if (::syscall(SYS_capset, &header, data) != 0) ChildFail(report, 7);
  for (int cap : kCoreCaps)
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) ChildFail(report, 8);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(report, 9);
  if (::chdir(plan.workdir.c_str()) != 0) ChildFail(report, 10);

  ::syscall(SYS_execveat, 3, "", argv, envp, AT_EMPTY_PATH);
  ChildFail(report, 11);
}

vornik::Error Errno(const char* what) {
  return vornik::Errorf("%s: %s", what, std::strerror(errno));
}

}  // namespace

vornik::Result<Launched> Launch(const LaunchPlan& plan) {
  // Everything the child needs is prepared here: after fork it may not allocate.
  static const int last_cap = LastCap();
  std::string name = plan.name, arg = plan.arg;
  std::vector<char*> argv{name.data(), arg.data(), nullptr};
  std::vector<std::string> env = plan.env;
  // Points into env, so it is filled only after env is complete, and env must not change
  // afterwards.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int err_pipe[2], report[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Errno("start core: error pipe");
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return Errno("start core: pipe");
  Fd report_read(report[0]), report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return Errno("start core: fork");
  if (pid == 0) Child(plan, err_write.get(), report_write.get(), last_cap, argv.data(), envp.data());

  // Nobody else reaps our children, so the id is still this child's here.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // While the parent holds a write end, the read below would never see end-of-file after a
  // successful exec.
  report_write.Reset();
  err_write.Reset();
  Failure failure{};
  ssize_t n;
  do n = ::read(report_read.get(), &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  // Nothing read means the exec went through. A full record means the child is exiting, so it is
  // reaped here and leaves no zombie.
  if (n == sizeof failure) {
    int status;
    ::waitpid(pid, &status, 0);
    errno = failure.error;
    return vornik::Errorf("start core: %s: %s", kSteps[failure.step], std::strerror(failure.error));
  }
  if (!pidfd) {
    // Cannot happen for a child not yet reaped; without a handle it can't be stopped.
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    return Errno("start core: pidfd_open");
  }
  Launched out;
  out.pid = pid;
  out.pidfd = std::move(pidfd);
  out.stderr = std::move(err_read);
  return out;
}

// By system call: this C library's header lacks C linkage for these.
void Signal(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

// With WNOHANG, waitid also returns 0 when the child still runs, leaving si_pid at 0; hence the
// zeroed info and the test on it.
bool Reap(int pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0)
    return info.si_pid != 0;
  return errno == ECHILD;  // reaped already
}

}  // namespace quorvex::helper
