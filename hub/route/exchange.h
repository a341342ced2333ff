// Inside the controller: one accepted connection, one request on it and the
// ways to answer it. Routes see only this.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/params_view.hpp>

namespace vornik::route {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Status = bhttp::status;

// One accepted connection. Everything on it runs on its own strand;
// Close() may be called from anywhere.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(beast::tcp_stream s);
  beast::tcp_stream stream;
  asio::steady_timer wake;  // streams sleep on it; Close() cancels it
  std::atomic<bool> closed{false};
  void Close();
};

struct Exchange {
  Session& session;
  Request& req;
  std::string path;                  // the target before "?"
  boost::urls::params_view query;
  std::vector<std::string> names;    // decoded path names, in order
  std::string allow_origin;          // the CORS answer header, if any
  bool keep_alive = true;
  std::string location;              // a redirect's target

  std::string Query(std::string_view key) const;  // "" when absent
  bool HasQuery(std::string_view key) const;
  bool WantsWebSocket() const;  // Upgrade is exactly "websocket"

  asio::awaitable<void> Send(Status status, std::string body, std::string_view content_type);
  // The JSON text followed by a line feed.
  asio::awaitable<void> Json(Status status, std::string json);
  asio::awaitable<void> Fail(Status status, std::string_view message);  // {"message": ...}
  asio::awaitable<void> NoContent();
};

// The fixed failure texts.
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kBodyInvalid = "Body invalid";
inline constexpr std::string_view kNotFound = "Resource not found";
inline constexpr std::string_view kTimeout = "Timeout";

// Routes by area; each answers and returns true when the path is its own.
asio::awaitable<bool> ServeStreams(Exchange& x);
asio::awaitable<bool> ServeApi(Exchange& x);
asio::awaitable<void> PatchConfigs(Exchange& x);
asio::awaitable<void> Restart(Exchange& x);
asio::awaitable<void> UpgradeCore(Exchange& x);
asio::awaitable<void> UpgradeUI(Exchange& x);
// Dashboard files; no authentication.
asio::awaitable<bool> ServeUI(Exchange& x, const std::string& dir);
// The dashboard built into the program, when no directory is set.
asio::awaitable<bool> ServeBuiltinUI(Exchange& x);

// The body limit for a request, read before its body.
std::size_t BodyLimit(std::string_view method, std::string_view path);

}  // namespace vornik::route
