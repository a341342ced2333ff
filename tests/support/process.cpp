/*
 * Starts child processes for tests and offers small helpers around them, for ports, programs and
 * curl. Spawn sends a child's output to files in a directory of its own, which Stdout and Stderr
 * read at any time, even while it runs. Wait reaps the child and remembers its status; the
 * destructor kills a child that has not been reaped and removes the directory, so output must be
 * read before then.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace vornik::test {
namespace fs = std::filesystem;

Process Process::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  Process p;
  char tmpl[] = "/tmp/quorvex-proc-XXXXXX";
  p.dir_ = mkdtemp(tmpl);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes: a child with much output never blocks because nobody reads it.
  posix_spawn_file_actions_addopen(&actions, 1, (p.dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (p.dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& kv : extra_env) env_strings.push_back(kv);
  std::vector<char*> env, args;
  // Pointers are taken only once the strings are all in place, as a growing vector would move
  // them.
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  // With the pid at -1, Wait returns no status at once and Kill does nothing.
  if (posix_spawnp(&p.pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) p.pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

// The source gives up its pid, so its destructor does not kill the child that now belongs to the
// new object.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(o.status_), dir_(std::move(o.dir_)) {}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    Kill();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so even a zero timeout polls once. The child keeps running after a
    // timeout.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::Kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  // Reaps the killed child, so that no zombie is left.
  Wait(std::chrono::seconds(5));
}

static std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }

// Tries to connect until something accepts on loopback or the limit passes. False therefore comes
// only after the whole limit.
bool WaitListening(std::uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt takes a new socket, since one whose connect failed should not be used again.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string CurlVia(const std::string& url, const std::string& proxy, int max_seconds) {
  auto p = Process::Spawn({"curl", "-s", "--max-time", std::to_string(max_seconds), "-x", proxy, url});
  // Waits longer than curl's own limit, so curl normally ends by itself.
  p.Wait(std::chrono::seconds(max_seconds + 10));
  return p.Stdout();
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Servers such as nginx are often installed in sbin, which a user's PATH may lack.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Binds to port 0, lets the kernel choose, and reads the choice back. The socket is closed before
// returning so that the caller's server can bind the port.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace vornik::test
