// The outbound dialer: every socket the kernel opens towards the network
// (DIRECT, each proxy's server connection, DNS upstreams, downloads) comes
// from here. It resolves the host, picks the address family and serial or
// concurrent attempts, binds to the outgoing interface, applies keep-alive,
// routing mark, MPTCP and TCP Fast Open, and joins per-address failures.
//
// Dials run on the caller's executor, never block a thread, and honour the
// caller's cancellation (for example an awaitable `||` against a timer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/stream.h"

namespace vornik::dialer {

namespace asio = boost::asio;

extern const Error ErrNoIPAddress;          // "no ip address"
extern const Error ErrInvalidNetworkStack;  // "invalided network stack"
extern const Error ErrAddrNotFound;         // "addr not found"
extern const Error ErrInterfaceNotFound;    // "interface not found"
extern const Error ErrIPVersion;            // "ip version error"

using Addrs = std::vector<IpAddr>;

// Name resolution as the dialer needs it (IP literals never reach it). The
// DNS resolver installs itself as the default; until then the system
// resolver answers.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual asio::awaitable<Result<Addrs>> LookupIP(std::string host) = 0;
  virtual asio::awaitable<Result<Addrs>> LookupIPv4(std::string host) = 0;
  virtual asio::awaitable<Result<Addrs>> LookupIPv6(std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// getaddrinfo on the blocking pool.
ResolverPtr SystemResolver();
// nullptr restores the system resolver.
void SetDefaultResolver(ResolverPtr resolver);
ResolverPtr DefaultResolver();
// Outbound proxies resolve their server names, and DIRECT its destinations,
// through these; each forwards to what is installed at the moment of the
// lookup, the default resolver when nothing is.
void SetProxyServerResolver(ResolverPtr resolver);
ResolverPtr ProxyServerResolver();
void SetDirectResolver(ResolverPtr resolver);
ResolverPtr DirectResolver();

// Something that opens one connection to one "ip:port": this dialer, or a
// proxy that an outbound dials through.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual asio::awaitable<Result<net::StreamPtr>> DialContext(std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

struct Options {
  std::string interface_name;
  bool fallback_bind = false;  // bind the interface's address, not the device
  bool address_reuse = false;  // listeners only
  int routing_mark = 0;
  int network = 0;  // 0 dual stack, 4 or 6 only that family
  int prefer = 0;   // 0 none, 4 or 6 that family first
  bool tfo = false;
  bool mptcp = false;
  ResolverPtr resolver;      // null: the default resolver
  NetDialerPtr net_dialer;   // when set, every attempt is delegated to it
};

// Option setters, applied in order; later ones win.
using Option = std::function<void(Options&)>;
Option WithInterface(std::string name);
Option WithFallbackBind(bool on);
Option WithAddrReuse(bool on);
Option WithRoutingMark(int mark);
Option WithOnlySingleStack(bool ipv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool on);
Option WithMPTCP(bool on);
Option WithResolver(ResolverPtr resolver);
Option WithNetDialer(NetDialerPtr dialer);
Option WithOptions(Options options);  // replaces the whole record

Options ApplyOptions(const std::vector<Option>& options);

// network: "tcp" or "udp", optionally suffixed "4" or "6"; address:
// "host:port". A UDP network yields a Stream over a connected datagram socket:
// each write sends one datagram, each read returns one (an empty datagram
// reads as end of stream).
//
// The deadline bounds the whole dial, resolution included, and fails it with
// "i/o timeout"; cancelling the awaiting coroutine ends it with "dial
// canceled". Either way every attempt still running is stopped.
asio::awaitable<Result<net::StreamPtr>> DialContext(std::string network, std::string address,
                                                    std::vector<Option> options = {},
                                                    net::Deadline deadline = net::kNoDeadline);

// A dialer with its options captured once.
class Dialer final : public NetDialer {
 public:
  explicit Dialer(Options options) : options_(std::move(options)) {}
  asio::awaitable<Result<net::StreamPtr>> DialContext(std::string network, std::string address) override;
  asio::awaitable<Result<net::StreamPtr>> DialContext(std::string network, std::string address,
                                                      net::Deadline deadline);
  const Options& options() const { return options_; }

 private:
  Options options_;
};
std::shared_ptr<Dialer> NewDialer(std::vector<Option> options);

// Process-wide switches, read atomically by every dial so live changes apply
// to the next one.
void SetTcpConcurrent(bool on);
bool TcpConcurrent();
void SetDefaultInterface(std::string name);
std::string DefaultInterface();
void SetDefaultRoutingMark(int mark);
int DefaultRoutingMark();
void SetTfoSupported(bool on);
bool TfoSupported();
void SetIP4PEnabled(bool on);
bool IP4PEnabled();

// Zero idle or interval means the system's usual 15 s.
struct KeepAlive {
  std::chrono::seconds idle{0};
  std::chrono::seconds interval{0};
  bool disabled = false;
};
void SetKeepAlive(KeepAlive keep_alive);
KeepAlive CurrentKeepAlive();

// Maps a destination to the interface that routes it ("" when unknown).
using InterfaceFinder = std::function<std::string(const IpAddr& destination)>;
using InterfaceFinderPtr = std::shared_ptr<const InterfaceFinder>;
void SetDefaultInterfaceFinder(InterfaceFinderPtr finder);
InterfaceFinderPtr DefaultInterfaceFinder();
// Installs desired only while expected is installed, so only the owner of
// the slot clears it.
bool SwapDefaultInterfaceFinder(const InterfaceFinderPtr& expected, InterfaceFinderPtr desired);

// When installed, the hook prepares every dialled socket instead of the
// interface binding, routing mark and Fast Open; the connect still follows.
using SocketHook = std::function<Error(std::string_view network, std::string_view address, int fd)>;
using SocketHookPtr = std::shared_ptr<const SocketHook>;
void SetSocketHook(SocketHookPtr hook);
SocketHookPtr CurrentSocketHook();

}  // namespace vornik::dialer
