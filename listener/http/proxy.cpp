// The HTTP proxy server for one client connection: CONNECT, forwarded
// absolute-URI requests over a per-connection pool of tunnel connections,
// upgrades, Basic proxy authentication and keep-alive.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/async_mutex.h"
#include "common/net/pipe.h"
#include "common/net/socket_stream.h"
#include "component/ca/ca.h"
#include "component/http/tls_stream.h"
#include "listener/http/headers.h"
#include "listener/inbound.h"
#include "log/log.h"

namespace vornik::inbound {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxIdle = 100;
constexpr auto kIdleTimeout = 90s;
constexpr auto kKeepAliveWait = 60s;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// What may wait unparsed: a head, a chunk header or a trailer section must
// fit, so a hostile peer can neither grow the buffer without bound nor hand
// the header store a field too long for it (which throws).
constexpr std::size_t kMaxBuffered = kHeaderLimit;
constexpr auto kTlsHandshakeTimeout = 10s;
constexpr auto kUpgradeTlsTimeout = 5s;

using Request = bhttp::request<bhttp::buffer_body>;
using Response = bhttp::response<bhttp::buffer_body>;

// One tunnel connection of the upstream pool, with what was read past the
// last response.
struct Upstream {
  net::StreamPtr stream;
  beast::flat_buffer buffer{kMaxBuffered};
  std::string key;
  net::Clock::time_point idle_since;
};
using UpstreamPtr = std::unique_ptr<Upstream>;

// What one connection keeps between requests.
struct Session {
  net::StreamPtr conn;
  AuthStorePtr store;
  const ServeContext* ctx = nullptr;
  beast::flat_buffer in{kMaxBuffered};
  AsyncMutex read_lock;
  std::deque<UpstreamPtr> idle;
  bool trusted = false;
  std::string verified_user;
  std::optional<std::string> previous_user;
  std::optional<ca::ClientConfig> tls;  // made on the first https request

  Session(net::StreamPtr c, AuthStorePtr s, const ServeContext& x, asio::any_io_executor ex)
      : conn(std::move(c)), store(std::move(s)), ctx(&x), read_lock(std::move(ex)) {}

  void CloseIdle() {
    for (auto& u : idle) u->stream->Close();
    idle.clear();
  }

