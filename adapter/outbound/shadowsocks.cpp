/*
 * Builds the Shadowsocks adapter and carries its TCP streams and UDP datagrams through one server.
 * NewShadowSocks checks the options once and hands the settings to ShadowSocks, whose Open stacks
 * each new stream: a TCP or carrier connection at the bottom, Mux.Cool or obfs framing if
 * configured, and the Shadowsocks stream on top. UDP takes one of two paths: SsPacketConn seals
 * each datagram for the server's UDP port and bypasses the plugin, while UoTPacketConn frames
 * datagrams inside a stream from Open and so passes through it. Both packet connections report
 * only sources given as an IP.
 */
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/server.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/carrier.h"
#include "adapter/outbound/unsupported.h"
#include "component/dialer/dialer.h"
#include "transport/muxcool/muxcool.h"
#include "transport/obfs/obfs.h"
#include "transport/shadowsocks/shadowsocks.h"

namespace vornik::outbound {

namespace asio = boost::asio;
namespace ss = shadowsocks;

namespace {

// Errors come back in the result tuple instead of being thrown, so the code after each await has
// to look at the error code itself.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// A UDP length field has 16 bits, so a buffer of this size holds the largest datagram without
// cutting it.
constexpr std::size_t kMaxDatagram = 65535;

// A host name wins over a known DstIP, so the name itself is sent and the server resolves it.
// Without a name the IP is unmapped first, so an IPv4-mapped IPv6 address goes out as plain IPv4.
ss::Socksaddr TargetOf(const Metadata& md) {
  ss::Socksaddr a;
  if (!md.Host.empty()) {
    a.domain = md.Host;
  } else {
    a.ip = md.DstIP.Unmap();
  }
  a.port = md.DstPort;
  return a;
}

// A SocketAddr carries no name, so the domain stays empty and the address is encoded as an IP.
ss::Socksaddr TargetOf(const SocketAddr& to) { return ss::Socksaddr{{}, to.ip.Unmap(), to.port}; }


asio::awaitable<bool> CancelledBetweenPackets(bool again) {
  // A cancellation that came while a dropped datagram was looked at reached
  // no read; starting another would not notice it.
  if (!again) co_return false;
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Datagrams to the server's UDP port, one sealed packet each.
class SsPacketConn final : public PacketConn {
 public:
  // The size of wbuf_ depends on codec_.Overhead(), and members are initialised in declaration
  // order, so codec_ must stay declared before wbuf_.
  SsPacketConn(net::StreamPtr socket, ss::MethodPtr method, DNSPrefer prefer)
      : socket_(std::move(socket)), codec_(std::move(method), false), prefer_(prefer),
        rbuf_(kMaxDatagram), wbuf_(kMaxDatagram + codec_.Overhead()) {}
  // After an explicit Close this closes the socket a second time, so the stream has to accept
  // repeated calls.
  ~SsPacketConn() override { Close(); }

  // One call may consume several datagrams, as it loops until one can be returned or the socket
  // fails. Each is received into rbuf_ first, so two reads on the same connection must not
  // overlap.
  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer into) override {
    for (bool again = false;; again = true) {
      if (co_await CancelledBetweenPackets(again))
        co_return ReadResult{asio::error::operation_aborted, 0, SocketAddr{}};
      auto [ec, n] = co_await socket_->async_read_some(asio::buffer(rbuf_), kTok);
      if (ec == asio::error::eof) continue;  // an empty datagram
      if (ec) co_return ReadResult{ec, 0, SocketAddr{}};
      // Datagrams that do not open are someone else's (or forged): dropped.
      auto packet = codec_.Decode(std::span(rbuf_.data(), n));
      // A source given as a name does not fit into the SocketAddr of the result, so that packet is
      // dropped as well.
      if (!packet || !packet->addr.domain.empty()) continue;
      // A payload larger than the caller's buffer is cut without an error: 1400 bytes read into a
      // 1200-byte buffer return 1200, and the other 200 are lost.
      std::size_t len = std::min(packet->payload.size(), into.size());
      std::memcpy(into.data(), packet->payload.data(), len);
      co_return ReadResult{net::error_code(), len, SocketAddr{packet->addr.ip, packet->addr.port}};
    }
  }

  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr to) override {
    // The sealed packet stays in wbuf_ until the write below completes, so a second WriteTo must
    // not start before this one has ended.
    auto sealed = codec_.Encode(TargetOf(to), {static_cast<const std::uint8_t*>(data.data()), data.size()}, wbuf_);
    if (!sealed) co_return std::tuple{net::error_code(asio::error::invalid_argument), std::size_t{0}};
    auto [ec, n] = co_await socket_->async_write_some(asio::buffer(wbuf_.data(), *sealed), kTok);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    // The caller gets the size of its own payload, not the sealed size n: a 100-byte datagram
    // reports 100.
    co_return std::tuple{net::error_code(), data.size()};
  }

