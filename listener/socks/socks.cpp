// SOCKS4/4a and SOCKS5 servers for one accepted connection.
#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/socket_stream.h"
#include "common/net/stream_helpers.h"
#include "listener/inbound.h"

namespace vornik::inbound {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error EndOfStream() { return Error::New("unexpected end of stream"); }
Error WriteFailed() { return Error::New("write failed"); }

// SOCKS errors read "SOCKS error: N".
Error SocksError(int code) { return Errorf("SOCKS error: %d", code); }

// Handshake replies are a few bytes the socket takes at once: written
// straight away (Sent), with an asynchronous write only for what it did not
// take (WriteRest). Sent reports in put what went out, or -1 on failure.
bool Sent(net::BufferedStream& s, const void* data, std::size_t n, long& put) {
  put = 0;
  auto* socket = s.Inner()->PassThroughSocket();
  if (!socket) return false;
  put = socket->WriteNow(data, n);
  if (put == -EAGAIN) put = 0;
  return put == static_cast<long>(n);
}

asio::awaitable<bool> WriteRest(net::BufferedStream& s, const void* data, std::size_t n, long put) {
  if (put < 0) co_return false;
  auto* rest = static_cast<const std::uint8_t*>(data) + put;
  n -= static_cast<std::size_t>(put);
  auto [ec, wrote] = co_await asio::async_write(s, asio::buffer(rest, n), kTuple);
  co_return !ec && wrote == n;
}

// The handshakes parse what the buffered stream has read (a client's whole
// message usually comes in one read) and consume it once parsed; Have reads
// only when Enough says it must.
bool Enough(const net::BufferedStream& s, std::size_t n) { return s.Buffered().size() >= n; }

asio::awaitable<bool> Have(net::BufferedStream& s, std::size_t n) {
  if (s.Buffered().size() >= n) co_return true;
  auto [ec, got] = co_await s.Peek(n);
  co_return got.size() >= n;
}

// The bytes from offset up to a zero byte, which is consumed too; more than
// 256 fails ("readUntilNull: data too long").
asio::awaitable<Result<std::string>> ReadUntilNull(net::BufferedStream& s, std::size_t offset) {
  constexpr std::size_t kMax = 256;
  for (;;) {
    auto have = s.Buffered().subspan(offset);
    auto end = std::find(have.begin(), have.end(), std::uint8_t{0});
    if (end != have.end()) {
      if (static_cast<std::size_t>(end - have.begin()) > kMax) co_return Error::New("readUntilNull: data too long");
      std::string out(have.begin(), end);
      s.Discard(offset + out.size() + 1);
      co_return out;
    }
    if (have.size() > kMax) co_return Error::New("readUntilNull: data too long");
    if (!Enough(s, offset + have.size() + 1) && !co_await Have(s, offset + have.size() + 1)) co_return EndOfStream();
  }
}

// The handshake of SOCKS4: the target and the user id, or why it failed.
struct Socks4Request {
  SocksAddr target;
  std::string user;
};

asio::awaitable<Result<Socks4Request>> Socks4Handshake(net::BufferedStream& s, const AuthenticatorPtr& auth) {
  std::array<std::uint8_t, 8> head;
  if (!Enough(s, head.size()) && !co_await Have(s, head.size())) co_return EndOfStream();
  std::copy_n(s.Buffered().begin(), head.size(), head.begin());
  if (head[0] != 4) co_return Error::New("version code mismatched");
  if (head[1] != 1) co_return Error::New("command not supported");
  auto user = co_await ReadUntilNull(s, head.size());
  if (!user) co_return user.error();
  std::uint16_t port = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  Socks4Request req;
  req.user = std::move(*user);
  // 0.0.0.x with x != 0 announces a host name (SOCKS4a).
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto host = co_await ReadUntilNull(s, 0);
    if (!host) co_return host.error();
    auto target = SocksAddr::Parse(JoinHostPort(*host, std::to_string(port)));
    if (!target) co_return target.error();
    req.target = *target;
  } else {
    req.target = SocksAddr::FromSocketAddr({IpAddr::V4({head[4], head[5], head[6], head[7]}), port});
  }
  bool granted = !auth || auth->Verify(req.user, "");
  std::array<std::uint8_t, 8> reply{0, static_cast<std::uint8_t>(granted ? 90 : 93), head[2], head[3],
                                    head[4], head[5], head[6], head[7]};
  long put;
  if (!Sent(s, reply.data(), reply.size(), put) && !co_await WriteRest(s, reply.data(), reply.size(), put))
    co_return WriteFailed();
  if (!granted) co_return Error::New("request rejected because the client program and identd report different user-ids");
  co_return req;
}

struct Socks5Request {
  std::uint8_t command = 0;
  SocksAddr target;
  std::string user;
};