  Result<const ca::ClientConfig*> TlsConfig() {
    if (!tls) {
      auto config = ca::GetTLSConfig({});
      if (!config) return config.error();
      tls.emplace(std::move(*config));
    }
    return &*tls;
  }
};
using SessionPtr = std::shared_ptr<Session>;

// A locally made response: status, the request's version, no body.
asio::awaitable<bool> WriteLocal(net::Stream& conn, bhttp::status status, unsigned version, bool close,
                                 bool authenticate = false) {
  bhttp::response<bhttp::empty_body> res{status, version};
  if (authenticate) res.set(bhttp::field::proxy_authenticate, "Basic");
  res.content_length(0);
  if (close) {
    res.set(bhttp::field::connection, "close");
  } else {
    res.set("Proxy-Connection", "keep-alive");
    res.set(bhttp::field::connection, "keep-alive");
    res.set("Keep-Alive", "timeout=4");
  }
  auto [ec, n] = co_await bhttp::async_write(conn, res, kTuple);
  co_return !ec;
}

struct AuthOutcome {
  enum Kind { Ok, Challenge, Forbidden } kind = Ok;
  std::string user;
};

AuthOutcome Authenticate(const bhttp::fields& h, const AuthenticatorPtr& auth, const SocketAddr& client) {
  std::optional<std::pair<std::string, std::string>> creds;
  bool malformed = false;
  auto it = h.find(bhttp::field::proxy_authorization);
  if (it != h.end()) {
    std::string_view v(it->value().data(), it->value().size());
    if (v.size() > 5 && EqualFold(v.substr(0, 6), "Basic ")) {
      auto decoded = DecodeBase64(v.substr(6));
      auto colon = decoded ? decoded->find(':') : std::string::npos;
      if (!decoded || colon == std::string::npos) {
        malformed = true;  // "invalid login"
      } else {
        creds.emplace(decoded->substr(0, colon), decoded->substr(colon + 1));
      }
    }
  }
  if (!creds && !malformed && auth) return {AuthOutcome::Challenge, {}};
  if (!auth || (creds && auth->Verify(creds->first, creds->second))) {
    std::string user = creds ? creds->first : std::string();
    log::Debugln("Auth success from %s -> %s", client.String(), user);
    return {AuthOutcome::Ok, std::move(user)};
  }
  log::Infoln("Auth failed from %s", client.String());
  return {AuthOutcome::Forbidden, {}};
}

// Host and port of a CONNECT target or a Host value; port def when absent.
std::optional<SocksAddr> TargetOf(std::string_view authority, std::string_view def) {
  std::string_view host, port;
  if (!SplitHostPort(authority, host, port)) {
    host = authority;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = def;
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  auto a = SocksAddr::Parse(JoinHostPort(host, port.empty() ? def : port));
  if (!a) return std::nullopt;
  return *a;
}

Additions WithUser(const Additions& base, const std::string& user) {
  Additions out = base;
  out.push_back(WithInUser(user));
  return out;
}

// A pipe whose far end the tunnel takes as an HTTP connection to target.
asio::awaitable<net::StreamPtr> DialTunnel(Session& s, const SocksAddr& target, const std::string& user) {
  auto ex = co_await asio::this_coro::executor;
  auto [near, far] = net::MakePipe(ex, net::PipeOptions{.first_addr = s.conn->RemoteAddr(),
                                                        .second_addr = s.conn->LocalAddr()});
  Metadata m = NewHTTP(target, *s.conn, WithUser(s.ctx->additions, user));
  TunnelPtr tunnel = s.ctx->tunnel;
  asio::co_spawn(ex, WithTunnel(tunnel, tunnel->HandleTCPConn(std::move(far), std::move(m))), asio::detached);
  co_return near;
}

// The name an origin's certificate is checked against: the host without its
// port or brackets.
std::string ServerName(const SocksAddr& target) {
  if (target.Type() == AddrType::DomainName) return std::string(target.Domain());
  return target.Ip().String();
}

// TLS towards the origin over a tunnel connection, within limit.
asio::awaitable<Result<net::StreamPtr>> TlsToOrigin(Session& s, net::StreamPtr up, const SocksAddr& target,
                                                   std::chrono::seconds limit) {
  auto config = s.TlsConfig();
  if (!config) co_return config.error();
  up->SetDeadline(net::Clock::now() + limit);
  auto tls = co_await http::TlsClient(up, **config, ServerName(target));
  up->SetDeadline(net::kNoDeadline);
  if (!tls) up->Close();
  co_return tls;
}

// An idle connection to the same origin over the same scheme, or a new one;
// nullptr when a new one could not be set up (TLS towards the origin).
asio::awaitable<UpstreamPtr> TakeUpstream(Session& s, const SocksAddr& target, bool https, const std::string& user,
                                          std::span<const std::uint8_t> head, bool& reused) {
  std::string key = (https ? "https://" : "http://") + target.String();
  auto now = net::Clock::now();
  for (auto it = s.idle.begin(); it != s.idle.end();) {
    if (now - (*it)->idle_since > kIdleTimeout) {
      (*it)->stream->Close();
      it = s.idle.erase(it);
      continue;
    }
    if ((*it)->key == key) {
      UpstreamPtr u = std::move(*it);
      s.idle.erase(it);
      reused = true;
      co_return u;
    }
    ++it;
  }
  reused = false;
  auto u = std::make_unique<Upstream>();
  u->key = std::move(key);
  // The tunnel routes and dials; the bytes then go straight to the remote,
  // as a relayed stream's would.
  u->stream = co_await s.ctx->tunnel->DialTCPConn(NewHTTP(target, *s.conn, WithUser(s.ctx->additions, user)), head);
  if (!u->stream) co_return nullptr;
  if (https) {
    auto tls = co_await TlsToOrigin(s, u->stream, target, kTlsHandshakeTimeout);
    if (!tls) {
      log::Debugln("[HTTP] TLS to %s failed: %s", target.String(), tls.error());
      co_return nullptr;
    }
    u->stream = std::move(*tls);
  }
  co_return u;
}

void ReturnUpstream(Session& s, UpstreamPtr u) {
  u->idle_since = net::Clock::now();
  s.idle.push_back(std::move(u));
  while (s.idle.size() > kMaxIdle) {
    s.idle.front()->stream->Close();
    s.idle.pop_front();
  }
}

// The head as the serializer writes it; the serializer goes on with the body.
template <bool isRequest>
std::string SerializeHead(bhttp::serializer<isRequest, bhttp::buffer_body>& sr) {
  sr.split(true);
  std::string head;
  beast::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
    if (ec) break;
  }
  return head;
}

// Streams the rest of a message whose header the parser has read: body
// from in (through its buffer) into the serializer on out. The serializer
// must never see an empty piece: chunked, it would write it as a chunk of
// size 0, which is the end of the body, and the message after it would be
// framed wrong.
template <bool isRequest>
asio::awaitable<beast::error_code> RelayBody(net::Stream& in, beast::flat_buffer& buffer,
                                             bhttp::parser<isRequest, bhttp::buffer_body>& p,
                                             bhttp::serializer<isRequest, bhttp::buffer_body>& sr, net::Stream& out) {
  std::array<char, 16 * 1024> buf;
  auto& body = p.get().body();
  do {
    std::size_t got = 0;
    if (!p.is_done()) {
      body.data = buf.data();
      body.size = buf.size();
      auto [ec, n] = co_await bhttp::async_read(in, buffer, p, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return ec;
      got = buf.size() - body.size;
      if (got == 0 && !p.is_done()) continue;
    }
    body.data = got ? buf.data() : nullptr;
    body.size = got;
    body.more = !p.is_done();
    auto [ec, n] = co_await bhttp::async_write(out, sr, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return ec;
  } while (!sr.is_done());
  co_return beast::error_code{};
}

// Long bodies between two kernel sockets move in the kernel, as a relayed
// stream's do; short ones are not worth a pipe.
constexpr std::uint64_t kSpliceAtLeast = 256 * 1024;
constexpr std::size_t kSpliceMax = 1 << 20;

// One side of a splice: its socket, and the tracked connection that counts
// what moves, when there is one.
struct SpliceEnd {
  explicit SpliceEnd(net::Stream& s) {
    if ((target = dynamic_cast<SpliceTarget*>(&s))) {
      socket = target->SpliceSocket();
    } else {
      socket = s.PassThroughSocket();
    }
  }
  net::SocketStream* socket = nullptr;
  SpliceTarget* target = nullptr;
};

beast::error_code SpliceError(long r) {
  return r < 0 ? beast::error_code(static_cast<int>(-r), boost::system::system_category())
               : beast::error_code(asio::error::broken_pipe);
}

// Moves exactly n bytes from one socket to the other through a kernel pipe.
asio::awaitable<beast::error_code> SpliceBody(SpliceEnd from, SpliceEnd to, std::uint64_t n) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return SpliceError(-errno);
  struct Closer {
    int* fds;
    ~Closer() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } closer{fds};
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceMax));
  std::size_t piped = 0;
  while (n != 0 || piped != 0) {
    if (piped != 0) {
      long m = to.socket->SpliceFromPipe(fds[0], piped);
      if (m == -EAGAIN) {
        auto [ec] = co_await to.socket->async_wait(net::SocketStream::WaitType::wait_write, kTuple);
        if (ec) co_return ec;
        continue;
      }
      if (m <= 0) co_return SpliceError(m);
      piped -= static_cast<std::size_t>(m);
      if (to.target) to.target->CountSpliced(0, m);
      continue;
    }
    long k = from.socket->SpliceToPipe(fds[1], static_cast<std::size_t>(std::min<std::uint64_t>(n, kSpliceMax)));
    if (k == -EAGAIN) {
      auto [ec] = co_await from.socket->async_wait(net::SocketStream::WaitType::wait_read, kTuple);
      if (ec) co_return ec;
      continue;
    }
    if (k == 0) co_return beast::error_code(bhttp::error::partial_message);
    if (k < 0) co_return SpliceError(k);
    n -= static_cast<std::uint64_t>(k);
    piped = static_cast<std::size_t>(k);
    if (from.target) from.target->CountSpliced(k, 0);
  }
  co_return beast::error_code{};
}