  asio::awaitable<Error> ResolveUDP(Metadata& md) override { return ResolveDestination(md, prefer_); }
  void Close() override { socket_->Close(); }
  SocketAddr LocalAddr() const override { return socket_->LocalAddr(); }
  void SetReadDeadline(net::Deadline d) override { socket_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { socket_->SetWriteDeadline(d); }

 private:
  net::StreamPtr socket_;
  ss::PacketCodec codec_;
  DNSPrefer prefer_;
  std::vector<std::uint8_t> rbuf_;
  std::vector<std::uint8_t> wbuf_;
};

// Datagrams framed inside one Shadowsocks stream. A read or write broken off
// inside a packet leaves the framing unknown, so it ends the connection.
class UoTPacketConn final : public PacketConn {
 public:
  // Only version 2 sends a request ahead of the packets; with version 1 destination_ is stored but
  // not used.
  UoTPacketConn(net::StreamPtr stream, int version, ss::Socksaddr destination, DNSPrefer prefer)
      : stream_(std::move(stream)), request_pending_(version == 2), destination_(std::move(destination)),
        prefer_(prefer) {}
  ~UoTPacketConn() override { Close(); }

  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer into) override {
    for (bool again = false;; again = true) {
      if (co_await CancelledBetweenPackets(again))
        co_return ReadResult{asio::error::operation_aborted, 0, SocketAddr{}};
      auto [ec, from, len] = co_await ss::ReadUoTPacketHeader(*stream_);
      if (ec) co_return Broken(ec);
      // The payload is read straight into the caller's buffer, and len - take bytes are left in
      // the stream for the loop below.
      std::size_t take = std::min(len, into.size());
      auto [rec, n] = co_await asio::async_read(*stream_, asio::buffer(into.data(), take), kTok);
      if (rec) co_return Broken(rec);
      // The rest of a packet larger than the caller's buffer is dropped.
      for (std::size_t left = len - take; left != 0;) {
        // For a 5000-byte packet and a 1500-byte buffer, 3500 bytes are left: the loop reads 2048,
        // then 1452, and the stream stands at the next packet header.
        std::array<std::uint8_t, 2048> sink;
        auto [sec, s] = co_await asio::async_read(*stream_, asio::buffer(sink.data(), std::min(left, sink.size())), kTok);
        if (sec) co_return Broken(sec);
        left -= s;
      }
      // The name check comes after the whole payload has been consumed; skipping earlier would
      // make the next pass read payload bytes as a header.
      if (!from.domain.empty()) continue;
      co_return ReadResult{net::error_code(), take, SocketAddr{from.ip, from.port}};
    }
  }

  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr to) override {
    // Large enough for the one-time request and a packet header together, so both can go out in
    // front of the same payload.
    std::array<std::uint8_t, 1 + ss::kMaxSocksaddrLen + ss::kMaxUoTHeaderLen> head;
    std::size_t at = 0;
    if (request_pending_) {
      // Version 2 names the association's first destination once, in front
      // of the first packet; packets still carry their own addresses.
      at = ss::PutUoTRequest(false, destination_, head.data());
      if (at == 0) co_return std::tuple{net::error_code(asio::error::invalid_argument), std::size_t{0}};
    }
    // The header directly follows the request; when none is pending, at is 0 and the header starts
    // the buffer.
    std::size_t h = ss::PutUoTPacketHeader(TargetOf(to), data.size(), head.data() + at);
    if (h == 0) co_return std::tuple{net::error_code(asio::error::invalid_argument), std::size_t{0}};
    std::array<asio::const_buffer, 2> packet{asio::buffer(head.data(), at + h), data};
    auto [ec, n] = co_await asio::async_write(*stream_, packet, kTok);
    if (ec) {
      // With no byte sent the framing is intact, so the stream stays open and a pending request
      // goes out with the next packet. After a partial write the server would take the next packet
      // for the rest of this one.
      if (n != 0) stream_->Close();
      co_return std::tuple{ec, std::size_t{0}};
    }
    // Cleared only after a complete write, so a first packet that failed does not lose the
    // request.
    request_pending_ = false;
    co_return std::tuple{net::error_code(), data.size()};
  }

