// The controller's listener, its connections, and what every request passes
// before a route sees it: origin and host checks, CORS, authentication.
#include <openssl/crypto.h>

#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "common/json.h"
#include "common/net/addr.h"
#include "common/runtime.h"
#include "component/dialer/listen.h"
#include "hub/route/exchange.h"
#include "hub/route/route.h"
#include "listener/inbound.h"
#include "log/log.h"

namespace vornik::route {

using namespace std::chrono_literals;
using asio::ip::tcp;
// With this token a failed operation returns its error code as the first tuple element and does
// not throw, so callers have to look at ec.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// wake takes its executor from the member stream and not from s, which has been moved from by
// then; stream must therefore stay declared before wake.
Session::Session(beast::tcp_stream s) : stream(std::move(s)), wake(stream.get_executor()) {}

void Session::Close() {
  // The work is posted to the session's strand, where its reads and writes run, so it cannot
  // collide with them. self keeps the session alive until the posted step has run, which requires
  // that a shared_ptr owns the session.
  asio::post(stream.get_executor(), [self = shared_from_this()] {
    self->closed = true;
    beast::error_code ec;
    self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    self->stream.close();
    self->wake.cancel();
  });
}

std::string Exchange::Query(std::string_view key) const {
  auto it = query.find(key);
  return it == query.end() ? std::string() : std::string((*it).value);
}

bool Exchange::HasQuery(std::string_view key) const { return query.find(key) != query.end(); }

bool Exchange::WantsWebSocket() const { return req[bhttp::field::upgrade] == "websocket"; }

asio::awaitable<void> Exchange::Send(Status status, std::string body, std::string_view content_type) {
  bhttp::response<bhttp::string_body> res(status, 11);
  if (!content_type.empty()) res.set(bhttp::field::content_type, content_type);
  if (!location.empty()) res.set(bhttp::field::location, location);
  if (!allow_origin.empty()) {
    res.set(bhttp::field::access_control_allow_origin, allow_origin);
    // The answer differs by origin, so a cache must not hand one origin's copy to another.
    res.set(bhttp::field::vary, "Origin");
  }
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  // Has to follow the body, whose size it turns into Content-Length.
  res.prepare_payload();
  session.stream.expires_after(30s);
  auto [ec, n] = co_await bhttp::async_write(session.stream, res, kTok);
  // After a failed write the connection is of no more use; Handle passes this flag back to Serve,
  // which ends its loop.
  if (ec) keep_alive = false;
}

asio::awaitable<void> Exchange::Json(Status status, std::string json) {
  json.push_back('\n');
  co_await Send(status, std::move(json), "application/json");
}

asio::awaitable<void> Exchange::Fail(Status status, std::string_view message) {
  json::object o;
  o["message"] = message;
  co_await Json(status, json::Write(o));
}

asio::awaitable<void> Exchange::NoContent() { co_await Send(Status::no_content, {}, {}); }

namespace {

// Unequal lengths fail at once; equal ones are compared over every byte.
bool SameSecret(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

bool Authorised(const Exchange& x, const std::string& secret) {
  // Browsers cannot set an Authorization header on a WebSocket, so there the token may come in the
  // query. A non-empty token decides alone: if it is wrong, the header is not tried.
  if (x.WantsWebSocket()) {
    if (std::string token = x.Query("token"); !token.empty()) return SameSecret(token, secret);
  }
  std::string_view header = x.req[bhttp::field::authorization];
  // Splits at the first space only, so a secret may itself contain spaces. "bearer" in lower case
  // does not match.
  auto space = header.find(' ');
  if (space == std::string_view::npos) return false;
  return header.substr(0, space) == "Bearer" && SameSecret(header.substr(space + 1), secret);
}

bool IsLoopbackHost(std::string_view host) {
  // Takes the brackets off an IPv6 literal, "[::1]" to "::1". Names other than localhost are not
  // resolved.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  auto ip = IpAddr::Parse(host);
  return ip && ip->IsLoopback();
}

// host[:port] of a Host header or an origin's authority.
void SplitAuthority(std::string_view authority, std::string_view& host, std::string_view& port) {
  if (!SplitHostPort(authority, host, port)) {
    // Without a port the whole text is the host, so "[::1]" keeps its brackets here and OwnHost
    // removes them.
    host = authority;
    port = {};
  }
}

}  // namespace

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(Settings s) : settings_(std::move(s)), strand_(asio::make_strand(Runtime::Get().Executor())) {}
  // The accept loop runs here; Close() reaches the acceptor through it.
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  asio::awaitable<void> Run();
  void Close();

