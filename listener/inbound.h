// The pieces the listener kinds are built from: a TCP accept loop with LAN
// admission, the SOCKS5 UDP relay, and the per-connection protocol servers.
// Internal to the listener component.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/net/buffered_stream.h"
#include "component/dialer/dialer.h"
#include "listener/listener.h"

namespace vornik::inbound {

namespace asio = boost::asio;

// Client addresses with a live authenticated UDP association, and the user
// who opened it. The SOCKS TCP side and the UDP relay of one slot share it.
class Associations {
 public:
  using Token = std::uint64_t;
  Token Add(const IpAddr& client, std::string user);
  void Remove(Token token);
  // The user of the latest live association of client.
  std::optional<std::string> Find(const IpAddr& client) const;

 private:
  struct Entry {
    IpAddr client;
    std::string user;
  };
  mutable std::mutex mu_;
  std::map<Token, Entry> entries_;
  Token next_ = 1;
};
using AssociationsPtr = std::shared_ptr<Associations>;

// Closes a connection whose handshake (a SOCKS greeting, an HTTP request
// head) is still running when its time is up, so slow or silent clients
// cannot hold descriptors. Watched by one coarse sweep, not a timer each.
class HandshakeDeadline {
 public:
  static constexpr std::chrono::seconds kDefault{10};
  HandshakeDeadline(const net::StreamPtr& conn, std::chrono::milliseconds limit = kDefault);
  ~HandshakeDeadline();  // the handshake is over: the connection stays
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

 private:
  struct Watch;
  std::shared_ptr<Watch> watch_;
};

// Everything a served connection needs besides its stream.
struct ServeContext {
  TunnelPtr tunnel;
  Additions additions;
  AssociationsPtr associations;  // SOCKS and mixed only
  bool tls = false;              // clients reach the listener over TLS
};

// Serves one accepted connection with the authenticator store chosen for it.
using Serve = std::function<asio::awaitable<void>(net::StreamPtr conn, AuthStorePtr store)>;
// Wraps an accepted stream (TLS); runs in the connection's own task.
using Wrap = std::function<asio::awaitable<Result<net::StreamPtr>>(net::StreamPtr conn)>;

struct TcpConfig {
  bool lan_check = true;  // single-port listeners and the default store
  AuthStorePtr store;
  int routing_mark = 0;
  Wrap wrap;  // optional
  // Every client speaks first (proxy protocols, TLS): a connection is taken
  // from the kernel once its first bytes are there, one wake-up fewer.
  bool client_speaks_first = false;
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  // Binds address and starts the accept loop on the kernel runtime.
  static Result<std::shared_ptr<TcpListener>> Listen(const std::string& address, TcpConfig config, Serve serve);
  ~TcpListener();

  const std::string& RawAddress() const { return raw_; }
  SocketAddr LocalAddr() const { return local_; }
  std::string Address() const { return local_.String(); }
  // Stops accepting; accepted connections go on.
  void Close();

 private:
  TcpListener(std::string raw, asio::ip::tcp::acceptor acceptor, TcpConfig config, Serve serve);
  asio::awaitable<void> AcceptLoop();
  // Starts one accept under close_mu_: Close comes from other threads, and an
  // asio acceptor must not be closed while an accept on it is being started.
  template <class Token>
  auto AsyncAccept(asio::ip::tcp::socket& peer, asio::ip::tcp::endpoint& from, Token&& token);

  std::string raw_;
  SocketAddr local_;
  asio::ip::tcp::acceptor acceptor_;
  TcpConfig config_;
  Serve serve_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
};
using TcpListenerPtr = std::shared_ptr<TcpListener>;

struct UdpConfig {
  bool lan_check = true;
  AuthStorePtr store;
  AssociationsPtr associations;
  int routing_mark = 0;
};

// The SOCKS5 UDP relay: datagrams with a SOCKS5 UDP header go to the tunnel,
// replies come back with one.
class SocksUdpListener {
 public:
  static Result<std::shared_ptr<SocksUdpListener>> Listen(const std::string& address, TunnelPtr tunnel,
                                                          Additions additions, UdpConfig config);
  virtual ~SocksUdpListener() = default;
  virtual const std::string& RawAddress() const = 0;
  virtual SocketAddr LocalAddr() const = 0;
  std::string Address() const { return LocalAddr().String(); }
  virtual void Close() = 0;
};
using SocksUdpListenerPtr = std::shared_ptr<SocksUdpListener>;

// A connection a protocol server has done with, for the tunnel.
struct Handoff {
  net::StreamPtr conn;
  Metadata metadata;
};
using HandoffPtr = std::unique_ptr<Handoff>;

// Runs a tunnel's connection, keeping the tunnel alive meanwhile.
asio::awaitable<void> WithTunnel(TunnelPtr tunnel, asio::awaitable<void> run);

// Gives the connection to the tunnel. The protocol server's state is gone by
// then: a relayed connection should not carry its handshake's memory.
asio::awaitable<void> HandOver(const TunnelPtr& tunnel, HandoffPtr handoff);

// Protocol servers. conn is owned by the server from here on; what they hand
// back goes to the tunnel, nullptr when they served or closed it themselves.
asio::awaitable<HandoffPtr> HandleSocks4(std::shared_ptr<net::BufferedStream> conn, AuthStorePtr store,
                                         const ServeContext& ctx);
asio::awaitable<HandoffPtr> HandleSocks5(std::shared_ptr<net::BufferedStream> conn, AuthStorePtr store,
                                         const ServeContext& ctx);
asio::awaitable<HandoffPtr> HandleHTTP(net::StreamPtr conn, AuthStorePtr store, const ServeContext& ctx);

// The dispatch of each TCP kind: SOCKS by the first byte (4, 5, else close),
// mixed (4, 5, else HTTP), HTTP.
Serve SocksServe(ServeContext ctx);
Serve MixedServe(ServeContext ctx);
Serve HTTPServe(ServeContext ctx);

// "localhost" becomes the loopback address of the network's family; other
// hosts must be IP literals ("invalid network address: %s"); empty is any.
Result<std::string> ListenHost(std::string_view network, std::string_view address);

// Listen options from the LAN settings and a routing mark.
std::vector<dialer::Option> ListenOptions(int routing_mark);

// A stream that first yields bytes already read from inner (what an HTTP
// parser read past the request).
net::StreamPtr WithPrefix(net::StreamPtr inner, std::span<const std::uint8_t> prefix);

// Relays both directions until either ends, then closes both.
asio::awaitable<void> Relay(net::StreamPtr a, net::StreamPtr b);

}  // namespace vornik::inbound