  asio::awaitable<Error> ResolveUDP(Metadata& md) override { return ResolveDestination(md, prefer_); }
  void Close() override { stream_->Close(); }
  SocketAddr LocalAddr() const override { return stream_->LocalAddr(); }
  void SetReadDeadline(net::Deadline d) override { stream_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { stream_->SetWriteDeadline(d); }

 private:
  // Every error but end of stream closes the stream, a cancelled read included, since part of a
  // header or payload may already be consumed. End of stream is passed on as it is, and the stream
  // is closed later by Close or the destructor.
  ReadResult Broken(net::error_code ec) {
    if (ec != asio::error::eof) stream_->Close();
    return ReadResult{ec, 0, SocketAddr{}};
  }

  net::StreamPtr stream_;
  bool request_pending_;
  ss::Socksaddr destination_;
  DNSPrefer prefer_;
};

// "plugin: v2ray-plugin": the stream to the server goes over WebSocket,
// with TLS when asked. Its UDP still goes straight to the server's port, as
// the plugin carries TCP only.
struct V2rayPluginOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  std::map<std::string, std::string> Headers;
  bool Mux = true;  // the plugin's server expects Mux.Cool framing unless told otherwise
  bool V2rayHttpUpgrade = false;
  CertOption Cert;

  static constexpr auto Fields() {
    using structure::Field;
    using O = V2rayPluginOption;
    return std::tuple{
        Field("mode", &O::Mode),
        Field("host,omitempty", &O::Host),
        Field("path,omitempty", &O::Path),
        Field("tls,omitempty", &O::TLS),
        Field("headers,omitempty", &O::Headers),
        Field("mux,omitempty", &O::Mux),
        Field("v2ray-http-upgrade,omitempty", &O::V2rayHttpUpgrade),
        Field(",squash", &O::Cert),
    };
  }
};

// "plugin: obfs": simple-obfs in front of the server; UDP goes to the
// server's own port, as the plugin carries TCP only.
struct SimpleObfsOption {
  std::string Mode;
  std::string Host;

  static constexpr auto Fields() {
    using structure::Field;
    using O = SimpleObfsOption;
    return std::tuple{
        Field("mode", &O::Mode),
        Field("host,omitempty", &O::Host),
    };
  }
};

// Turns the plugin options into the obfs layer's settings. The mode must be exactly "http" or
// "tls"; an empty or different one fails, and NewShadowSocks then creates no adapter.
Result<obfs::Config> SimpleObfsConfig(const ShadowSocksOption& option) {
  SimpleObfsOption plugin;
  if (auto err = structure::Decoder().Decode(option.PluginOpts, plugin)) return err;
  obfs::Config config;
  if (plugin.Mode == "http") {
    config.mode = obfs::Mode::Http;
  } else if (plugin.Mode == "tls") {
    config.mode = obfs::Mode::Tls;
  } else {
    return Errorf("obfs mode error: %s", plugin.Mode);
  }
  // This name goes only to the obfs layer; the connection itself is still dialed to the adapter's
  // own server address.
  config.host = plugin.Host.empty() ? "bing.com" : plugin.Host;
  config.port = static_cast<std::uint16_t>(option.Port);
  return config;
}

