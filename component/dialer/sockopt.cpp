/*
 * Holds the descriptor, address and error helpers that the socket set-up code builds on. Fd closes
 * what it owns, RawAddr converts an address for the system calls, and SysError keeps the errno
 * inside the error it words.
 */
#include "component/dialer/sockopt.h"

// What every POSIX system shares; the rest is in sockopt_<system>.cpp.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

namespace vornik::dialer::detail {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

RawAddr::RawAddr(const SocketAddr& addr) {
  if (addr.ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    // The port is kept in host order and goes out in network order; fields not set here stay zero
    // from the initialiser of ss.
    in->sin_port = htons(addr.port);
    std::memcpy(&in->sin_addr, addr.ip.Bytes().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(addr.port);
    std::memcpy(&in6->sin6_addr, addr.ip.Bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
}

Error SplitAddress(std::string_view address, std::string_view& host, std::uint16_t& port) {
  std::string_view port_text;
  if (!SplitHostPort(address, host, port_text)) return Errorf("address %s: missing port in address", address);
  unsigned value = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // The whole text must be digits: "443" passes, while "", "-1", "80x" and "70000" fail. port is
  // written only on success.
  if (err != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
    return Errorf("address %s: invalid port", address);
  port = static_cast<std::uint16_t>(value);
  return {};
}

Error SysError(std::string_view op, int err) {
  std::error_code code(err, std::system_category());
  return Error::FromCode(code, std::string(op) + ": " + code.message());
}

bool IsGlobalUnicast(const IpAddr& ip) {
  // An invalid address yields false too, so a caller that gives it another meaning, as
  // BindInterface does, must test for it first.
  if (!ip.Valid() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast() ||
      ip.IsPrivate())
    return false;
  return !(ip.Is4() && ip.V4HostOrder() == 0xFFFFFFFFu);
}

}  // namespace vornik::dialer::detail