 private:
  // self keeps the server alive for as long as any of its connections.
  asio::awaitable<void> Serve(std::shared_ptr<Session> session, std::shared_ptr<Server> self);
  asio::awaitable<void> Handle(Session& session, Request& req, bool& keep_alive);
  bool OwnHost(std::string_view authority) const;
  bool OwnOrigin(std::string_view origin) const;
  bool Listed(std::string_view origin) const;

  Settings settings_;
  asio::strand<asio::any_io_executor> strand_;
  // Written once in Run before the first connection is accepted, so requests on other strands read
  // them without the lock.
  std::string listen_host_, listen_port_;
  // Guards closed_, sessions_ and the placing of acceptor_. Once placed, the acceptor is used on
  // strand_ alone.
  std::mutex mu_;
  bool closed_ = false;
  std::optional<tcp::acceptor> acceptor_;
  std::set<std::shared_ptr<Session>> sessions_;
};

namespace {

std::mutex g_mu;
std::shared_ptr<Server> g_server;
std::string g_ui_dir;

std::string UIDir() {
  std::lock_guard lock(g_mu);
  return g_ui_dir;
}

}  // namespace

void Server::Close() {
  std::set<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Run may be waiting on the acceptor, so it is closed on its own strand. If it is not there
    // yet, closed_ makes Run give up before placing it.
    if (acceptor_) asio::post(acceptor_->get_executor(), [self = shared_from_this()] {
        beast::error_code ec;
        self->acceptor_->close(ec);
      });
    // Taken out under the lock and closed after it; a session that ends meanwhile finds nothing
    // left to erase.
    sessions.swap(sessions_);
  }
  for (const auto& s : sessions) s->Close();
}

