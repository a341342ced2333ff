/*
 * Runs a private sshd out of a fresh temporary directory and hands its process, port and keys to
 * the tests. StartSshd generates the key pairs, authorizes the user's one, writes the
 * configuration and waits for the port; a failure comes back as text in the returned Program's
 * error, not as a null pointer. DropSessions later relies on that process's pid to find the
 * children that serve connections.
 */
#include "tests/transport/ssh/sshd_peer.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/process.h"

namespace vornik::ssh::test {

using outbound::test::Program;
using vornik::test::FindProgram;
using vornik::test::Process;

// A file that cannot be opened gives an empty string, not an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void DropSessions(const Program& sshd) {
  if (!sshd.process) return;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Skips entries that are not processes and processes that ended during the walk. The last ')'
    // counts because a command name may itself contain parentheses.
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // "pid (comm) state ppid ...": the fields after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Only direct children match, so the listener itself survives. Names such as "self" never
    // reach stoi, as the test process is not a child of sshd.
    if (ppid == sshd.process->Pid()) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
  }
}

std::string UserName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

std::unique_ptr<Program> StartSshd(SshKeys& keys) {
  auto p = std::make_unique<Program>();
  std::string sshd = FindProgram("sshd");
  // An ordinary user's PATH often lacks the sbin directories.
  if (sshd.empty() && std::filesystem::exists("/usr/sbin/sshd")) sshd = "/usr/sbin/sshd";
  std::string keygen = FindProgram("ssh-keygen");
  if (sshd.empty() || keygen.empty()) {
    p->error = "sshd or ssh-keygen is not installed (Debian package openssh-server)";
    return p;
  }
  char dir_template[] = "/tmp/sshd-XXXXXX";
  if (!::mkdtemp(dir_template)) {
    p->error = "no temporary directory";
    return p;
  }
  p->tmp_dir = dir_template;
  const std::string dir = p->tmp_dir;
  // The host key has no passphrase because nobody is there to type it for sshd; the user's key has
  // one, so the client must decrypt it.
  for (auto [file, passphrase] : {std::pair{"host", ""}, std::pair{"user", kSshPassphrase}}) {
    auto gen = Process::Spawn({keygen, "-q", "-t", "ed25519", "-N", passphrase, "-C", "", "-f", dir + "/" + file});
    if (gen.Wait(std::chrono::seconds(20)) != 0) {
      p->error = "ssh-keygen failed: " + gen.Stderr();
      return p;
    }
  }
  std::filesystem::copy_file(dir + "/user.pub", dir + "/authorized_keys");
  keys.host_public = ReadFile(dir + "/host.pub");
  // Drops the trailing newline, so that the key can be pinned as it is or cut down to its bare
  // base64.
  while (!keys.host_public.empty() && std::isspace(static_cast<unsigned char>(keys.host_public.back())))
    keys.host_public.pop_back();
  keys.user_key_file = dir + "/user";
  // sshd refuses to start without its privilege separation directory.
  std::error_code ignored;
  std::filesystem::create_directories("/run/sshd", ignored);
  for (int attempt = 0; attempt < 3; ++attempt) {
    p->port = outbound::test::FreeTcpPort();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // sshd reads it.
    std::ofstream(dir + "/sshd_config") << "ListenAddress 127.0.0.1:" << p->port << "\nHostKey " << dir
                                        << "/host\nAuthorizedKeysFile " << dir
                                        << "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                           "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
                                           "PidFile none\nLogLevel VERBOSE\n";
    // -D keeps sshd in the foreground, so the spawned pid is the parent DropSessions looks for; -e
    // sends the log to stderr, where logins are counted.
    p->process.emplace(Process::Spawn({sshd, "-D", "-e", "-f", dir + "/sshd_config"}));
    if (outbound::test::WaitListening(p->port)) {
      // Clears what an earlier attempt left, since callers take a non-empty error as a failed
      // start.
      p->error.clear();
      return p;
    }
    p->error = "sshd did not start: " + p->process->Stderr();
    p->process->Kill();
    p->process.reset();
  }
  return p;
}

}  // namespace vornik::ssh::test
