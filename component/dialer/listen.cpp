/*
 * Turns a listen request into a bound socket in three stages. MakePlan works out the address and
 * family from the text without touching the system, Open creates the descriptor, applies the
 * options and binds it, and the public functions hand it over to an Asio object. The plan passes
 * between the stages and can change on the way, since binding to an interface may replace its
 * address.
 */
#include "component/dialer/listen.h"

#include <netinet/in.h>
#include <sys/socket.h>


#include "component/dialer/sockopt.h"

namespace vornik::dialer {
namespace {

using detail::Fd;
using detail::SysError;

struct Plan {
  std::string network;
  SocketAddr bind;
  bool v6only = false;
};

Result<Plan> MakePlan(std::string_view network_in, std::string_view address, const SocketAddr& remote,
                      const Options& options, bool stream) {
  std::string network(network_in);
  const char* base = stream ? "tcp" : "udp";
  // The option overrides the caller's suffix: with network set to 4, "udp6" becomes "udp4".
  if (options.network == 4 || options.network == 6) network = base + std::to_string(options.network);
  if (network != base && network != std::string(base) + "4" && network != std::string(base) + "6")
    return ErrInvalidNetworkStack;
  // This is '4', '6', or the 'p' of a plain "tcp" or "udp", which leaves the family open.
  char family = network.back();

  std::string_view host;
  Plan plan;
  if (auto err = detail::SplitAddress(address, host, plan.bind.port)) return err;
  plan.network = network;
  if (host.empty()) {
    bool v4 = family == '4' || (family != '6' && remote.ip.Valid() && remote.ip.Unmap().Is4());
    plan.bind.ip = v4 ? IpAddr::V4(0u) : IpAddr::V6({});
    plan.v6only = family == '6';
    return plan;
  }
  auto ip = IpAddr::Parse(host);
  if (!ip) return Error::New("host is not an IP address");
  plan.bind.ip = ip->Unmap();
  if ((family == '4' && !plan.bind.ip.Is4()) || (family == '6' && !plan.bind.ip.Is6())) return ErrIPVersion;
  // Only the unsuffixed wildcard "::" stays dual stack; "::1", or "::" with "tcp6", takes IPv6
  // alone.
  plan.v6only = plan.bind.ip.Is6() && (family == '6' || !plan.bind.ip.IsUnspecified());
  return plan;
}

Result<Fd> Open(Plan& plan, const Options& options, const SocketAddr& remote, bool stream) {
  int family = plan.bind.ip.Is4() ? AF_INET : AF_INET6;
  auto fd = detail::OpenSocket(family, stream, stream && options.mptcp);
  if (!fd) return fd.error();
  int s = fd->get();
  if (family == AF_INET6) {
    // Written in both cases because the system-wide default for this flag is configurable.
    int v6only = plan.v6only ? 1 : 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // Address reuse has to be set before bind, which is where the kernel checks for conflicts.
  if (options.address_reuse) {
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  if (stream) detail::ApplyKeepAlive(s, CurrentKeepAlive());

  // The default interface is an outbound setting: a socket without a remote
  // is a local listener and keeps its own address. Towards an address that
  // is not globally routable (loopback, private) nothing is bound, as for
  // dials.
  std::string iface = options.interface_name;
  if (iface.empty() && remote.ip.Valid()) {
    iface = DefaultInterface();
    // The finder is asked only when no default interface is named, and an empty answer leaves the
    // socket unbound to any interface.
    if (auto finder = DefaultInterfaceFinder(); iface.empty() && finder && *finder)
      iface = (*finder)(remote.ip.Unmap());
  }
  if (!iface.empty()) {
    IpAddr bind_ip;
    IpAddr destination = remote.ip.Valid() ? remote.ip.Unmap() : IpAddr();
    if (auto err = detail::BindInterface(s, family, iface, options.fallback_bind, destination, &bind_ip)) return err;
    // Only the IP is replaced; the port parsed from the address stays.
    if (bind_ip.Valid()) plan.bind.ip = bind_ip;
  }
  // Zero means unset, so an option of 0 with a process-wide mark of 5 gives 5.
  int mark = options.routing_mark != 0 ? options.routing_mark : DefaultRoutingMark();
  if (mark != 0) {
    if (auto err = detail::SetRoutingMark(s, mark)) return err;
  }
  // Built after the interface step, which may have changed the address to bind.
  detail::RawAddr raw(plan.bind);
  if (::bind(s, raw.get(), raw.len) != 0) return SysError("bind", errno);
  if (stream && ::listen(s, SOMAXCONN) != 0) return SysError("listen", errno);
  return std::move(*fd);
}

}  // namespace

Result<asio::ip::udp::socket> ListenPacket(asio::any_io_executor ex, std::string_view network,
                                           std::string_view address, SocketAddr remote,
                                           const std::vector<Option>& options) {
  Options applied = ApplyOptions(options);
  auto plan = MakePlan(network, address, remote, applied, false);
  // Before a plan exists the error names the caller's network; later errors name the one in effect
  // after the options.
  if (!plan) return Errorf("listen %s %s: %w", network, address, plan.error());
  auto fd = Open(*plan, applied, remote, false);
  if (!fd) return Errorf("listen %s %s: %w", plan->network, address, fd.error());
  asio::ip::udp::socket socket(ex);
  net::error_code ec;
  socket.assign(plan->bind.ip.Is4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd->get(), ec);
  if (ec) return Errorf("listen %s %s: %s", plan->network, address, ec.message());
  // The socket owns the descriptor from here. Releasing it before assign succeeded would leak it
  // on failure, and not releasing it would leave two owners.
  fd->Release();
  return socket;
}

Result<asio::ip::udp::socket> ListenPacket(const Dialer& dialer, asio::any_io_executor ex, std::string_view network,
                                           std::string_view address, SocketAddr remote) {
  return ListenPacket(std::move(ex), network, address, remote, {WithOptions(dialer.options())});
}

// No remote is passed on, so the default interface and the finder are skipped and only an
// interface named in the options is used.
Result<asio::ip::tcp::acceptor> Listen(asio::any_io_executor ex, std::string_view network, std::string_view address,
                                       const std::vector<Option>& options) {
  Options applied = ApplyOptions(options);
  auto plan = MakePlan(network, address, SocketAddr{}, applied, true);
  if (!plan) return Errorf("listen %s %s: %w", network, address, plan.error());
  auto fd = Open(*plan, applied, SocketAddr{}, true);
  if (!fd) return Errorf("listen %s %s: %w", plan->network, address, fd.error());
  asio::ip::tcp::acceptor acceptor(ex);
  net::error_code ec;
  acceptor.assign(plan->bind.ip.Is4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd->get(), ec);
  if (ec) return Errorf("listen %s %s: %s", plan->network, address, ec.message());
  fd->Release();
  return acceptor;
}

}  // namespace vornik::dialer