asio::awaitable<void> Server::Run() {
  std::string_view host, port;
  if (!SplitHostPort(settings_.Addr, host, port)) {
    log::Errorln("External controller listen error: %s", Sprintf("invalid network address: %s", settings_.Addr));
    co_return;
  }
  listen_host_ = host;
  listen_port_ = port;
  // Without a secret anything that can reach the port could load a profile
  // or read the log; only this machine may.
  if (settings_.Secret.empty() && !IsLoopbackHost(host)) {
    log::Errorln("External controller refuses to listen on %s without a secret: set one, or listen on 127.0.0.1",
                 settings_.Addr);
    co_return;
  }
  auto address = inbound::ListenHost("tcp", settings_.Addr);
  if (!address) {
    log::Errorln("External controller listen error: %s", address.error());
    co_return;
  }
  auto options = inbound::ListenOptions(0);
  options.push_back(dialer::WithAddrReuse(true));
  auto acceptor = dialer::Listen(strand_, "tcp", *address, options);
  if (!acceptor) {
    log::Errorln("External controller listen error: %s", acceptor.error());
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    // Close may have come while the listener was being set up and found no acceptor to close; the
    // local one is then dropped here.
    if (closed_) co_return;
    acceptor_.emplace(std::move(*acceptor));
  }
  beast::error_code ec;
  auto bound = acceptor_->local_endpoint(ec);
  log::Infoln("RESTful API listening at: %s", JoinHostPort(bound.address().to_string(), std::to_string(bound.port())));
  for (;;) {
    // Each connection gets a strand of its own, so connections run in parallel while the steps
    // within one stay in order.
    auto [aec, socket] = co_await acceptor_->async_accept(asio::make_strand(Runtime::Get().Executor()), kTok);
    if (aec) {
      std::unique_lock lock(mu_);
      if (closed_) {
        lock.unlock();
        log::Errorln("External controller serve error: %s", "http: Server closed");
        co_return;
      }
      // Released before the wait: the coroutine may resume on another thread, and a std::mutex
      // must be unlocked by the thread that locked it.
      lock.unlock();
      // Out of descriptors and the like: pause, then keep serving.
      asio::steady_timer pause(strand_, 100ms);
      co_await pause.async_wait(kTok);
      continue;
    }
    auto session = std::make_shared<Session>(beast::tcp_stream(std::move(socket)));
    {
      std::lock_guard lock(mu_);
      // Close has already collected its sessions and would miss this one, so the new connection is
      // dropped.
      if (closed_) continue;
      sessions_.insert(session);
    }
    asio::co_spawn(session->stream.get_executor(), Serve(session, shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> Server::Serve(std::shared_ptr<Session> session, std::shared_ptr<Server> self) {
  // Outlives the single request, because a read may already have taken in the start of the next
  // one.
  beast::flat_buffer buffer;
  bool keep_alive = true;
  while (keep_alive && !session->closed) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    // Beast compares Content-Length with the limit while it reads the header. Its default would
    // end the read before the route is known and a 413 could be sent.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked per route below
    // One deadline covers the idle wait, the header and the body; Send later sets its own.
    session->stream.expires_after(120s);
    auto [ec, n] = co_await bhttp::async_read_header(session->stream, buffer, parser, kTok);
    if (ec) break;
    auto& head = parser.get();
    std::string_view target = head.target();
    std::size_t limit = BodyLimit(head.method_string(), target.substr(0, target.find('?')));
    // Refused on the declared length alone: PUT /storage/a with 2000000 bytes exceeds 1048577. The
    // body stays unread and would be taken for the next request, so the connection ends here.
    if (auto cl = parser.content_length(); cl && *cl > limit) {
      Exchange x{*session, head, {}, {}, {}, {}, false};
      co_await x.Fail(Status::payload_too_large, limit == 1048577 ? "payload exceeds 1MB limit" : "payload too large");
      break;
    }
    parser.body_limit(limit);  // a chunked body is held to it as it arrives
    if (!parser.is_done()) {
      std::tie(ec, n) = co_await bhttp::async_read(session->stream, buffer, parser, kTok);
      if (ec == bhttp::error::body_limit) {
        Exchange x{*session, head, {}, {}, {}, {}, false};
        co_await x.Fail(Status::payload_too_large, limit == 1048577 ? "payload exceeds 1MB limit" : "payload too large");
        break;
      }
      if (ec) break;
    }
    // head and target refer into the parser and must not be used after this.
    Request req = parser.release();
    keep_alive = req.keep_alive();
    co_await Handle(*session, req, keep_alive);
  }
  beast::error_code ec;
  session->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  session->stream.close();
  // Taken after the last co_await, so the lock is not held across a suspension.
  std::lock_guard lock(mu_);
  sessions_.erase(session);
}

bool Server::OwnHost(std::string_view authority) const {
  std::string_view host, port;
  SplitAuthority(authority, host, port);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return IsLoopbackHost(host) || host == listen_host_;
}

bool Server::OwnOrigin(std::string_view origin) const {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!origin.starts_with(scheme)) continue;
    std::string_view authority = origin.substr(scheme.size());
    std::string_view host, port;
    SplitAuthority(authority, host, port);
    return !port.empty() && port == listen_port_ && OwnHost(authority);
  }
  return false;
}

bool Server::Listed(std::string_view origin) const {
  for (const auto& o : settings_.AllowOrigins)
    if (o == origin || (o == "*" && !settings_.Secret.empty())) return true;
  return false;
}

// The order matters: origin and host first, then the preflight, the dashboard, the secret, and the
// routes last. The first step that answers ends the request.
asio::awaitable<void> Server::Handle(Session& session, Request& req, bool& keep_alive) {
  Exchange x{session, req, {}, {}, {}, {}, keep_alive};
  std::string_view target = req.target();
  auto q = target.find('?');
  x.path = std::string(target.substr(0, q));
  // A target that does not parse leaves the query empty. The view points into req, which therefore
  // has to outlive x.
  if (auto u = boost::urls::parse_origin_form(target)) x.query = u->params();
  // Copies the final keep_alive back to Serve on every way out. It is declared after x, so it is
  // destroyed while x still exists.
  struct Done {
    Exchange& x;
    bool& keep_alive;
    ~Done() { keep_alive = x.keep_alive; }
  } done{x, keep_alive};

  std::string_view origin = req[bhttp::field::origin];
  // A request without an Origin header passes. With a secret set, a foreign origin is not refused
  // here; it merely gets no CORS header.
  bool origin_ok = origin.empty() || OwnOrigin(origin) || Listed(origin);
  if (!origin.empty() && origin_ok) x.allow_origin = std::string(origin);
  if (settings_.Secret.empty()) {
    // A page on another site, or one reached through a name that points
    // here (DNS rebinding), gets nothing from a controller without secret.
    if (!OwnHost(req[bhttp::field::host]) || !origin_ok) {
      // A listed origin may have come with a foreign Host; the refusal must not carry its CORS
      // header.
      x.allow_origin.clear();
      co_await x.Fail(Status::forbidden, "Forbidden");
      co_return;
    }
  }
  // Browsers send the preflight without credentials, so it has to be answered before the secret is
  // checked. An origin that is not allowed gets the 204 without CORS headers, and the browser then
  // blocks the call.
  if (req.method() == bhttp::verb::options && req.count(bhttp::field::access_control_request_method)) {
    bhttp::response<bhttp::string_body> res(Status::no_content, 11);
    if (!x.allow_origin.empty()) {
      res.set(bhttp::field::access_control_allow_origin, x.allow_origin);
      res.set(bhttp::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
      res.set(bhttp::field::access_control_allow_headers, "Content-Type, Authorization");
      res.set(bhttp::field::access_control_max_age, "300");
      res.set(bhttp::field::vary, "Origin");
    }
    res.keep_alive(x.keep_alive);
    res.prepare_payload();
    session.stream.expires_after(30s);
    auto [ec, n] = co_await bhttp::async_write(session.stream, res, kTok);
    if (ec) x.keep_alive = false;
    co_return;
  }

  if (x.path == "/ui" || x.path.starts_with("/ui/")) {
    std::string dir = UIDir();
    // When the dashboard does not answer the path, the request goes on through the secret check
    // like any other.
    if (dir.empty() ? co_await ServeBuiltinUI(x) : co_await ServeUI(x, dir)) co_return;
  }
  if (!settings_.Secret.empty() && !Authorised(x, settings_.Secret)) {
    co_await x.Fail(Status::unauthorized, kUnauthorized);
    co_return;
  }
  if (co_await ServeStreams(x)) co_return;
  if (co_await ServeApi(x)) co_return;
  co_await x.Send(Status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
}

void ReCreateServer(Settings settings) {
  std::shared_ptr<Server> next;
  std::shared_ptr<Server> previous;
  {
    std::lock_guard lock(g_mu);
    // The move leaves g_server null, so an empty address means no controller from here on.
    previous = std::move(g_server);
    if (!settings.Addr.empty()) g_server = next = std::make_shared<Server>(std::move(settings));
  }
  if (previous) previous->Close();
  // The lambda holds next, which keeps the server alive while Run is going even after g_server has
  // been replaced.
  if (next)
    asio::co_spawn(next->strand(), [next]() -> asio::awaitable<void> { co_await next->Run(); },
                   asio::detached);
}

void SetUIPath(std::string dir) {
  // An empty directory is ignored and does not use up the one chance to set it.
  if (dir.empty()) return;
  std::lock_guard lock(g_mu);
  if (g_ui_dir.empty()) g_ui_dir = std::move(dir);
}

}  // namespace vornik::route
