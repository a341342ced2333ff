#include "component/dialer/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "common/net/socket_stream.h"
#include "component/dialer/group.h"
#include "component/dialer/sockopt.h"
#include "component/dialer/tfo.h"
#include "log/log.h"

namespace vornik::dialer {
namespace detail {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kFallbackTick = 300ms;
constexpr auto kFastOpenDeadline = 5s;

// One dial's settings: its options and the process-wide switches as they
// were when it started.
struct Ctx {
  asio::any_io_executor io;
  std::string network;
  bool tcp = true;
  std::uint16_t port = 0;
  Options options;
  bool concurrent = false;
  std::string interface_name;
  InterfaceFinderPtr finder;
  int routing_mark = 0;
  KeepAlive keep_alive;
  SocketHookPtr hook;
  bool tfo_supported = true;
  bool ip4p = false;
};
using CtxPtr = std::shared_ptr<const Ctx>;

bool ValidNetwork(std::string_view n) {
  return n == "tcp" || n == "tcp4" || n == "tcp6" || n == "udp" || n == "udp4" || n == "udp6";
}

Error CodeError(std::string_view op, const net::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SysError(op, ec.value());
  return Error::FromCode(std::error_code(ec), std::string(op) + ": " + ec.message());
}

Error DialError(const Ctx& ctx, const SocketAddr& target, const Error& err) {
  return Errorf("dial %s %s: %w", ctx.network, target.String(), err);
}

// 2001:0000::/32 addresses that carry an IPv4 target: port in bytes 10-11,
// address in bytes 12-15.
std::optional<SocketAddr> FromIP4P(const IpAddr& ip) {
  const auto& b = ip.Bytes();
  if (!ip.Is6() || b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return std::nullopt;
  auto port = static_cast<std::uint16_t>(b[10] << 8 | b[11]);
  return SocketAddr{IpAddr::V4({b[12], b[13], b[14], b[15]}), port};
}

struct Prepared {
  Fd fd;
  bool lazy = false;
};

Result<Prepared> Prepare(const Ctx& ctx, const SocketAddr& target) {
  int family = target.ip.Is4() ? AF_INET : AF_INET6;
  auto fd = OpenSocket(family, ctx.tcp, ctx.tcp && ctx.options.mptcp);
  if (!fd) return fd.error();
  if (ctx.tcp) {
    ApplyKeepAlive(fd->get(), ctx.keep_alive);
    // The layers above write whole records and want them sent at once.
    int on = 1;
    ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (ctx.hook) {
    if (auto err = (*ctx.hook)(ctx.network, target.String(), fd->get())) return err;
    return Prepared{std::move(*fd)};
  }
  std::string iface = ctx.interface_name;
  if (iface.empty() && ctx.finder && *ctx.finder) iface = (*ctx.finder)(target.ip);
  if (!iface.empty()) {
    if (auto err = BindInterface(fd->get(), family, iface, ctx.options.fallback_bind, target.ip)) return err;
  }
  if (ctx.routing_mark != 0) {
    if (auto err = SetRoutingMark(fd->get(), ctx.routing_mark)) return err;
  }
  bool lazy = false;
  if (ctx.tcp && ctx.options.tfo && ctx.tfo_supported) lazy = EnableFastOpenConnect(fd->get());
  return Prepared{std::move(*fd), lazy};
}

SocketAddr ToSocketAddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return SocketAddr{IpAddr::V4(a.to_v4().to_bytes()), ep.port()};
  return SocketAddr{IpAddr::V6(a.to_v6().to_bytes()), ep.port()};
}

// One connection attempt to one address. The caller keeps ctx alive until
// the attempt has finished.
asio::awaitable<DialResult> DialOne(const Ctx& ctx, IpAddr ip) {
  SocketAddr target{ip, ctx.port};
  if (ctx.ip4p) {
    if (auto real = FromIP4P(ip)) {
      log::Debugln("Convert IP4P address %s to %s", ip.String(), real->String());
      target = *real;
    }
  }
  if (ctx.options.net_dialer) {
    NetDialerPtr delegate = ctx.options.net_dialer;
    std::string network = ctx.network;
    std::string address = target.String();
    co_return co_await delegate->DialContext(network, address);
  }

  // The target's text is made only for a hook or a failure.
  auto prepared = Prepare(ctx, target);
  if (!prepared) co_return DialError(ctx, target, prepared.error());
  int family = target.ip.Is4() ? AF_INET : AF_INET6;
  RawAddr raw(target);
  net::error_code ec;

  if (!ctx.tcp) {
    // A datagram connect only records the peer; it never waits.
    if (::connect(prepared->fd.get(), raw.get(), raw.len) != 0)
      co_return DialError(ctx, target, SysError("connect", errno));
    net::SocketStream::Socket socket(ctx.io);
    socket.assign(asio::generic::stream_protocol(family, IPPROTO_UDP), prepared->fd.get(), ec);
    if (ec) co_return DialError(ctx, target, CodeError("connect", ec));
    prepared->fd.Release();
    co_return net::StreamPtr(std::make_shared<net::SocketStream>(std::move(socket)));
  }

  tcp::socket socket(ctx.io);
  socket.assign(family == AF_INET ? tcp::v4() : tcp::v6(), prepared->fd.get(), ec);
  if (ec) co_return DialError(ctx, target, CodeError("connect", ec));
  prepared->fd.Release();

  if (prepared->lazy) {
    // Returns at once. With the server's cookie cached the kernel holds the
    // SYN back for the first write's bytes; without it the handshake (with a
    // cookie request) starts now.
    if (::connect(socket.native_handle(), raw.get(), raw.len) != 0 && errno != EINPROGRESS)
      co_return DialError(ctx, target, SysError("connect", errno));
    auto inner = std::make_shared<net::SocketStream>(std::move(socket));
    co_return net::StreamPtr(
        std::make_shared<LazyStream>(std::move(inner), target, net::Clock::now() + kFastOpenDeadline));
  }

  // The descriptor is non-blocking already. A nearby peer (loopback, the
  // local network) has often answered by the time connect returns: one look
  // without waiting spares the trip through the reactor, which re-arms the
  // descriptor and may finish the dial on another thread.
  if (::connect(socket.native_handle(), raw.get(), raw.len) != 0) {
    if (errno != EINPROGRESS) co_return DialError(ctx, target, SysError("connect", errno));
    pollfd ready{socket.native_handle(), POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1) {
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return DialError(ctx, target, CodeError("connect", wec));
      ready.revents = POLLERR;
    }
    if (ready.revents != POLLOUT) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) co_return DialError(ctx, target, SysError("connect", err));
    }
  }
  // The peer is the target; only the local address is new.
  SocketAddr local;
  if (auto ep = socket.local_endpoint(ec); !ec) local = ToSocketAddr(ep);
  co_return net::StreamPtr(std::make_shared<net::SocketStream>(std::move(socket), local, target));
}

// For attempts that run as tasks of their own.
asio::awaitable<DialResult> DialOneShared(CtxPtr ctx, IpAddr ip) { co_return co_await DialOne(*ctx, ip); }

asio::awaitable<DialResult> DialSerial(CtxPtr ctx, Addrs ips) {
  if (ips.empty()) co_return ErrNoIPAddress;
  std::vector<Error> errors;
  for (const auto& ip : ips) {
    // A cancelled thread keeps running new operations: stop before them.
    if (co_await Cancelled()) {
      errors.push_back(Aborted());
      break;
    }
    DialResult r = co_await DialOne(*ctx, ip);
    if (r.ok()) co_return std::move(r);
    errors.push_back(r.error());
  }
  co_return Error::Join(std::move(errors));
}

asio::awaitable<DialResult> DialParallel(CtxPtr ctx, Addrs ips) {
  if (ips.empty()) co_return ErrNoIPAddress;
  if (ips.size() == 1) co_return co_await DialOne(*ctx, ips.front());
  auto group = TaskGroup::Create(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < ips.size(); ++i)
    group->Spawn(static_cast<int>(i), [ctx, ip = ips[i]] { return DialOneShared(ctx, ip); });
  // Joined in address order, whatever order the failures came in.
  std::vector<Error> errors(ips.size());
  for (std::size_t pending = ips.size(); pending > 0; --pending) {
    auto item = co_await group->Next();
    if (!item) {
      group->Close();
      co_return Aborted();
    }
    if (item->result.ok()) {
      group->Close();
      co_return std::move(item->result);
    }
    errors[item->tag] = item->result.error();
  }
  group->Close();
  co_return Error::Join(std::move(errors));
}

asio::awaitable<DialResult> DialFamily(CtxPtr ctx, Addrs ips, bool parallel) {
  if (parallel) co_return co_await DialParallel(ctx, ips);
  co_return co_await DialSerial(ctx, ips);
}

// Both families side by side. A success of the preferred (primary) family
// wins at once; one of the other family is held and returned at the next
// 300 ms tick, unless the primary succeeds first.
asio::awaitable<DialResult> DialDualStack(CtxPtr ctx, Addrs ips, bool parallel) {
  Addrs v4, v6;
  for (const auto& ip : ips) (ip.Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return ErrNoIPAddress;
  if (v4.empty()) co_return co_await DialFamily(ctx, v6, parallel);
  if (v6.empty()) co_return co_await DialFamily(ctx, v4, parallel);

  const bool primary4 = ctx->options.prefer != 6;
  const bool primary6 = ctx->options.prefer != 4;
  auto group = TaskGroup::Create(co_await asio::this_coro::executor);
  group->Spawn(4, [ctx, v4, parallel] { return DialFamily(ctx, v4, parallel); });
  group->Spawn(6, [ctx, v6, parallel] { return DialFamily(ctx, v6, parallel); });

  const auto start = net::Clock::now();
  net::StreamPtr fallback;
  std::deque<Error> errors;
  for (int pending = 2; pending > 0;) {
    net::Deadline until = net::kNoDeadline;
    if (fallback) {
      auto ticks = (net::Clock::now() - start) / kFallbackTick + 1;
      until = start + ticks * kFallbackTick;
    }
    auto item = co_await group->Next(until);
    if (!item) {
      bool cancelled = co_await Cancelled();
      if (fallback && !cancelled) break;  // a tick with a held success
      if (fallback) fallback->Close();
      group->Close();
      co_return Aborted();
    }
    --pending;
    bool primary = item->tag == 4 ? primary4 : primary6;
    if (item->result.ok()) {
      if (primary) {
        if (fallback) fallback->Close();
        group->Close();
        co_return std::move(item->result);
      }
      fallback = std::move(*item->result);
      continue;
    }
    Error err = Errorf("connect failed: %w", item->result.error());
    if (primary) {
      errors.push_front(std::move(err));
    } else {
      errors.push_back(std::move(err));
    }
  }
  group->Close();
  if (fallback) co_return std::move(fallback);
  co_return Error::Join(std::vector<Error>(errors.begin(), errors.end()));
}

asio::awaitable<Result<Addrs>> Resolve(ResolverPtr resolver, char family, std::string host) {
  if (auto literal = IpAddr::Parse(host)) {
    IpAddr ip = literal->Unmap();
    if ((family == '4' && !ip.Is4()) || (family == '6' && !ip.Is6())) co_return ErrIPVersion;
    co_return Addrs{ip};
  }
  if (!resolver) resolver = DefaultResolver();
  Result<Addrs> found;
  if (family == '4') {
    found = co_await resolver->LookupIPv4(host);
  } else if (family == '6') {
    found = co_await resolver->LookupIPv6(host);
  } else {
    found = co_await resolver->LookupIP(host);
  }
  if (!found) co_return found.error();
  Addrs out;
  for (const auto& addr : *found) {
    IpAddr ip = addr.Unmap();
    if ((family == '4' && !ip.Is4()) || (family == '6' && !ip.Is6())) continue;
    out.push_back(ip);
  }
  co_return std::move(out);
}

// The request as given: the network after the options' restriction, the
// host and the port.
struct Request {
  std::string network;
  std::string host;
  std::uint16_t port = 0;
};

Result<Request> ParseRequest(std::string network, const std::string& address, const Options& options) {
  if (options.network == 4 || options.network == 6) {
    network = (network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(options.network);
  }
  if (!ValidNetwork(network)) return ErrInvalidNetworkStack;
  Request req;
  std::string_view host;
  if (auto err = SplitAddress(address, host, req.port)) return err;
  req.network = std::move(network);
  req.host = std::string(host);
  return req;
}

// The settings of one dial: its options and the switches as they are now.
Ctx NewCtx(asio::any_io_executor io, std::string network, std::uint16_t port, Options options) {
  Ctx ctx;
  ctx.io = std::move(io);
  ctx.tcp = network.starts_with("tcp");
  ctx.network = std::move(network);
  ctx.port = port;
  ctx.concurrent = TcpConcurrent();
  ctx.interface_name = options.interface_name.empty() ? DefaultInterface() : options.interface_name;
  ctx.finder = DefaultInterfaceFinder();
  ctx.routing_mark = options.routing_mark != 0 ? options.routing_mark : DefaultRoutingMark();
  ctx.keep_alive = CurrentKeepAlive();
  ctx.hook = CurrentSocketHook();
  ctx.tfo_supported = TfoSupported();
  ctx.ip4p = IP4PEnabled();
  ctx.options = std::move(options);
  return ctx;
}

asio::awaitable<DialResult> Dial(asio::any_io_executor io, std::string network, std::string address,
                                 Options options) {
  auto req = ParseRequest(std::move(network), address, options);
  if (!req) co_return req.error();
  char family = req->network.back();
  auto ips = co_await Resolve(options.resolver, family, req->host);
  if (!ips) co_return Errorf("dns resolve failed: %w", ips.error());
  // A look-up cannot be interrupted; a dial cancelled meanwhile ends here.
  if (co_await Cancelled()) co_return Aborted();

  CtxPtr c = std::make_shared<const Ctx>(NewCtx(io, req->network, req->port, std::move(options)));
  const std::string& net = c->network;
  if (net == "tcp" || net == "udp") {
    if (!c->concurrent) co_return co_await DialDualStack(c, *ips, false);
    if (c->options.prefer != 0) co_return co_await DialDualStack(c, *ips, true);
    co_return co_await DialParallel(c, *ips);
  }
  if (c->concurrent) co_return co_await DialParallel(c, *ips);
  co_return co_await DialSerial(c, *ips);
}

// The address literal of a request that needs no look-up, when it fits the
// network's family.
std::optional<IpAddr> LiteralTarget(const Request& req) {
  auto literal = IpAddr::Parse(req.host);
  if (!literal) return std::nullopt;
  IpAddr ip = literal->Unmap();
  char family = req.network.back();
  if ((family == '4' && !ip.Is4()) || (family == '6' && !ip.Is6())) return std::nullopt;
  return ip;
}

// One literal address and no deadline: every strategy comes down to one
// attempt, so it runs in the caller's own coroutine, with nothing to share
// and no task to start. Its operations take the caller's cancellation
// directly; a cancelled dial still reports "dial canceled" rather than
// throwing, as the general path does.
asio::awaitable<DialResult> DialLiteral(Request req, IpAddr ip, Options options) {
  const Ctx ctx = NewCtx(co_await asio::this_coro::executor, std::move(req.network), req.port, std::move(options));
  const bool rethrow = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled_before = state.cancelled() != asio::cancellation_type::none;
  DialResult result = cancelled_before ? DialResult(Aborted()) : co_await DialOne(ctx, ip);
  if (!result.ok() && !cancelled_before) {
    state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      result = Aborted();
    } else if (!ctx.concurrent) {
      // Serial attempts join their failures, even a single one.
      result = Error::Join({result.error()});
    }
  }
  co_await asio::this_coro::throw_if_cancelled(rethrow);
  co_return result;
}

// The dial runs in threads of execution of its own on one strand: its tasks
// share state without locks, and the caller's cancellation or the deadline
// reaches it as an error value rather than an exception. A connection that
// comes too late is closed by the group.
asio::awaitable<DialResult> Run(std::string network, std::string address, Options options, net::Deadline deadline) {
  auto io = co_await asio::this_coro::executor;
  auto out = std::make_shared<std::optional<DialResult>>();
  auto supervise = [io, out, deadline, network = std::move(network), address = std::move(address),
                    options = std::move(options)]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto group = TaskGroup::Create(co_await asio::this_coro::executor);
    group->Spawn(0, [io, network, address, options] { return Dial(io, network, address, options); });
    auto item = co_await group->Next(deadline);
    group->Close();
    if (item) {
      out->emplace(std::move(item->result));
    } else if (co_await Cancelled()) {
      out->emplace(Aborted());
    } else {
      out->emplace(Error::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout"));
    }
  };
  co_await RunOn(asio::make_strand(io), supervise());
  if (!*out) co_return Aborted();
  co_return std::move(**out);
}

// The literal fast path or the general one, chosen before any coroutine
// starts.
asio::awaitable<DialResult> Start(std::string network, std::string address, Options options,
                                  net::Deadline deadline) {
  if (deadline == net::kNoDeadline && !options.net_dialer) {
    if (auto req = ParseRequest(network, address, options); req.ok()) {
      if (auto ip = LiteralTarget(*req)) return DialLiteral(std::move(*req), *ip, std::move(options));
    }
  }
  return Run(std::move(network), std::move(address), std::move(options), deadline);
}

}  // namespace
}  // namespace detail

asio::awaitable<Result<net::StreamPtr>> DialContext(std::string network, std::string address,
                                                    std::vector<Option> options, net::Deadline deadline) {
  Options applied = ApplyOptions(options);
  return detail::Start(std::move(network), std::move(address), std::move(applied), deadline);
}

asio::awaitable<Result<net::StreamPtr>> Dialer::DialContext(std::string network, std::string address) {
  return DialContext(std::move(network), std::move(address), net::kNoDeadline);
}

asio::awaitable<Result<net::StreamPtr>> Dialer::DialContext(std::string network, std::string address,
                                                            net::Deadline deadline) {
  Options copy = options_;
  return detail::Start(std::move(network), std::move(address), std::move(copy), deadline);
}

}  // namespace vornik::dialer
