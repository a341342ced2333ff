/*
 * Sends HTTP/1.1 requests over dialled connections, follows redirects and reuses finished
 * connections. Impl::Open runs RoundTrip once per hop; RoundTrip takes an idle connection or has
 * Connect dial one, writes the request and reads the head. The connection then belongs to a
 * ConnBody, which streams the body and hands the connection to Release at its end, or closes it
 * when dropped early. Do adds a loop that gathers the body under a size limit. The idle list, the
 * closed flag and the cached TLS settings are shared between requests and guarded by one mutex.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "common/net/addr.h"
#include "common/net/beast.h"
#include "component/http/http.h"
#include "component/http/tls_stream.h"

namespace vornik::http {

const Error ErrBodyTooLarge = Error::New("response body too large");

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::Clock;
using net::error_code;
// Makes each await yield its error code in a tuple instead of throwing, which the "auto [ec, n]"
// bindings below rely on.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// A redirect's own body is read this far so its connection can serve the
// next hop; a longer one costs the connection instead.
constexpr std::size_t kRedirectDrain = 64 * 1024;

// The four-iterator form of std::equal also compares lengths, so a prefix does not match. The
// casts matter because tolower is undefined for negative char values.
bool IEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Codes kept so callers can test for them (Is(std::errc::timed_out)); texts
// say what happened on the wire.
Error CodeError(error_code ec) {
  std::error_code code(ec);
  if (ec == asio::error::timed_out) return Error::FromCode(code, "i/o timeout");
  if (ec == bhttp::error::end_of_stream) return Error::FromCode(code, "connection closed before the response");
  if (ec == bhttp::error::partial_message) return Error::FromCode(code, "connection closed mid-message");
  if (ec == asio::error::eof) return Error::FromCode(code, "EOF");
  return Error::FromCode(code, ec.message());
}

Error TooLarge(std::size_t limit) { return Errorf("http: %w (limit %d bytes)", ErrBodyTooLarge, limit); }

// Same code and text as CodeError gives for a timed-out stream, for the dial, where there is no
// stream yet to report it.
Error TimeoutError() { return Error::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout"); }

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Line breaks in a value would let it smuggle headers or a second request.
bool ValidValue(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string Base64(std::string_view in) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. 5 input bytes need 4 * ((5 +
  // 2) / 3) + 1 = 9; the call returns 8 and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

// Decides whether RoundTrip may send a request twice. The match is case-sensitive, so "get", like
// POST, is not repeated.
bool Idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string host_port;  // for texts and reuse
  std::string key;        // scheme://host:port
};

Result<Target> ParseTarget(const urls::url& url) {
  Target t;
  if (url.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (url.scheme_id() != urls::scheme::http) {
    return Errorf("http: unsupported protocol scheme %q", std::string(url.scheme()));
  }
  // Yields an IPv6 host without its brackets: "[::1]" becomes "::1", the form the dial function
  // expects.
  t.host = url.host_address();
  if (!url.has_authority() || t.host.empty())
    return Errorf("http: no host in request URL %q", std::string(url.buffer()));
  t.port = t.tls ? 443 : 80;
  if (url.has_port() && !url.port().empty()) {
    std::string_view text = url.port();
    unsigned long value = 0;
    for (char c : text) {
      // At most five digits are accepted, so value stays at or below 99999 and cannot overflow.
      // "00080" passes as 80, while "65536" gets through here and fails the range check below.
      if (c < '0' || c > '9' || text.size() > 5) return Errorf("http: invalid port %q", std::string(text));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return Errorf("http: invalid port %q", std::string(text));
    t.port = static_cast<std::uint16_t>(value);
  }
  t.host_port = JoinHostPort(t.host, std::to_string(t.port));
  t.key = (t.tls ? "https://" : "http://") + t.host_port;
  return t;
}

Result<bhttp::request<bhttp::string_body>> BuildRequest(const Request& r, bool keep_alive) {
  if (!ValidToken(r.method)) return Errorf("http: invalid method %q", r.method);
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(r.method);
  std::string target(r.url.encoded_target());
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  req.target(target);
  req.set(bhttp::field::host, r.url.encoded_host_and_port());
  for (const auto& h : r.headers) {
    // Checked before anything is written to the wire, so a bad field fails the request without
    // costing a connection.
    if (!ValidToken(h.name) || !ValidValue(h.value)) return Errorf("http: invalid header field %q", h.name);
    if (IEquals(h.name, "Host")) {
      req.set(bhttp::field::host, h.value);
    } else {
      // insert keeps repeated names as separate fields, where set would replace the earlier one.
      req.insert(h.name, h.value);
    }
  }
  // An Authorization header from the caller wins over user information in the URL. User "a" with
  // password "b" is sent as "Basic YTpi", the encoding of "a:b".
  if (r.url.has_userinfo() && req.find(bhttp::field::authorization) == req.end())
    req.set(bhttp::field::authorization, "Basic " + Base64(r.url.user() + ":" + r.url.password()));
  // HTTP/1.1 connections persist by default, so only the refusal has to be stated.
  if (!keep_alive) req.keep_alive(false);
  if (r.body) {
    req.body() = *r.body;
    // Derives the length header from the body, so it must follow the assignment.
    req.prepare_payload();
  }
  return req;
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Copies everything out of the parser, because the parser moves on into the ConnBody and may die
// before the Response does.
Response HeadOf(const Parser& parser, const urls::url& url) {
  const auto& msg = parser.get();
  Response res;
  res.status = static_cast<int>(msg.result_int());
  res.reason = std::string(msg.reason());
  for (const auto& f : msg) res.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  res.url = url;
  return res;
}

}  // namespace

// The view points into headers and is valid only while that entry is neither changed nor removed.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (IEquals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string Response::StatusText() const {
  std::string text = std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text;
}

// One connection and what was read past the last response.
struct Conn {
  // All reads must go through the buffer below as well: reading a head may already have pulled in
  // the first bytes of the body.
  net::StreamPtr stream;
  // Bounded: a head, chunk header or trailer section that does not fit is a
  // failed read, not unbounded growth or a field too long for the header
  // store (which throws).
  beast::flat_buffer buffer{64 * 1024};
  // Target::key of the origin this was dialled for; TakeIdle reuses the connection for that key
  // only.
  std::string key;
  Clock::time_point idle_since{};
};
using ConnPtr = std::shared_ptr<Conn>;

// Must be owned by a shared_ptr, since RoundTrip hands weak_from_this() to each body. A body can
// therefore outlive the client without keeping it alive.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  // Guards closed, idle and tls. Streams are closed after it is released, so no Close call runs
  // under the lock.
  std::mutex mu;
  // Once set, Release stops storing connections, so a request still running when the Client is
  // destroyed closes its connection at the end.
  bool closed = false;
  std::vector<ConnPtr> idle;  // oldest first
  std::optional<ca::ClientConfig> tls;

  // Removes the expired connections of every origin, then hands out the most recently used one for
  // key, or null. The caller becomes its owner, as it is no longer in the list.
  ConnPtr TakeIdle(const std::string& key) {
    std::vector<ConnPtr> stale;
    ConnPtr found;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - (*it)->idle_since > options.idle_timeout) {
          stale.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          // A reverse iterator's base() lies one element past the one it refers to, so the step
          // forward is needed to erase the element just moved from.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    for (auto& c : stale) c->stream->Close();
    return found;
  }

  // Takes over conn and either stores it or closes it. Pass reusable only when the response was
  // read to its end.
  void Release(ConnPtr conn, bool reusable) {
    // Bytes after a finished response mean the peer is out of step with us.
    if (reusable && conn->buffer.size() == 0) {
      // The finished request's deadline must not strike while the connection is idle; RoundTrip
      // sets a new one on reuse. This and idle_since come before the push, after which another
      // request may take the connection.
      conn->stream->SetDeadline(net::kNoDeadline);
      conn->idle_since = Clock::now();
      ConnPtr evicted;
      {
        std::lock_guard lock(mu);
        if (!closed && options.max_idle > 0) {
          idle.push_back(std::move(conn));
          // With max_idle 4, a fifth returned connection pushes out the one at the front, which
          // has waited longest.
          if (idle.size() > options.max_idle) {
            evicted = std::move(idle.front());
            idle.erase(idle.begin());
          }
        }
      }
      if (evicted) evicted->stream->Close();
      // conn is null only if it was moved into the list. With the client closed or max_idle 0 it
      // is still held here and falls through to Close.
      if (!conn) return;
    }
    conn->stream->Close();
  }

  // Touches idle connections only; those in use belong to their requests. Without final,
  // connections returned later are stored again.
  void CloseAll(bool final) {
    std::vector<ConnPtr> all;
    {
      std::lock_guard lock(mu);
      if (final) closed = true;
      all.swap(idle);
    }
    for (auto& c : all) c->stream->Close();
  }

  // Built on first use and then copied from the cache. A failure is not cached, so the next https
  // connection tries again.
  Result<ca::ClientConfig> TlsConfig() {
    std::lock_guard lock(mu);
    if (tls) return *tls;
    auto config = ca::GetTLSConfig(options.tls);
    if (!config) return config.error();
    tls = *config;
    return *config;
  }

  asio::awaitable<Result<net::StreamPtr>> DialWithin(const Target& t, net::Deadline deadline);
  asio::awaitable<Result<ConnPtr>> Connect(const Target& t, net::Deadline deadline);
  asio::awaitable<Result<StreamedResponse>> RoundTrip(const Request& r, net::Deadline deadline);
  asio::awaitable<Result<StreamedResponse>> Open(Request request);
};

namespace {

// The body of one response on one connection.
class ConnBody final : public BodyReader {
 public:
  ConnBody(std::weak_ptr<Client::Impl> client, ConnPtr conn, std::unique_ptr<Parser> parser, bool keep_alive,
           std::string host_port)
      : client_(std::move(client)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        keep_alive_(keep_alive),
        host_port_(std::move(host_port)) {
    // The parser is already done when no body is to follow, so the connection can go back before
    // the caller reads anything.
    if (parser_->is_done()) {
      // HEAD, 204 and 304 announce a length they do not send.
      bodiless_ = true;
      Finish(true);
    }
  }

  ~ConnBody() override {
    if (conn_) conn_->stream->Close();
  }

  std::optional<std::uint64_t> ContentLength() const override {
    // Without this, Do would refuse the answer to a HEAD that announces 20 MiB under a 16 MiB
    // limit, although no body comes.
    if (bodiless_) return 0;
    auto n = parser_->content_length();
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<char> out) override {
    // Finish has run, so there is nothing left to read from. This also makes calls after the end
    // harmless.
    if (!conn_) co_return std::size_t{0};
    if (out.empty()) co_return Error::New("http: read body into an empty buffer");
    for (;;) {
      // The parser writes straight into out and counts body.size down, so both fields are set
      // afresh for each pass.
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      auto [ec, n] = co_await bhttp::async_read_some(*conn_->stream, conn_->buffer, *parser_, kTok);
      // need_buffer only says that out is full, which is a normal result here.
      if (ec == bhttp::error::need_buffer) ec = {};
      // body.size now holds the unused room: 30 left of a 100-byte span means 70 bytes were read.
      const std::size_t got = out.size() - parser_->get().body().size;
      if (ec) {
        Finish(false);
        co_return Errorf("http: read body from %s: %w", host_port_, CodeError(ec));
      }
      if (parser_->is_done()) {
        // The connection is returned together with the last bytes; the caller's next Read then
        // gets the 0 that marks the end.
        Finish(true);
        co_return got;
      }
      // A pass may consume only framing, such as a chunk header. Returning 0 for it would look
      // like the end of the body, so the loop reads on.
      if (got != 0) co_return got;
    }
  }

 private:
  // Runs once per body. Moving conn_ out first leaves it null, which stops later reads and keeps
  // the destructor from closing a connection that has been handed back.
  void Finish(bool complete) {
    ConnPtr conn = std::move(conn_);
    // A body delimited by the connection's end (need_eof) leaves nothing to reuse, and either side
    // may have declined to keep the connection open.
    const bool reusable = complete && keep_alive_ && parser_->get().keep_alive() && !parser_->need_eof();
    if (auto client = client_.lock()) {
      client->Release(std::move(conn), reusable);
    } else {
      conn->stream->Close();
    }
  }

  std::weak_ptr<Client::Impl> client_;
  ConnPtr conn_;  // null once the body has ended
  std::unique_ptr<Parser> parser_;
  bool keep_alive_;
  bool bodiless_ = false;
  std::string host_port_;
};

// Reads and drops up to limit bytes; true when the body ended within them.
asio::awaitable<bool> Drain(BodyReader& body, std::size_t limit) {
  char buf[8192];
  std::size_t total = 0;
  // The test includes equality so that a body of exactly limit bytes gets the one further read
  // that reports its end.
  while (total <= limit) {
    auto n = co_await body.Read(buf);
    if (!n) co_return false;
    if (*n == 0) co_return true;
    total += *n;
  }
  co_return false;
}

}  // namespace

asio::awaitable<Result<net::StreamPtr>> Client::Impl::DialWithin(const Target& t, net::Deadline deadline) {
  // The dial runs on its own so a dialer that ignores cancellation cannot
  // hold the request past its time: whatever it yields after we gave up is
  // closed.
  struct Wait {
    // Room for one signal lets try_send succeed even when nobody is receiving at that moment.
    explicit Wait(asio::any_io_executor ex) : done(std::move(ex), 1) {}
    std::mutex mu;
    std::optional<Result<net::StreamPtr>> result;
    bool abandoned = false;
    asio::experimental::concurrent_channel<void(error_code)> done;
  };
  auto ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<Wait>(ex);
  // The coroutine may outlive this call, so it captures copies of the dial function, host and
  // port, and shares Wait through its pointer.
  asio::co_spawn(
      ex,
      [wait, dial = options.dial, host = t.host, port = t.port]() -> asio::awaitable<void> {
        std::optional<Result<net::StreamPtr>> r;
        try {
          r.emplace(co_await dial(host, port));
        } catch (const std::exception& e) {
          // A throwing dialer must still produce a result and reach try_send, or the caller would
          // wait until the deadline.
          r.emplace(Errorf("dial failed: %s", e.what()));
        }
        bool abandoned;
        {
          // This lock settles who owns the stream: either the result is stored before the waiter
          // looks, or abandoned is already set and the stream is closed here.
          std::lock_guard lock(wait->mu);
          abandoned = wait->abandoned;
          if (!abandoned) wait->result = std::move(r);
        }
        if (abandoned && r->ok() && r->value()) r->value()->Close();
        wait->done.try_send(error_code{});
      },
      asio::detached);

  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first cancels the other. Both may also end early when the request itself is
  // cancelled.
  co_await (wait->done.async_receive(kTok) || timer.async_wait(kTok));
  std::lock_guard lock(wait->mu);
  // The result is looked at before the clock, so a dial that completes just as the timer fires
  // still counts.
  if (wait->result) {
    auto r = std::move(*wait->result);
    if (r.ok() && !r.value()) co_return Error::New("dial returned no connection");
    co_return r;
  }
  wait->abandoned = true;
  // Neither a result nor a passed deadline means that the wait was cancelled from outside.
  if (Clock::now() < deadline) co_return Error::FromCode(std::make_error_code(std::errc::operation_canceled));
  co_return TimeoutError();
}

asio::awaitable<Result<ConnPtr>> Client::Impl::Connect(const Target& t, net::Deadline deadline) {
  if (!options.dial) co_return Error::New("http: no dial function");
  const auto now = Clock::now();
  // The earlier limit applies: with a connect time-out of 10 s and 3 s left for the request,
  // connecting gets 3 s.
  const auto connect_deadline = options.connect_timeout.count() > 0 && deadline - now > options.connect_timeout
                                    ? now + options.connect_timeout
                                    : deadline;
  auto dialed = co_await DialWithin(t, connect_deadline);
  if (!dialed) co_return Errorf("http: dial %s: %w", t.host_port, dialed.error());
  net::StreamPtr stream = std::move(*dialed);
  if (t.tls) {
    auto config = TlsConfig();
    if (!config) {
      stream->Close();
      co_return Errorf("http: tls settings: %w", config.error());
    }
    stream->SetDeadline(connect_deadline);
    std::string name = options.tls.server_name.empty() ? t.host : options.tls.server_name;
    // stream is passed as a copy, so it can still be closed here if the handshake fails.
    auto tls = co_await TlsClient(stream, *config, std::move(name));
    if (!tls) {
      stream->Close();
      co_return Errorf("http: tls handshake with %s: %w", t.host_port, tls.error());
    }
    stream = std::move(*tls);
  }
  auto conn = std::make_shared<Conn>();
  conn->stream = std::move(stream);
  conn->key = t.key;
  co_return conn;
}

asio::awaitable<Result<StreamedResponse>> Client::Impl::RoundTrip(const Request& r, net::Deadline deadline) {
  auto target = ParseTarget(r.url);
  if (!target) co_return target.error();
  auto built = BuildRequest(r, options.keep_alive);
  if (!built) co_return built.error();
  auto& req = *built;
  const bool head = r.method == "HEAD";

  // A kept connection may have been closed by the server meanwhile; then one
  // fresh connection gets the request again, if repeating it is harmless.
  for (int attempt = 0;; ++attempt) {
    ConnPtr conn = attempt == 0 ? TakeIdle(target->key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto c = co_await Connect(*target, deadline);
      if (!c) co_return c.error();
      conn = std::move(*c);
    }
    // Attempt 1 always dials afresh, so reused is false there and a request is sent at most twice.
    const bool may_retry = reused && Idempotent(r.method);
    // Replaces the connect deadline or the cleared one of an idle connection; it then holds for
    // the body reads too.
    conn->stream->SetDeadline(deadline);

    auto [wec, wn] = co_await bhttp::async_write(*conn->stream, req, kTok);
    if (wec) {
      conn->stream->Close();
      // After a time-out the shared deadline has passed, so a second attempt could not succeed.
      if (may_retry && wec != asio::error::timed_out) continue;
      co_return Errorf("http: send request to %s: %w", target->host_port, CodeError(wec));
    }

    auto parser = std::make_unique<Parser>();
    for (;;) {
      // The parser takes 32 bits; clamping keeps a larger option from wrapping to a small limit.
      // These settings belong to the parser, so each new one gets them again.
      parser->header_limit(static_cast<std::uint32_t>(
          std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
      // Lifts Beast's own body limit, as streamed bodies are unbounded here and Do applies its
      // limit itself.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      // Tells the parser that no body follows, whatever length the head announces.
      if (head) parser->skip(true);
      auto [ec, n] = co_await bhttp::async_read_header(*conn->stream, conn->buffer, *parser, kTok);
      if (ec) {
        conn->stream->Close();
        // Only a close before any byte of this head counts as a stale connection; once part of it
        // has arrived, the failure is reported.
        const bool nothing = !parser->got_some() && (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                                                     ec == asio::error::connection_reset);
        if (may_retry && nothing) break;
        co_return Errorf("http: read response from %s: %w", target->host_port, CodeError(ec));
      }
      // Interim answers (103 Early Hints) precede the real one.
      const unsigned status = parser->get().result_int();
      // 101 is final although it lies below 200, because the connection then changes protocol and
      // is not reused.
      if (status < 100 || status >= 200 || status == 101) break;
      parser = std::make_unique<Parser>();
    }
    if (!parser->is_header_done()) continue;  // retrying on a fresh connection

    StreamedResponse out;
    out.response = HeadOf(*parser, r.url);
    const bool upgraded = parser->get().result_int() == 101;
    out.body = std::make_unique<ConnBody>(weak_from_this(), std::move(conn), std::move(parser),
                                          options.keep_alive && !upgraded, target->host_port);
    co_return out;
  }
}

asio::awaitable<Result<StreamedResponse>> Client::Impl::Open(Request request) {
  // Fixed once, before the first hop, so all redirects together share one time allowance.
  net::Deadline deadline = request.deadline;
  if (options.timeout.count() > 0) {
    const auto now = Clock::now();
    if (deadline - now > options.timeout) deadline = now + options.timeout;
  }
  for (int hops = 0;; ++hops) {
    auto res = co_await RoundTrip(request, deadline);
    if (!res) co_return res.error();
    const int status = res->response.status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || hops >= options.max_redirects) co_return res;
    auto location = res->response.Header("Location");
    if (!location || location->empty()) co_return res;

    auto ref = urls::parse_uri_reference(*location);
    urls::url next;
    if (!ref || urls::resolve(request.url, *ref, next).has_error())
      co_return Errorf("http: bad redirect location %q from %s", std::string(*location),
                       std::string(request.url.buffer()));
    next.normalize_scheme();
    // The result is not needed: a body that ended has already returned its connection, and the
    // reset below closes any other.
    co_await Drain(*res->body, kRedirectDrain);
    res->body.reset();

    // As browsers do: 303 always, and 301/302 after a POST, continue with GET.
    if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
      // Other cases keep method and body, such as 307, 308 or a PUT answered with 302. The body's
      // describing headers go along with the body.
      request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const Header& h) {
        return IEquals(h.name, "Content-Type") || IEquals(h.name, "Content-Length");
      });
    }
    // Credentials stay with the host they were meant for.
    if (!IEquals(next.host_address(), request.url.host_address())) {
      // Host goes too, since BuildRequest would let it override the host of the new URL.
      std::erase_if(request.headers, [](const Header& h) {
        return IEquals(h.name, "Authorization") || IEquals(h.name, "Cookie") || IEquals(h.name, "Host");
      });
    }
    request.url = std::move(next);
  }
}

Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() { impl_->CloseAll(true); }

void Client::CloseIdle() { impl_->CloseAll(false); }

asio::awaitable<Result<StreamedResponse>> Client::Open(Request request) {
  auto impl = impl_;  // a request outlives a client dropped meanwhile
  co_return co_await impl->Open(std::move(request));
}

asio::awaitable<Result<Response>> Client::Do(Request request) {
  // Keeps Impl alive across the awaits, as its options are read after them and the Client may be
  // gone by then.
  auto impl = impl_;
  auto opened = co_await impl->Open(std::move(request));
  if (!opened) co_return opened.error();
  Response res = std::move(opened->response);
  auto& body = *opened->body;
  const std::size_t limit = impl->options.body_limit;
  const bool truncate = impl->options.truncate_body;
  if (limit > 0 && !truncate) {
    // Fails before reading anything; destroying opened then closes the connection.
    if (auto n = body.ContentLength(); n && *n > limit) co_return TooLarge(limit);
  }
  std::string chunk(16 * 1024, '\0');
  for (;;) {
    std::size_t want = chunk.size();
    // Without truncation one byte more than allowed is requested, to tell a full body from an
    // overlong one. With limit 100 and 40 bytes held, want is at most 61, or 60 when truncating,
    // where it reaches 0 at the limit.
    if (limit > 0) want = std::min(want, limit - std::min(limit, res.body.size()) + (truncate ? 0 : 1));
    if (want == 0) break;  // cut at the limit; dropping the reader closes the connection
    auto n = co_await body.Read(std::span<char>(chunk.data(), want));
    if (!n) co_return n.error();
    if (*n == 0) break;
    res.body.append(chunk.data(), *n);
    if (limit > 0 && res.body.size() > limit) co_return TooLarge(limit);
  }
  co_return res;
}

}  // namespace vornik::http