// Up to and including the request; the reply is the caller's, so a UDP
// association is in place before the client learns it may send.
asio::awaitable<Result<Socks5Request>> Socks5Handshake(net::BufferedStream& s, AuthenticatorPtr auth) {
  if (!Enough(s, 2) && !co_await Have(s, 2)) co_return EndOfStream();
  std::size_t nmethods = s.Buffered()[1];
  if (!Enough(s, 2 + nmethods) && !co_await Have(s, 2 + nmethods)) co_return EndOfStream();
  // A client that offers only username/password gets it even without users,
  // so the name it gives is recorded.
  if (!auth && nmethods == 1 && s.Buffered()[2] == 2) auth = AlwaysValid();
  s.Discard(2 + nmethods);
  Socks5Request req;
  if (auth) {
    std::array<std::uint8_t, 2> choose{5, 2};
    long put;
    if (!Sent(s, choose.data(), 2, put) && !co_await WriteRest(s, choose.data(), 2, put)) co_return WriteFailed();
    if (!Enough(s, 2) && !co_await Have(s, 2)) co_return EndOfStream();
    std::size_t ulen = s.Buffered()[1];
    if (!Enough(s, 2 + ulen + 1) && !co_await Have(s, 2 + ulen + 1)) co_return EndOfStream();
    std::size_t plen = s.Buffered()[2 + ulen];
    if (!Enough(s, 3 + ulen + plen) && !co_await Have(s, 3 + ulen + plen)) co_return EndOfStream();
    auto b = s.Buffered();
    std::string user(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(ulen));
    std::string password(b.begin() + 3 + static_cast<std::ptrdiff_t>(ulen),
                         b.begin() + 3 + static_cast<std::ptrdiff_t>(ulen + plen));
    s.Discard(3 + ulen + plen);
    bool ok = !user.empty() && !password.empty() && auth->Verify(user, password);
    std::array<std::uint8_t, 2> status{1, static_cast<std::uint8_t>(ok ? 0 : 1)};
    if (!Sent(s, status.data(), 2, put) && !co_await WriteRest(s, status.data(), 2, put)) co_return WriteFailed();
    if (!ok) co_return Error::New("auth failed");
    req.user = std::move(user);
  } else {
    std::array<std::uint8_t, 2> choose{5, 0};
    long put;
    if (!Sent(s, choose.data(), 2, put) && !co_await WriteRest(s, choose.data(), 2, put)) co_return WriteFailed();
  }
  // VER CMD RSV, then the address: type byte, then up to 1 + 255 + 2 bytes.
  if (!Enough(s, 4) && !co_await Have(s, 4)) co_return EndOfStream();
  std::size_t len;
  switch (s.Buffered()[3]) {
    case 1: len = 4 + 4 + 2; break;
    case 4: len = 4 + 16 + 2; break;
    case 3:
      if (!Enough(s, 5) && !co_await Have(s, 5)) co_return EndOfStream();
      len = 4 + 1 + std::size_t{s.Buffered()[4]} + 2;
      break;
    default: co_return SocksError(8);
  }
  if (!Enough(s, len) && !co_await Have(s, len)) co_return EndOfStream();
  req.command = s.Buffered()[1];
  auto target = SocksAddr::Read(s.Buffered().subspan(3, len - 3));
  s.Discard(len);
  if (!target) co_return SocksError(8);
  req.target = *target;
  if (req.command != 1 && req.command != 3) co_return SocksError(7);
  co_return req;
}

// 05 00 00 and the connection's own address; its length, 0 when the
// connection has no address to give.
using Socks5ReplyBytes = std::array<std::uint8_t, 3 + SocksAddr::kMaxLen>;
std::size_t Socks5Reply(const net::BufferedStream& s, Socks5ReplyBytes& reply) {
  SocksAddr bound = SocksAddr::FromSocketAddr(s.LocalAddr());
  if (bound.Empty()) return 0;
  reply[0] = 5;
  reply[1] = 0;
  reply[2] = 0;
  std::copy(bound.Bytes().begin(), bound.Bytes().end(), reply.begin() + 3);
  return 3 + bound.Size();
}

HandoffPtr ToTunnel(std::shared_ptr<net::BufferedStream> conn, const SocksAddr& target, InboundType type,
                    std::string user, const ServeContext& ctx) {
  auto h = std::make_unique<Handoff>();
  h->metadata = NewSocket(target, *conn, type, ctx.additions);
  h->metadata.InUser = std::move(user);
  h->conn = std::move(conn);
  return h;
}

}  // namespace

asio::awaitable<void> WithTunnel(TunnelPtr tunnel, asio::awaitable<void> run) { co_await std::move(run); }

asio::awaitable<void> HandOver(const TunnelPtr& tunnel, HandoffPtr handoff) {
  net::ReleaseCachedFrames();
  auto next = tunnel->HandleTCPConn(std::move(handoff->conn), std::move(handoff->metadata));
  handoff.reset();
  return next;
}

