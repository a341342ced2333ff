// Child processes for end-to-end tests: output captured to files, bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornik::test {

class Process {
 public:
  // Starts argv[0] with the arguments; extra_env entries are "KEY=value".
  static Process Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  Process(Process&& o) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();  // kills a process still running

  // Exit status, 128+signal for a signal, nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t Pid() const { return pid_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it).
std::uint16_t FreePort();

// Whether something accepts connections on 127.0.0.1:port within limit.
bool WaitListening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// What curl fetched from url through proxy ("socks5h://...", "http://..."),
// giving up after max_seconds.
std::string CurlVia(const std::string& url, const std::string& proxy, int max_seconds = 8);

// A command found on PATH, or "" when it is not installed.
std::string FindProgram(const std::string& name);

}  // namespace vornik::test
