// SOCKS4/4a and SOCKS5 servers for one accepted connection.
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "listener/inbound.h"

namespace vornik::inbound {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// SOCKS errors read "SOCKS error: N".
Error SocksError(int code) { return Errorf("SOCKS error: %d", code); }

asio::awaitable<bool> ReadFull(net::Stream& s, void* data, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), kTuple);
  co_return !ec && got == n;
}

asio::awaitable<bool> WriteAll(net::Stream& s, const void* data, std::size_t n) {
  auto [ec, put] = co_await asio::async_write(s, asio::buffer(data, n), kTuple);
  co_return !ec && put == n;
}

// Bytes up to a zero byte; more than 256 fails ("readUntilNull: data too long").
asio::awaitable<Result<std::string>> ReadUntilNull(net::Stream& s) {
  std::string out;
  for (;;) {
    char c;
    if (!co_await ReadFull(s, &c, 1)) co_return Error::New("unexpected end of stream");
    if (c == 0) co_return out;
    if (out.size() == 256) co_return Error::New("readUntilNull: data too long");
    out.push_back(c);
  }
}

// The handshake of SOCKS4: the target and the user id, or why it failed.
struct Socks4Request {
  SocksAddr target;
  std::string user;
};

asio::awaitable<Result<Socks4Request>> Socks4Handshake(net::Stream& s, const AuthenticatorPtr& auth) {
  std::array<std::uint8_t, 8> head;
  if (!co_await ReadFull(s, head.data(), head.size())) co_return Error::New("unexpected end of stream");
  if (head[0] != 4) co_return Error::New("version code mismatched");
  if (head[1] != 1) co_return Error::New("command not supported");
  auto user = co_await ReadUntilNull(s);
  if (!user) co_return user.error();
  std::uint16_t port = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  Socks4Request req;
  req.user = std::move(*user);
  // 0.0.0.x with x != 0 announces a host name (SOCKS4a).
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto host = co_await ReadUntilNull(s);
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
  if (!co_await WriteAll(s, reply.data(), reply.size())) co_return Error::New("write failed");
  if (!granted) co_return Error::New("request rejected because the client program and identd report different user-ids");
  co_return req;
}

struct Socks5Request {
  std::uint8_t command = 0;
  SocksAddr target;
  std::string user;
};

asio::awaitable<Result<Socks5Request>> Socks5Handshake(net::Stream& s, AuthenticatorPtr auth) {
  std::array<std::uint8_t, 259> buf;
  if (!co_await ReadFull(s, buf.data(), 2)) co_return Error::New("unexpected end of stream");
  std::size_t nmethods = buf[1];
  if (!co_await ReadFull(s, buf.data() + 2, nmethods)) co_return Error::New("unexpected end of stream");
  // A client that offers only username/password gets it even without users,
  // so the name it gives is recorded.
  if (!auth && nmethods == 1 && buf[2] == 2) auth = AlwaysValid();
  Socks5Request req;
  if (auth) {
    std::array<std::uint8_t, 2> choose{5, 2};
    if (!co_await WriteAll(s, choose.data(), 2)) co_return Error::New("write failed");
    std::uint8_t h[2];
    if (!co_await ReadFull(s, h, 2)) co_return Error::New("unexpected end of stream");
    std::string user(h[1], '\0');
    if (!co_await ReadFull(s, user.data(), user.size())) co_return Error::New("unexpected end of stream");
    std::uint8_t plen;
    if (!co_await ReadFull(s, &plen, 1)) co_return Error::New("unexpected end of stream");
    std::string password(plen, '\0');
    if (!co_await ReadFull(s, password.data(), password.size())) co_return Error::New("unexpected end of stream");
    bool ok = !user.empty() && !password.empty() && auth->Verify(user, password);
    std::array<std::uint8_t, 2> status{1, static_cast<std::uint8_t>(ok ? 0 : 1)};
    if (!co_await WriteAll(s, status.data(), 2)) co_return Error::New("write failed");
    if (!ok) co_return Error::New("auth failed");
    req.user = std::move(user);
  } else {
    std::array<std::uint8_t, 2> choose{5, 0};
    if (!co_await WriteAll(s, choose.data(), 2)) co_return Error::New("write failed");
  }
  // VER CMD RSV, then the address: type byte, then up to 1 + 255 + 2 bytes.
  if (!co_await ReadFull(s, buf.data(), 4)) co_return Error::New("unexpected end of stream");
  req.command = buf[1];
  std::size_t rest;
  switch (buf[3]) {
    case 1: rest = 6; break;
    case 4: rest = 18; break;
    case 3:
      if (!co_await ReadFull(s, buf.data() + 4, 1)) co_return Error::New("unexpected end of stream");
      rest = std::size_t{buf[4]} + 2;
      if (!co_await ReadFull(s, buf.data() + 5, rest)) co_return Error::New("unexpected end of stream");
      rest = 0;
      break;
    default: co_return SocksError(8);
  }
  if (rest != 0 && !co_await ReadFull(s, buf.data() + 4, rest)) co_return Error::New("unexpected end of stream");
  auto target = SocksAddr::Read(std::span<const std::uint8_t>(buf.data() + 3, buf.size() - 3));
  if (!target) co_return SocksError(8);
  req.target = *target;
  if (req.command != 1 && req.command != 3) co_return SocksError(7);
  SocksAddr bound = SocksAddr::FromSocketAddr(s.LocalAddr());
  if (bound.Empty()) co_return SocksError(8);
  std::array<std::uint8_t, 3 + SocksAddr::kMaxLen> reply{5, 0, 0};
  std::copy(bound.Bytes().begin(), bound.Bytes().end(), reply.begin() + 3);
  if (!co_await WriteAll(s, reply.data(), 3 + bound.Size())) co_return Error::New("write failed");
  co_return req;
}

}  // namespace

