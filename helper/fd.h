// An owned file descriptor.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace quorvex::helper {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens a regular file for reading, and only that: a caller-named device or
// FIFO is never opened (opening some has effects of its own). EINVAL when
// the path names something else.
inline Fd OpenRegular(const char* path) {
  Fd handle(::open(path, O_PATH | O_CLOEXEC));
  struct stat st{};
  if (!handle || ::fstat(handle.get(), &st) != 0) return Fd();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Fd();
  }
  char again[64];
  std::snprintf(again, sizeof again, "/proc/self/fd/%d", handle.get());
  return Fd(::open(again, O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

}  // namespace quorvex::helper
