// The kernel's HTTP/1.1 client. It never opens a socket itself: every
// connection comes from the caller's dial function (a proxy, the tunnel, an
// in-memory pipe), and https wraps whatever was dialed in TLS checked against
// the kernel's trust store. One client keeps finished connections for the
// next request to the same origin, so sequential requests share a connection.
//
//   http::Client client({.dial = dial, .timeout = 30s});
//   http::Request req{.method = "HEAD", .url = url};
//   auto res = co_await client.Do(std::move(req));
//   if (!res) ... res.error() says why; res->status otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "common/error.h"
#include "common/net/stream.h"
#include "component/ca/ca.h"

namespace vornik::http {

namespace asio = boost::asio;
namespace urls = boost::urls;
using namespace std::chrono_literals;

extern const Error ErrBodyTooLarge;  // "http: response body too large"

// Opens one connection to host:port (host as written in the URL, IPv6
// without brackets). It need not honour cancellation: the client stops
// waiting at its connect time-out and closes a connection that comes late.
using DialFunc = std::function<asio::awaitable<Result<net::StreamPtr>>(std::string host, std::uint16_t port)>;

struct Header {
  std::string name;
  std::string value;
};
// In the order sent or received; a name may repeat.
using Headers = std::vector<Header>;
// The first value under name (any case), or nullopt.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  urls::url url;  // http or https; user information becomes basic authorisation
  // Sent after Host; a "Host" entry here replaces the URL's.
  Headers headers{};
  std::optional<std::string> body{};
  // The whole exchange: connect, send, headers and body. Combined with the
  // client's time-out; the earlier one applies.
  net::Deadline deadline = net::kNoDeadline;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // empty when streamed
  urls::url url;     // the URL that gave this answer, after redirects

  std::optional<std::string_view> Header(std::string_view name) const { return FindHeader(headers, name); }
  // "404 Not Found".
  std::string StatusText() const;
};

// The body of a streamed response. Dropping it before its end closes the
// connection; reading it to the end hands the connection back for reuse.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to buffer.size() bytes (at least one while the body goes on); 0 at
  // its end. Bound by the request's deadline.
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) = 0;
  // The length of the body to come, when the server announced one (0 for
  // answers that carry none, such as those to HEAD).
  virtual std::optional<std::uint64_t> ContentLength() const = 0;
};

struct StreamedResponse {
  Response response;  // body empty
  std::unique_ptr<BodyReader> body;
};

struct Options {
  DialFunc dial;
  // Trust for https. server_name, when empty, becomes each URL's host.
  ca::ClientOptions tls{};
  std::chrono::milliseconds connect_timeout = 10s;  // dial and TLS handshake together
  std::chrono::milliseconds timeout = 0ms;          // per request, 0: none
  std::size_t header_limit = 64 * 1024;
  std::size_t body_limit = 16 * 1024 * 1024;  // Do only; 0: none
  // Do: cut a longer body at body_limit (and drop the connection) instead of
  // failing with ErrBodyTooLarge.
  bool truncate_body = false;
  // Redirects followed per request; beyond them, or at 0, the 3xx answer is
  // itself the response.
  int max_redirects = 0;
  bool keep_alive = true;
  std::size_t max_idle = 4;                 // connections kept between requests
  std::chrono::seconds idle_timeout = 90s;  // an older idle connection is not reused
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();  // closes idle connections; streamed bodies keep theirs
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole response, its body limited by the options.
  asio::awaitable<Result<Response>> Do(Request request);
  // The response headers; the body follows through the reader.
  asio::awaitable<Result<StreamedResponse>> Open(Request request);
  void CloseIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vornik::http
