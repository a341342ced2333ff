#include "adapter/outbound/socks5.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/server.h"
#include "adapter/outbound/socks5_client.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"

namespace vornik::outbound {

namespace asio = boost::asio;

namespace {

// The largest UDP payload plus the longest SOCKS5 header.
constexpr std::size_t kDatagramBuffer = 65535 + socks5::kMaxUDPHeaderLen;


// Datagrams through a UDP association. The association lives as long as its
// TCP control connection: when the server ends that, the relay socket is
// closed and reads end; closing this ends the control connection.
class Socks5PacketConn final : public PacketConn {
 public:
  Socks5PacketConn(net::StreamPtr control, net::StreamPtr relay, DNSPrefer prefer)
      : control_(std::move(control)),
        relay_(std::move(relay)),
        prefer_(prefer),
        ended_(std::make_shared<std::atomic<bool>>(false)),
        buffer_(kDatagramBuffer) {}

  ~Socks5PacketConn() override { Close(); }

  void Start() { asio::co_spawn(control_->get_executor(), Watch(control_, relay_, ended_), asio::detached); }

  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer into) override {
    for (bool again = false;; again = true) {
      // A cancellation that came while a dropped datagram was looked at
      // reached no read; starting another would not notice it.
      if (again && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return ReadResult{asio::error::operation_aborted, 0, SocketAddr{}};
      auto [ec, n] = co_await relay_->async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof && !ended_->load()) continue;  // an empty datagram carries no header
      if (ec) co_return ReadResult{ended_->load() ? net::error_code(asio::error::eof) : ec, 0, SocketAddr{}};
      auto header = socks5::ParseUDPHeader(std::span<const std::uint8_t>(buffer_.data(), n));
      // Fragments are not reassembled (few servers send them), and a source
      // given as a name has no place in a SocketAddr: both are dropped.
      if (!header || header->frag != 0 || header->addr.type == AddrType::DomainName) continue;
      std::size_t len = std::min(n - header->length, into.size());
      std::memcpy(into.data(), buffer_.data() + header->length, len);
      co_return ReadResult{net::error_code(), len, header->addr.ip};
    }
  }

  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr to) override {
    if (ended_->load()) co_return std::tuple{net::error_code(asio::error::broken_pipe), std::size_t{0}};
    std::array<std::uint8_t, socks5::kMaxUDPHeaderLen> header;
    std::size_t header_len = socks5::PutUDPHeader(to, header);
    if (header_len == 0) co_return std::tuple{net::error_code(asio::error::invalid_argument), std::size_t{0}};
    // One gathered write is one datagram.
    std::array<asio::const_buffer, 2> datagram{asio::buffer(header.data(), header_len), data};
    auto [ec, n] = co_await relay_->async_write_some(datagram, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::tuple{ended_->load() ? net::error_code(asio::error::broken_pipe) : ec, std::size_t{0}};
    co_return std::tuple{net::error_code(), data.size()};
  }

  asio::awaitable<Error> ResolveUDP(Metadata& md) override { return ResolveDestination(md, prefer_); }

  void Close() override {
    control_->Close();
    relay_->Close();
  }
  SocketAddr LocalAddr() const override { return relay_->LocalAddr(); }
  void SetReadDeadline(net::Deadline d) override { relay_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { relay_->SetWriteDeadline(d); }

 private:
  // Nothing arrives on the control connection after the reply; its end is
  // the end of the association.
  static asio::awaitable<void> Watch(net::StreamPtr control, net::StreamPtr relay,
                                     std::shared_ptr<std::atomic<bool>> ended) {
    std::array<std::uint8_t, 64> sink;
    net::error_code ec;
    while (!ec) {
      std::tie(ec, std::ignore) =
          co_await control->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    }
    if (ec != asio::error::operation_aborted) ended->store(true);
    relay->Close();
    control->Close();
  }

  net::StreamPtr control_;
  net::StreamPtr relay_;
  DNSPrefer prefer_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::vector<std::uint8_t> buffer_;
};

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, const Socks5Option& option, std::optional<ca::ClientConfig> tls)
      : Base(std::move(base)), server_(option.Server), tls_(std::move(tls)) {
    if (!option.UserName.empty() || !option.Password.empty())
      user_ = socks5::User{option.UserName, option.Password};
  }

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Dial(md));
  }

  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Associate(md));
  }

 private:
  asio::awaitable<Result<ConnPtr>> Dial(Metadata& md) {
    auto target = socks5::Addr::FromMetadata(md);
    if (!target) co_return target.error();
    auto opened = co_await Open(socks5::Command::Connect, *target);
    if (!opened) co_return opened.error();
    co_return NewConn(std::move(opened->first), md.RemoteAddress());
  }

  asio::awaitable<Result<PacketConnPtr>> Associate(Metadata& md) {
    // The address we will send from is not known before the relay socket
    // exists, so the server is told "any" (RFC 1928 allows zeros).
    socks5::Addr any;
    any.ip = IpAddr::V4(0u);
    auto opened = co_await Open(socks5::Command::UDPAssociate, any);
    if (!opened) co_return opened.error();
    auto& [control, relay] = *opened;

    std::string host = relay.domain;
    if (host.empty() && relay.ip.IsUnspecified()) {
      // "Any address" means: the server's own.
      SocketAddr server = control->RemoteAddr();
      host = server.Valid() ? server.ip.Unmap().String() : server_;
    } else if (host.empty()) {
      host = relay.ip.String();
    }
    std::string relay_addr = JoinHostPort(host, std::to_string(relay.port));
    if (co_await socks5::Cancelled()) {
      control->Close();
      co_return Aborted();
    }
    auto socket = co_await Dialer()->DialContext("udp", relay_addr);
    if (!socket) {
      control->Close();
      co_return Errorf("socks5 udp relay %s: %w", relay_addr, socket.error());
    }
    auto conn = std::make_shared<Socks5PacketConn>(std::move(control), std::move(socket).value(), Prefer());
    conn->SetRemoteDestination(md.RemoteAddress());
    conn->Start();
    co_return PacketConnPtr(std::move(conn));
  }

  // A server connection (in TLS when configured) through the handshake, and
  // the address the server bound for the request.
  asio::awaitable<Result<std::pair<net::StreamPtr, socks5::Addr>>> Open(socks5::Command command,
                                                                        const socks5::Addr& target) {
    auto dialed = co_await DialServer(Dialer(), Addr(), tls_);
    if (!dialed) co_return dialed.error();
    net::StreamPtr stream = std::move(dialed).value();
    auto bound = co_await socks5::ClientHandshake(*stream, command, target, user_ ? &*user_ : nullptr);
    if (!bound) {
      stream->Close();
      co_return bound.error();
    }
    co_return std::pair{std::move(stream), std::move(bound).value()};
  }

  std::string server_;
  std::optional<socks5::User> user_;
  std::optional<ca::ClientConfig> tls_;
};

}  // namespace

Result<ProxyAdapterPtr> NewSocks5(Socks5Option option) {
  if (option.UserName.size() > 255 || option.Password.size() > 255)
    return Errorf("socks5: username or password longer than 255 bytes");
  std::optional<ca::ClientConfig> tls;
  if (option.TLS) {
    auto config = ServerTLSConfig(option.Cert, option.Server);
    if (!config) return config.error();
    tls = std::move(config).value();
  }
  BaseOption base{option.Name, ServerAddr(option.Server, option.Port), AdapterType::Socks5, option.UDP, false,
                  std::move(option.Basic)};
  return ProxyAdapterPtr(std::make_shared<Socks5>(std::move(base), option, std::move(tls)));
}

}  // namespace vornik::outbound
