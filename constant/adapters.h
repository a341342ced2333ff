// What outbound adapters, proxies and their connections are to the rest of
// the kernel.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/error.h"
#include "common/net/stream.h"
#include "constant/chain.h"
#include "constant/enums.h"
#include "constant/metadata.h"
#include "constant/range.h"

namespace vornik {

namespace dialer {
class NetDialer;
}

// Every adapter's failure for a network it does not carry.
extern const Error ErrNotSupport;  // "not supported"

// 16-bit delays in milliseconds: 0 in a history means a failed test,
// 65535 no usable delay.
inline constexpr std::uint16_t kNoDelay = 0xFFFF;

struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
};

struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  std::uint16_t Delay = 0;
};

struct ProxyState {
  bool Alive = true;
  std::vector<DelayHistory> History;
};

class ProxyAdapter;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

// The way out a connection took, last hop first.
class Connection {
 public:
  virtual ~Connection() = default;
  void AppendToChains(const ProxyAdapter& adapter);
  const Chain& Chains() const { return chain_; }
  const Chain& ProviderChains() const { return provider_chain_; }
  const std::string& RemoteDestination() const { return remote_destination_; }
  void SetRemoteDestination(std::string d) { remote_destination_ = std::move(d); }

 private:
  Chain chain_;
  Chain provider_chain_;
  std::string remote_destination_;
};

// An outbound stream connection.
class Conn : public net::Stream, public Connection {
 public:
  // True when the protocol sends its request header with the first data, so
  // the tunnel hands over the client's early bytes before relaying.
  virtual bool NeedHandshake() const { return false; }
};
using ConnPtr = std::shared_ptr<Conn>;

// A Conn over another stream, forwarding every stream operation to it.
// Wrappers of a connection derive from it and override what they change.
class StreamConn : public Conn {
 public:
  explicit StreamConn(net::StreamPtr s, bool need_handshake = false)
      : s_(std::move(s)), need_handshake_(need_handshake) {}
  // Wraps another connection: its chains, destination and handshake need.
  explicit StreamConn(const ConnPtr& c) : StreamConn(c, c->NeedHandshake()) {
    static_cast<Connection&>(*this) = static_cast<const Connection&>(*c);
  }
  executor_type get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer b, net::IoHandler h) override { s_->AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(std::span<const boost::asio::const_buffer> b, net::IoHandler h) override {
    s_->AsyncWriteSome(b, std::move(h));
  }
  void ShutdownWrite() override { s_->ShutdownWrite(); }
  void Close() override { s_->Close(); }
  SocketAddr LocalAddr() const override { return s_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { s_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { s_->SetWriteDeadline(d); }
  net::SocketStream* PassThroughSocket() override { return s_->PassThroughSocket(); }
  bool NeedHandshake() const override { return need_handshake_; }

 protected:
  net::StreamPtr s_;

 private:
  bool need_handshake_;
};

// need_handshake: the protocol's request header goes out with the first write.
ConnPtr NewConn(net::StreamPtr stream, std::string remote_destination = {}, bool need_handshake = false);

// An outbound datagram connection.
class PacketConn : public Connection {
 public:
  using ReadResult = std::tuple<net::error_code, std::size_t, SocketAddr>;
  virtual boost::asio::awaitable<ReadResult> ReadFrom(boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(boost::asio::const_buffer data,
                                                                                  SocketAddr to) = 0;
  // Lets the outbound resolve metadata.Host into DstIP its own way.
  virtual boost::asio::awaitable<Error> ResolveUDP(Metadata& metadata) = 0;
  virtual void Close() = 0;
  virtual SocketAddr LocalAddr() const = 0;
  virtual void SetReadDeadline(net::Deadline d) = 0;
  virtual void SetWriteDeadline(net::Deadline d) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// One outbound protocol, group or built-in. Deadlines and cancellation come
// from the awaiting coroutine (cancellation slots, timers raced against it).
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  virtual const std::string& Name() const = 0;
  virtual AdapterType Type() const = 0;
  // "server:port", brackets around an IPv6 server.
  virtual const std::string& Addr() const = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const { return false; }
  virtual vornik::ProxyInfo ProxyInfo() const = 0;
  // True for adapters that carry IP packets and need an IP destination.
  virtual bool IsL3Protocol(const Metadata&) const { return false; }

  virtual boost::asio::awaitable<Result<ConnPtr>> DialContext(Metadata& metadata) = 0;
  virtual boost::asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& metadata) = 0;

  // The member a group would use now for this metadata; nullptr for others.
  virtual ProxyPtr Unwrap(const Metadata&, bool touch) { return nullptr; }
  virtual Result<boost::json::object> MarshalJSON() const = 0;
  virtual void Close() {}
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// An adapter with its liveness and delay history.
class Proxy : public ProxyAdapter {
 public:
  virtual const ProxyAdapterPtr& Adapter() const = 0;
  virtual bool Alive() const = 0;
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  virtual std::vector<vornik::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  virtual std::uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Measures one HEAD request to url through this proxy and records it.
  virtual boost::asio::awaitable<Result<std::uint16_t>> URLTest(std::string url,
                                                                 IntRanges<std::uint16_t> expected) = 0;
};

// The tunnel as adapters, providers and controllers see it: where a proxy
// is looked up by name (`dialer-proxy`, API selections).
class ProxyLookup {
 public:
  virtual ~ProxyLookup() = default;
  virtual ProxyPtr FindProxy(std::string_view name) const = 0;
  // A dialer whose connections (TCP, or UDP bound to its target) go through
  // proxy and are listed among the tracked connections; nullptr where
  // nothing tracks them.
  virtual std::shared_ptr<dialer::NetDialer> InnerDialer(ProxyPtr proxy) const { return nullptr; }
};

}  // namespace vornik