asio::awaitable<void> HandleSocks4(std::shared_ptr<net::BufferedStream> conn, AuthStorePtr store,
                                   const ServeContext& ctx) {
  auto req = co_await Socks4Handshake(*conn, store->Authenticator());
  if (!req) {
    conn->Close();
    co_return;
  }
  Metadata m = NewSocket(req->target, *conn, InboundType::SOCKS4, ctx.additions);
  m.InUser = req->user;
  co_await ctx.tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

asio::awaitable<void> HandleSocks5(std::shared_ptr<net::BufferedStream> conn, AuthStorePtr store,
                                   const ServeContext& ctx) {
  AuthenticatorPtr auth = store->Authenticator();
  auto req = co_await Socks5Handshake(*conn, auth);
  if (!req) {
    conn->Close();
    co_return;
  }
  if (req->command == 1) {
    Metadata m = NewSocket(req->target, *conn, InboundType::SOCKS5, ctx.additions);
    m.InUser = req->user;
    co_await ctx.tunnel->HandleTCPConn(std::move(conn), std::move(m));
    co_return;
  }
  // UDP ASSOCIATE: the association lives as long as this connection.
  Associations::Token token = 0;
  if (ctx.associations) token = ctx.associations->Add(conn->RemoteAddr().ip.Unmap(), req->user);
  std::array<std::uint8_t, 512> sink;
  for (;;) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
  if (ctx.associations) ctx.associations->Remove(token);
  conn->Close();
}

// ---- dispatch ---------------------------------------------------------------------------

namespace {

enum class Fallback { Close, HTTP };

Serve Dispatch(ServeContext ctx, Fallback fallback) {
  auto shared = std::make_shared<const ServeContext>(std::move(ctx));
  return [shared, fallback](net::StreamPtr conn, AuthStorePtr store) -> asio::awaitable<void> {
    auto buffered = std::make_shared<net::BufferedStream>(std::move(conn));
    auto [ec, head] = co_await buffered->Peek(1);
    if (ec || head.empty()) {
      buffered->Close();
      co_return;
    }
    switch (head[0]) {
      case 4: co_await HandleSocks4(std::move(buffered), std::move(store), *shared); break;
      case 5: co_await HandleSocks5(std::move(buffered), std::move(store), *shared); break;
      default:
        if (fallback == Fallback::HTTP) {
          co_await HandleHTTP(std::move(buffered), std::move(store), *shared);
        } else {
          buffered->Close();
        }
    }
  };
}

}  // namespace

Serve SocksServe(ServeContext ctx) { return Dispatch(std::move(ctx), Fallback::Close); }
Serve MixedServe(ServeContext ctx) { return Dispatch(std::move(ctx), Fallback::HTTP); }
Serve HTTPServe(ServeContext ctx) {
  auto shared = std::make_shared<const ServeContext>(std::move(ctx));
  return [shared](net::StreamPtr conn, AuthStorePtr store) -> asio::awaitable<void> {
    co_await HandleHTTP(std::move(conn), std::move(store), *shared);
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