// Moves exactly n body bytes from in (what its buffer holds first) to out.
// A body framed by its length needs no parser: it moves in large pieces like
// any relayed stream.
asio::awaitable<beast::error_code> CopyBody(net::Stream& in, beast::flat_buffer& buffer, std::uint64_t n,
                                            net::Stream& out) {
  if (n != 0 && buffer.size() != 0) {
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
    auto [ec, w] = co_await asio::async_write(out, asio::buffer(buffer.data().data(), take), kTuple);
    if (ec) co_return ec;
    buffer.consume(take);
    n -= take;
  }
  if (n == 0) co_return beast::error_code{};
  if (n >= kSpliceAtLeast) {
    SpliceEnd from(in), to(out);
    if (from.socket && to.socket) co_return co_await SpliceBody(from, to, n);
  }
  constexpr std::size_t kPiece = 64 * 1024;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(n, kPiece));
  std::unique_ptr<char[]> piece(new char[size]);
  while (n != 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, size));
    auto [rec, got] = co_await in.async_read_some(asio::buffer(piece.get(), want), kTuple);
    if (got != 0) {
      auto [wec, w] = co_await asio::async_write(out, asio::buffer(piece.get(), got), kTuple);
      if (wec) co_return wec;
      n -= got;
    }
    if (rec && n != 0) co_return rec == asio::error::eof ? beast::error_code(bhttp::error::partial_message) : rec;
  }
  co_return beast::error_code{};
}