asio::awaitable<HandoffPtr> HandleSocks4(std::shared_ptr<net::BufferedStream> conn, AuthStorePtr store,
                                         const ServeContext& ctx) {
  Result<Socks4Request> req = Error::New("handshake");
  {
    HandshakeDeadline deadline(conn);
    req = co_await Socks4Handshake(*conn, store->Authenticator());
  }
  if (!req) {
    conn->Close();
    co_return nullptr;
  }
  co_return ToTunnel(std::move(conn), req->target, InboundType::SOCKS4, std::move(req->user), ctx);
}

asio::awaitable<HandoffPtr> HandleSocks5(std::shared_ptr<net::BufferedStream> conn, AuthStorePtr store,
                                         const ServeContext& ctx) {
  std::optional<HandshakeDeadline> deadline(std::in_place, conn);
  auto req = co_await Socks5Handshake(*conn, store->Authenticator());
  if (!req) {
    conn->Close();
    co_return nullptr;
  }
  // UDP ASSOCIATE: the association lives as long as this connection.
  Associations::Token token = 0;
  bool associated = req->command == 3 && ctx.associations;
  if (associated) token = ctx.associations->Add(conn->RemoteAddr().ip.Unmap(), req->user);
  Socks5ReplyBytes reply;
  std::size_t len = Socks5Reply(*conn, reply);
  long put = 0;
  if (len == 0 || (!Sent(*conn, reply.data(), len, put) && !co_await WriteRest(*conn, reply.data(), len, put))) {
    if (associated) ctx.associations->Remove(token);
    conn->Close();
    co_return nullptr;
  }
  deadline.reset();
  if (req->command == 1) co_return ToTunnel(std::move(conn), req->target, InboundType::SOCKS5, std::move(req->user), ctx);
  std::array<std::uint8_t, 512> sink;
  for (;;) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
  if (associated) ctx.associations->Remove(token);
  conn->Close();
  co_return nullptr;
}

// ---- dispatch ---------------------------------------------------------------------------

namespace {

enum class Fallback { Close, HTTP };

asio::awaitable<HandoffPtr> Handshake(const ServeContext& ctx, Fallback fallback, net::StreamPtr conn,
                                      AuthStorePtr store) {
  auto buffered = std::make_shared<net::BufferedStream>(std::move(conn));
  std::optional<HandshakeDeadline> deadline(std::in_place, buffered);
  auto [ec, head] = co_await buffered->Peek(1);
  deadline.reset();  // each protocol bounds its own handshake
  if (!ec && !head.empty()) {
    if (head[0] == 4) co_return co_await HandleSocks4(std::move(buffered), std::move(store), ctx);
    if (head[0] == 5) co_return co_await HandleSocks5(std::move(buffered), std::move(store), ctx);
    if (fallback == Fallback::HTTP) co_return co_await HandleHTTP(std::move(buffered), std::move(store), ctx);
  }
  buffered->Close();
  co_return nullptr;
}

// By the first byte. A free function, not the lambda's body: the connection
// may outlive the listener and the lambda the listener holds. The handshake
// has its own frame, gone before the tunnel takes over.
asio::awaitable<void> ServeDispatch(std::shared_ptr<const ServeContext> ctx, Fallback fallback,
                                    net::StreamPtr conn, AuthStorePtr store) {
  HandoffPtr handoff = co_await Handshake(*ctx, fallback, std::move(conn), std::move(store));
  if (handoff) co_await HandOver(ctx->tunnel, std::move(handoff));
}

Serve Dispatch(ServeContext ctx, Fallback fallback) {
  auto shared = std::make_shared<const ServeContext>(std::move(ctx));
  return [shared, fallback](net::StreamPtr conn, AuthStorePtr store) {
    return ServeDispatch(shared, fallback, std::move(conn), std::move(store));
  };
}

asio::awaitable<void> ServeHTTP(std::shared_ptr<const ServeContext> ctx, net::StreamPtr conn, AuthStorePtr store) {
  HandoffPtr handoff = co_await HandleHTTP(std::move(conn), std::move(store), *ctx);
  if (handoff) co_await HandOver(ctx->tunnel, std::move(handoff));
}

}  // namespace

Serve SocksServe(ServeContext ctx) { return Dispatch(std::move(ctx), Fallback::Close); }
Serve MixedServe(ServeContext ctx) { return Dispatch(std::move(ctx), Fallback::HTTP); }
Serve HTTPServe(ServeContext ctx) {
  auto shared = std::make_shared<const ServeContext>(std::move(ctx));
  return [shared](net::StreamPtr conn, AuthStorePtr store) {
    return ServeHTTP(shared, std::move(conn), std::move(store));
  };
}

// ---- associations -----------------------------------------------------------------------

Associations::Token Associations::Add(const IpAddr& client, std::string user) {
  std::lock_guard lock(mu_);
  Token t = next_++;
  entries_.emplace(t, Entry{client, std::move(user)});
  return t;
}

void Associations::Remove(Token token) {
  std::lock_guard lock(mu_);
  entries_.erase(token);
}

std::optional<std::string> Associations::Find(const IpAddr& client) const {
  std::lock_guard lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->second.client == client) return it->second.user;
  }
  return std::nullopt;
}

}  // namespace vornik::inbound