// Holds the checked settings and opens a new transport from them for each dial or packet
// connection. The cipher method is shared by all of these, while sockets and framing state belong
// to the single connection.
class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ss::MethodPtr method, bool uot, int uot_version, std::optional<Carrier> carrier,
              std::optional<muxcool::Target> mux, std::optional<obfs::Config> obfs)
      : Base(std::move(base)), method_(std::move(method)), uot_(uot), uot_version_(uot_version),
        carrier_(std::move(carrier)), mux_(mux), obfs_(std::move(obfs)) {}

  bool SupportUOT() const override { return uot_; }

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    // Open has not sent the request yet, which is what need_handshake passes on to NewConn below.
    auto stream = co_await Open(TargetOf(md));
    if (!stream) co_return stream.error();
    co_return NewConn(std::move(stream).value(), md.RemoteAddress(), /*need_handshake=*/true);
  }

  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& md) override {
    PacketConnPtr conn;
    if (uot_) {
      // The stream is opened to the special destination of the chosen version, not to the real
      // one. The real destination goes to UoTPacketConn, which names it in the version 2 request
      // and in packet headers.
      auto stream = co_await Open(ss::UoTDestination(uot_version_));
      if (!stream) co_return stream.error();
      conn = std::make_shared<UoTPacketConn>(std::move(stream).value(), uot_version_, TargetOf(md), Prefer());
    } else {
      // This path does not use Open, so carrier, mux and obfs settings have no effect on it.
      auto socket = co_await Dialer()->DialContext("udp", Addr());
      if (!socket) co_return Errorf("%s connect error: %w", Addr(), socket.error());
      conn = std::make_shared<SsPacketConn>(std::move(socket).value(), method_, Prefer());
    }
    conn->SetRemoteDestination(md.RemoteAddress());
    co_return conn;
  }

 private:
  // A stream to target through the server. Nothing is exchanged yet: the
  // request goes out with the first write (or read).
  asio::awaitable<Result<net::StreamPtr>> Open(ss::Socksaddr target) {
    // A length of 0 marks a target that cannot be encoded, so it is refused before a connection is
    // spent on it.
    if (ss::SocksaddrLen(target) == 0) co_return Errorf("shadowsocks: invalid destination %s", target.String());
    auto inner = carrier_ ? co_await DialCarrier(Dialer(), Addr(), *carrier_) : co_await Dialer()->DialContext("tcp", Addr());
    if (!inner) co_return Errorf("%s connect error: %w", Addr(), inner.error());
    // The order fixes what the server sees: plugin framing outside, Shadowsocks bytes inside.
    // NewShadowSocks sets mux_ only together with a carrier and obfs_ only without one, so at most
    // one of these two layers is added.
    if (mux_) inner = muxcool::Client(std::move(inner).value(), *mux_);
    if (obfs_) inner = obfs::Client(std::move(inner).value(), *obfs_);
    co_return ss::NewClientStream(std::move(inner).value(), method_, std::move(target));
  }

  ss::MethodPtr method_;
  bool uot_;
  int uot_version_;
  std::optional<Carrier> carrier_;
  std::optional<muxcool::Target> mux_;  // one Mux.Cool session per carrier connection
  std::optional<obfs::Config> obfs_;
};