// Watches the client once the request body is in: a client that goes away
// aborts the upstream exchange. Holds the read lock meanwhile, so its read
// never takes a part of the next request.
void StartBodyEndWatcher(asio::any_io_executor ex, const SessionPtr& s, net::StreamPtr upstream) {
  asio::co_spawn(
      ex,
      [s, upstream]() -> asio::awaitable<void> {
        co_await s->read_lock.Lock();
        AsyncMutex::Guard guard(s->read_lock);
        if (s->in.size() != 0) co_return;
        auto [ec, n] = co_await s->conn->async_read_some(s->in.prepare(512), kTuple);
        s->in.commit(n);
        if (ec && n == 0) upstream->Close();
      },
      asio::detached);
}

// Upgrades (WebSocket and the like): one exchange, then both ways raw.
asio::awaitable<void> ServeUpgrade(SessionPtr s, bhttp::request<bhttp::empty_body> req, const std::string& user) {
  RemoveProxyHeaders(req);
  std::string host = RemoveDefaultPort(req);
  auto target = TargetOf(host, "80");
  if (!target) {
    s->conn->Close();
    co_return;
  }
  auto up = co_await DialTunnel(*s, *target, user);
  if (s->ctx->tls) {
    // A client that came over TLS talks TLS to the origin too.
    auto tls = co_await TlsToOrigin(*s, up, *target, kUpgradeTlsTimeout);
    if (!tls) {
      s->conn->Close();
      co_return;
    }
    up = std::move(*tls);
  }
  req.version(11);
  auto [wec, wn] = co_await bhttp::async_write(*up, req, kTuple);
  beast::flat_buffer up_buf{kMaxBuffered};
  bhttp::response_parser<bhttp::empty_body> rp;
  rp.header_limit(kHeaderLimit);
  beast::error_code rec = wec;
  if (!rec) std::tie(rec, std::ignore) = co_await bhttp::async_read_header(*up, up_buf, rp, kTuple);
  if (rec) {
    up->Close();
    s->conn->Close();
    co_return;
  }
  auto res = rp.release();
  RemoveProxyHeaders(res);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  auto [ec, n] = co_await bhttp::async_write_header(*s->conn, sr, kTuple);
  if (ec || res.result() != bhttp::status::switching_protocols) {
    up->Close();
    s->conn->Close();
    co_return;
  }
  auto client = WithPrefix(s->conn, {static_cast<const std::uint8_t*>(s->in.data().data()), s->in.size()});
  auto server = WithPrefix(up, {static_cast<const std::uint8_t*>(up_buf.data().data()), up_buf.size()});
  co_await Relay(std::move(client), std::move(server));
}

enum class Next { Continue, Stop, HandedOver };

