// Linux: MPTCP sockets, keep-alive timing, SO_MARK, SO_BINDTODEVICE and
// TCP_FASTOPEN_CONNECT.
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string>

#include "component/dialer/sockopt.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
// Headers may lack the name while the running kernel knows the option. Where it does not,
// setsockopt fails and EnableFastOpenConnect returns false.
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace vornik::dialer::detail {

Result<Fd> OpenSocket(int family, bool stream, bool mptcp) {
  // Setting both flags at creation leaves no moment in which a concurrent fork and exec could
  // inherit the descriptor.
  int type = (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (stream && mptcp) {
    int fd = ::socket(family, type, IPPROTO_MPTCP);
    if (fd >= 0) return Fd(fd);
    // Kernels without MPTCP (or with it switched off) say so in one of these.
    if (errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT && errno != EAFNOSUPPORT)
      return SysError("socket", errno);
  }
  // Reached for datagrams, for plain TCP and after an MPTCP refusal, so asking for MPTCP never
  // fails merely because the kernel lacks it.
  int fd = ::socket(family, type, stream ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd < 0) return SysError("socket", errno);
  return Fd(fd);
}

void ApplyKeepAlive(int fd, const KeepAlive& keep_alive) {
  int on = keep_alive.disabled ? 0 : 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (keep_alive.disabled) return;
  constexpr int kDefaultSeconds = 15;
  // Zero or negative means unset and becomes 15 seconds; idle and interval are defaulted
  // separately.
  int idle = keep_alive.idle.count() > 0 ? static_cast<int>(keep_alive.idle.count()) : kDefaultSeconds;
  int interval = keep_alive.interval.count() > 0 ? static_cast<int>(keep_alive.interval.count()) : kDefaultSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

Error SetRoutingMark(int fd, int mark) {
  // Setting a mark needs a privilege such as CAP_NET_ADMIN, so a refusal is reported, unlike in
  // ApplyKeepAlive.
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return SysError("set routing mark", errno);
  return {};
}

Result<IpAddr> InterfaceAddr(std::string_view name, int family) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SysError("getifaddrs", errno);
  bool known = false;
  IpAddr found;
  // An interface appears once per address, so the walk goes on past entries of other families and
  // stops at the first usable address.
  for (auto* ifa = list; ifa && !found.Valid(); ifa = ifa->ifa_next) {
    if (name != ifa->ifa_name) continue;
    // Set before the family test, so an interface that exists without a matching address ends in
    // ErrAddrNotFound and not in ErrInterfaceNotFound.
    known = true;
    // getifaddrs may leave ifa_addr null, so it is tested before the family is read.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != family) continue;
    IpAddr ip;
    if (family == AF_INET) {
      sockaddr_in in;
      std::memcpy(&in, ifa->ifa_addr, sizeof in);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &in.sin_addr, 4);
      ip = IpAddr::V4(b);
    } else {
      sockaddr_in6 in6;
      std::memcpy(&in6, ifa->ifa_addr, sizeof in6);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &in6.sin6_addr, 16);
      ip = IpAddr::V6(b);
      // A link-local source would need the scope on every bind.
      if (ip.IsLinkLocalUnicast()) continue;
    }
    found = ip;
  }
  ::freeifaddrs(list);
  if (found.Valid()) return found;
  // Interfaces without any address are missing from getifaddrs.
  if (!known && ::if_nametoindex(std::string(name).c_str()) == 0) return ErrInterfaceNotFound;
  return ErrAddrNotFound;
}

namespace {

Error BindAddr(int fd, const IpAddr& ip, std::uint16_t port) {
  RawAddr raw(SocketAddr{ip, port});
  if (::bind(fd, raw.get(), raw.len) != 0) return SysError("bind", errno);
  return {};
}

Error BindInterfaceAddr(int fd, int family, std::string_view name, std::uint16_t port, IpAddr* bind_ip) {
  auto ip = InterfaceAddr(name, family);
  if (!ip) return ip.error();
  // With bind_ip the address is only reported and fd stays unbound; the caller binds it with its
  // own port.
  if (bind_ip) {
    *bind_ip = *ip;
    return {};
  }
  // Port 0 lets the kernel choose the local port.
  return BindAddr(fd, *ip, port);
}

}  // namespace

Error BindInterface(int fd, int family, std::string_view name, bool fallback, const IpAddr& destination,
                    IpAddr* bind_ip) {
  // Loopback and private destinations keep their normal route, because tying them to the named
  // interface could make them unreachable. An invalid destination stands for a listener and has to
  // be let through before IsGlobalUnicast, which would answer false for it.
  bool applies = !destination.Valid() || IsGlobalUnicast(destination);
  // Nothing is looked up when the destination is exempt, so an unknown name goes unnoticed on this
  // path.
  if (fallback) return applies ? BindInterfaceAddr(fd, family, name, 0, bind_ip) : Error{};
  // A string_view need not end in a null byte, which if_nametoindex relies on.
  std::string ifname(name);
  // An unknown name fails even where binding would be skipped, so a typo
  // shows on the first dial.
  if (::if_nametoindex(ifname.c_str()) == 0) return ErrInterfaceNotFound;
  if (!applies) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) == 0)
    return {};
  // Binding a device needs CAP_NET_RAW; the interface's address does not.
  if (errno == EPERM) return BindInterfaceAddr(fd, family, name, 0, bind_ip);
  // %w wraps the system error, so its errno can still be recognised beneath the prefix.
  return Errorf(family == AF_INET ? "bind4: %w" : "bind6: %w", SysError("setsockopt", errno));
}

bool EnableFastOpenConnect(int fd) {
  int on = 1;
  // This sets the option and sends nothing; the later connect is the call that gets deferred.
  return ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on) == 0;
}

}  // namespace vornik::dialer::detail