// Returns the WebSocket carrier and, through mux, the Mux.Cool target if the plugin options ask
// for it. The mux argument is set before MakeCarrier can fail, so its value counts only when the
// result is a success.
Result<Carrier> V2rayPluginCarrier(const ShadowSocksOption& option, std::optional<muxcool::Target>& mux) {
  V2rayPluginOption plugin;
  if (auto err = structure::Decoder().Decode(option.PluginOpts, plugin)) return err;
  if (plugin.Mux) mux = muxcool::Target{option.Server, static_cast<std::uint16_t>(option.Port)};
  WSOptions ws;
  ws.Path = plugin.Path;
  ws.Headers = plugin.Headers;
  // The host option replaces a "Host" entry from the headers option, so it must be applied after
  // the headers are copied.
  if (!plugin.Host.empty()) ws.Headers["Host"] = plugin.Host;
  ws.V2rayHttpUpgrade = plugin.V2rayHttpUpgrade;
  std::string pending;
  // A different mode is not refused here but described to MakeCarrier: mode "quic" gives the text
  // "v2ray-plugin mode quic".
  if (plugin.Mode != "websocket") pending = "v2ray-plugin mode " + plugin.Mode;
  // The cert and ws pointers refer to locals of this function, so they are valid only until it
  // returns.
  return MakeCarrier({.kind = "ss",
                      .server = option.Server,
                      .network = "ws",
                      .tls = plugin.TLS,
                      .server_name = plugin.Host,
                      .cert = &plugin.Cert,
                      .ws = &ws,
                      .proxy = option.Name,
                      .pending = std::move(pending)});
}

}  // namespace

// Cipher and password are checked before the plugin is looked at, so a bad cipher fails even when
// the plugin is unsupported. Each failure carries the server address, to tell entries of a profile
// apart.
Result<ProxyAdapterPtr> NewShadowSocks(ShadowSocksOption option) {
  std::string addr = ServerAddr(option.Server, option.Port);
  auto method = ss::Method::New(option.Cipher, option.Password);
  if (!method) return Errorf("ss %s initialize error: %w", addr, method.error());
  std::optional<Carrier> carrier;
  std::optional<muxcool::Target> mux;
  std::optional<obfs::Config> obfs;
  if (option.Plugin == "obfs") {
    auto c = SimpleObfsConfig(option);
    if (!c) return Errorf("ss %s initialize error: %w", addr, c.error());
    obfs = std::move(c).value();
  } else if (option.Plugin == "v2ray-plugin") {
    auto c = V2rayPluginCarrier(option, mux);
    if (!c) return Errorf("ss %s initialize error: %w", addr, c.error());
    // Only the two plugin branches fill these optionals; with an empty plugin or "none" they stay
    // unset and Open uses a bare TCP connection.
    carrier = std::move(c).value();
  } else if (!option.Plugin.empty() && option.Plugin != "none") {
    // Loaded all the same, so the rest of the profile runs; dials fail.
    std::string pending = "ss plugin " + option.Plugin;
    LogPending(option.Name, pending);
    BaseOption base{option.Name, std::move(addr), AdapterType::Shadowsocks, option.UDP, false, std::move(option.Basic)};
    // This return comes before the version check below, so an entry with an unsupported plugin
    // loads even if its UDP over TCP version is unknown.
    return NewUnsupported(pending, std::move(base));
  }
  // An unset version arrives as 0 and means version 1.
  int uot_version = option.UDPOverTCPVersion == 0 ? 1 : option.UDPOverTCPVersion;
  // The version matters only when UDP over TCP is on: version 3 fails then, but is ignored when
  // the feature is off.
  if (option.UDPOverTCP && uot_version != 1 && uot_version != 2)
    return Errorf("ss %s initialize error: %w", addr,
                  Errorf("unknown udp over tcp protocol version: %d", option.UDPOverTCPVersion));
  // The address is moved away here, so every error message that names it has to be built above
  // this point.
  BaseOption base{option.Name, std::move(addr), AdapterType::Shadowsocks, option.UDP, false,
                  std::move(option.Basic)};
  return ProxyAdapterPtr(
      std::make_shared<ShadowSocks>(std::move(base), std::move(method).value(), option.UDPOverTCP, uot_version,
                                    std::move(carrier), std::move(mux), std::move(obfs)));
}

}  // namespace vornik::outbound