// One forwarded request; the header is in p.
asio::awaitable<Next> Forward(SessionPtr s, bhttp::request_parser<bhttp::buffer_body>& p, bool keep_alive,
                              const std::string& user) {
  auto& req = p.get();
  unsigned client_version = req.version();
  bool head = req.method() == bhttp::verb::head;
  if (s->previous_user && *s->previous_user != user) s->CloseIdle();
  s->previous_user = user;

  auto url = boost::urls::parse_uri_reference(std::string_view(req.target().data(), req.target().size()));
  std::string scheme = url && url->has_scheme() ? std::string(url->scheme()) : std::string();
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool has_host = url && url->has_authority() && !url->encoded_host().empty();
  bool https = scheme == "https";
  RemoveHopByHop(req);
  std::string host = RemoveDefaultPort(req);
  bool has_body = p.chunked() || p.content_length().value_or(0) > 0;
  auto target = TargetOf(host, https ? "443" : "80");
  if (scheme.empty() || !has_host || !target) {
    // Meant for an origin server, not a proxy.
    bool close = !keep_alive || has_body;
    bool written = co_await WriteLocal(*s->conn, bhttp::status::bad_request, client_version, close);
    co_return written && !close ? Next::Continue : Next::Stop;
  }
  if (!https && scheme != "http") {
    // No client for that scheme: the upstream exchange fails.
    bool close = !keep_alive || has_body;
    bool written = co_await WriteLocal(*s->conn, bhttp::status::bad_gateway, client_version, close);
    co_return written && !close ? Next::Continue : Next::Stop;
  }
  req.version(11);
  if (p.chunked()) {
    req.chunked(true);
  } else if (auto len = p.content_length()) {
    req.content_length(*len);
  }

  // An idle connection the far side has closed fails at once; a request
  // without a body is then sent again on a fresh one.
  UpstreamPtr up;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  // The body is read here, so the client's wait for "100 Continue" ends
  // here too; the origin gets the body without being asked.
  bool expect_continue = false;
  if (auto it = req.find(bhttp::field::expect); it != req.end()) {
    expect_continue = EqualFold(Trim(std::string_view(it->value().data(), it->value().size())), "100-continue");
    req.erase(bhttp::field::expect);
  }
  if (expect_continue && has_body && !p.is_done()) {
    std::string line = client_version >= 11 ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.0 100 Continue\r\n\r\n";
    auto [cec, cn] = co_await asio::async_write(*s->conn, asio::buffer(line), kTuple);
    if (cec) co_return Next::Stop;
  }

  for (int attempt = 0;; ++attempt) {
    bhttp::request_serializer<bhttp::buffer_body> sr{req};
    std::string wire_head = SerializeHead(sr);
    std::span<const std::uint8_t> head_bytes(reinterpret_cast<const std::uint8_t*>(wire_head.data()),
                                             wire_head.size());
    bool reused = false;
    up = co_await TakeUpstream(*s, *target, https, user, head_bytes, reused);
    if (!up) {
      bool close = !keep_alive || has_body;
      bool written = co_await WriteLocal(*s->conn, bhttp::status::bad_gateway, client_version, close);
      co_return written && !close ? Next::Continue : Next::Stop;
    }
    auto [ec, hn] = co_await asio::async_write(*up->stream, asio::buffer(wire_head), kTuple);
    if (!ec) {
      if (auto body_len = p.content_length(); body_len && !p.chunked()) {
        ec = co_await CopyBody(*s->conn, s->in, *body_len, *up->stream);
      } else if (!sr.is_done()) {
        ec = co_await RelayBody<true>(*s->conn, s->in, p, sr, *up->stream);
      }
    }
    if (!ec) {
      StartBodyEndWatcher(co_await asio::this_coro::executor, s, up->stream);
      // Interim answers (other than switching protocols) are not the response.
      for (;;) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(boost::none);
        if (head) parser->skip(true);
        std::tie(ec, std::ignore) = co_await bhttp::async_read_header(*up->stream, up->buffer, *parser, kTuple);
        unsigned status = parser->get().result_int();
        if (ec || status / 100 != 1 || status == 101) break;
      }
    }
    if (!ec) break;
    up->stream->Close();
    if (reused && !has_body && attempt == 0) continue;
    bool written = co_await WriteLocal(*s->conn, bhttp::status::bad_gateway, client_version, !keep_alive);
    co_return written && keep_alive ? Next::Continue : Next::Stop;
  }

  auto& rp = *parser;
  auto& res = rp.get();
  bool upstream_close = !res.keep_alive();
  RemoveHopByHop(res);
  auto len = rp.content_length();
  unsigned code = res.result_int();
  bool bodiless = head || code / 100 == 1 || code == 204 || code == 304;
  bool close = !keep_alive || (upstream_close && !(len && *len > 0));
  if (!bodiless && !len && !rp.chunked() && client_version < 11) close = true;
  res.version(client_version);
  if (len && !bodiless) {
    res.content_length(*len);
  } else if (!bodiless && (rp.chunked() || !len)) {
    if (client_version >= 11) res.chunked(true);
  }
  if (close) {
    res.set(bhttp::field::connection, "close");
  } else {
    res.set("Proxy-Connection", "keep-alive");
    res.set(bhttp::field::connection, "keep-alive");
    res.set("Keep-Alive", "timeout=4");
  }
  bhttp::response_serializer<bhttp::buffer_body> rsr{res};
  beast::error_code ec;
  if (len && !bodiless && !rp.chunked()) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(*s->conn, rsr, kTuple);
    if (!ec) ec = co_await CopyBody(*up->stream, up->buffer, *len, *s->conn);
  } else {
    ec = co_await RelayBody<false>(*up->stream, up->buffer, rp, rsr, *s->conn);
  }
  if (ec) {
    up->stream->Close();
    co_return Next::Stop;
  }
  // Only a response whose end was framed leaves the connection reusable.
  if (!upstream_close && (len || rp.chunked() || bodiless)) {
    ReturnUpstream(*s, std::move(up));
  } else {
    up->stream->Close();
  }
  co_return close ? Next::Stop : Next::Continue;
}

