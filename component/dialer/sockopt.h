// Socket preparation on raw descriptors: creation (MPTCP or TCP), keep-alive,
// routing mark, interface binding and fast open. Internal to the dialer; what
// differs by system is in sockopt_<system>.cpp.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/net/addr.h"
#include "component/dialer/dialer.h"

namespace vornik::dialer::detail {

// Owns a descriptor until it is handed to Asio.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A socket address as the system calls take it.
struct RawAddr {
  explicit RawAddr(const SocketAddr& addr);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Splits "host:port" with a decimal port.
Error SplitAddress(std::string_view address, std::string_view& host, std::uint16_t& port);

// "op: <system text>", recognisable by its errno.
Error SysError(std::string_view op, int err);

// A non-blocking socket of the family; an MPTCP stream socket when asked and
// the system has it, plain TCP otherwise.
Result<Fd> OpenSocket(int family, bool stream, bool mptcp);

// Errors are ignored: a socket without keep-alive still works.
void ApplyKeepAlive(int fd, const KeepAlive& keep_alive);

Error SetRoutingMark(int fd, int mark);

// Routable beyond the local networks: not loopback, link-local, multicast,
// private, unspecified or broadcast.
bool IsGlobalUnicast(const IpAddr& ip);

// Binds fd to the named interface for traffic towards destination (an
// invalid destination means a listener: always bind). Without fallback the
// device itself is bound, falling back to its address when that is not
// permitted; with fallback its address is bound. A listener passes bind_ip
// and binds that address itself with its own port, instead of port 0 here.
Error BindInterface(int fd, int family, std::string_view name, bool fallback, const IpAddr& destination,
                    IpAddr* bind_ip = nullptr);

// Asks for a connect deferred to the first write, which then carries the
// SYN's data; false where the system refuses.
bool EnableFastOpenConnect(int fd);

// A unicast address of the interface in the family; link-local IPv6
// addresses are skipped (they would need a scope on every bind).
Result<IpAddr> InterfaceAddr(std::string_view name, int family);

}  // namespace vornik::dialer::detail