asio::awaitable<HandoffPtr> ServeSession(SessionPtr s) {
  AuthenticatorPtr auth = s->store->Authenticator();
  s->trusted = auth == nullptr;
  SocketAddr client = s->conn->RemoteAddr();
  for (bool first = true;;) {
    bhttp::request_parser<bhttp::empty_body> hp;
    hp.header_limit(kHeaderLimit);
    hp.body_limit(boost::none);
    beast::error_code ec;
    {
      co_await s->read_lock.Lock();
      AsyncMutex::Guard guard(s->read_lock);
      // A request head must arrive whole in time; an idle kept connection
      // waits longer for its next one.
      HandshakeDeadline deadline(s->conn, first ? HandshakeDeadline::kDefault : kKeepAliveWait);
      std::tie(ec, std::ignore) = co_await bhttp::async_read_header(*s->conn, s->in, hp, kTuple);
    }
    first = false;
    if (ec) break;
    auto& h = hp.get();
    unsigned version = h.version();
    bool keep_alive = false;
    if (auto it = h.find("Proxy-Connection"); it != h.end())
      keep_alive = EqualFold(Trim(std::string_view(it->value().data(), it->value().size())), "keep-alive");

    AuthOutcome outcome = Authenticate(h, auth, client);
    std::string user;
    bool served = true;
    if (outcome.kind == AuthOutcome::Ok) {
      s->trusted = true;
      s->verified_user = outcome.user;
      user = outcome.user;
    } else if (s->trusted && outcome.kind == AuthOutcome::Challenge) {
      // A trusted connection that sends no credentials stays with the user
      // who proved who they are; wrong credentials are refused.
      user = s->verified_user;
    } else {
      served = false;
    }
    if (!served) {
      bool has_body = hp.chunked() || hp.content_length().value_or(0) > 0;
      bool close = !keep_alive || has_body;
      bool challenge = outcome.kind == AuthOutcome::Challenge;
      if (!co_await WriteLocal(*s->conn, challenge ? bhttp::status::proxy_authentication_required
                                                    : bhttp::status::forbidden,
                               version, close, challenge) ||
          close)
        break;
      continue;
    }

    if (h.method() == bhttp::verb::connect) {
      std::string_view authority(h.target().data(), h.target().size());
      auto target = TargetOf(authority, "80");
      if (!target) {
        co_await WriteLocal(*s->conn, bhttp::status::bad_request, version, true);
        break;
      }
      std::string line = Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", version / 10, version % 10, 200,
                                 "Connection established");
      auto [wec, wn] = co_await asio::async_write(*s->conn, asio::buffer(line), kTuple);
      if (wec) break;
      auto handoff = std::make_unique<Handoff>();
      handoff->conn = WithPrefix(s->conn, {static_cast<const std::uint8_t*>(s->in.data().data()), s->in.size()});
      handoff->metadata = NewHTTP(*target, *s->conn, WithUser(s->ctx->additions, user));
      handoff->metadata.Type = InboundType::HTTPS;
      s->CloseIdle();
      co_return handoff;
    }

    if (IsUpgrade(h)) {
      auto req = hp.release();
      s->CloseIdle();
      co_await ServeUpgrade(s, std::move(req), user);
      co_return nullptr;
    }

    bhttp::request_parser<bhttp::buffer_body> p{std::move(hp)};
    Next next = co_await Forward(s, p, keep_alive, user);
    if (next != Next::Continue) break;
  }
  s->conn->Close();
  s->CloseIdle();
  co_return nullptr;
}

}  // namespace

asio::awaitable<HandoffPtr> HandleHTTP(net::StreamPtr conn, AuthStorePtr store, const ServeContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(std::move(conn), std::move(store), ctx, ex);
  co_return co_await ServeSession(std::move(s));
}

}  // namespace vornik::inbound
