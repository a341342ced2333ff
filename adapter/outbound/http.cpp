/*
 * Builds an outbound adapter that reaches its destination through a CONNECT request to an HTTP
 * proxy. NewHttp refuses headers that would break the request's line structure, prepares the TLS
 * settings and constructs the adapter, whose constructor renders credentials and extra headers to
 * text once. Each dial opens a stream to the proxy, sends that text with the target filled in, and
 * reads until the blank line that ends the response. A 2xx status turns the stream into the
 * tunnel; another status, a malformed line or an I/O failure becomes an error Result.
 */
#include "adapter/outbound/http.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/server.h"
#include "adapter/outbound/socks5_client.h"
#include "common/net/prefixed_stream.h"
#include "common/net/stream_helpers.h"
#include "component/ca/ca.h"

namespace vornik::outbound {

namespace asio = boost::asio;

namespace {

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::size_t kMaxResponseHeader = 16 * 1024;

std::string Base64(std::string_view in) {
  // Four characters for each started group of 3 bytes: "a:b" needs 4, a 4-byte input needs 8.
  // EVP_EncodeBlock also writes a NUL after its output, which lands on the string's own
  // terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Setting bit 0x20 turns 'H' (0x48) into 'h' (0x68). This folding is exact when one side is all
// letters, as "Host" is here.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// A header that would end the request early or smuggle another line.
bool Unsafe(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }


Error StreamError(net::error_code ec) {
  if (ec == asio::error::eof) return Error::FromCode(ec, "server closed the connection");
  if (ec == asio::error::timed_out) return Error::FromCode(ec, "i/o timeout");
  return Error::FromCode(ec);
}

// The status line's text after the version ("407 Proxy Authentication
// Required"), or nullopt when the line is not an HTTP/1.x status line.
std::optional<std::string_view> StatusOf(std::string_view line, int& code) {
  constexpr std::string_view kVersion = "HTTP/1.";
  // At least 7 + 5 = 12 characters, the length of "HTTP/1.1 200". This bound keeps the substr and
  // the digit reads below in range.
  if (line.size() < kVersion.size() + 5 || line.substr(0, kVersion.size()) != kVersion) return std::nullopt;
  std::string_view rest = line.substr(kVersion.size() + 1);
  if (rest.empty() || rest[0] != ' ') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The reason phrase may be missing, but "HTTP/1.1 2000" must not pass as 200.
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  // A view into the caller's buffer, valid only while that buffer lives.
  return rest;
}

class Http final : public Base {
 public:
  Http(BaseOption base, const HttpOption& option, std::optional<ca::ClientConfig> tls)
      : Base(std::move(base)), tls_(std::move(tls)) {
    // One of the two is enough, so a user name without a password is sent as "user:".
    if (!option.UserName.empty() || !option.Password.empty())
      authorization_ = "Basic " + Base64(option.UserName + ":" + option.Password);
    for (const auto& [name, value] : option.Headers) {
      // Connect writes the Host line itself; adding this one to headers_ as well would send two.
      if (EqualFold(name, "Host")) {
        host_ = value;
      } else {
        headers_ += name;
        headers_ += ": ";
        headers_ += value;
        headers_ += "\r\n";
      }
    }
  }

  // The coroutine body starts only when awaited and takes md by reference, so md must still be
  // alive then.
  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Dial(md));
  }

 private:
  asio::awaitable<Result<ConnPtr>> Dial(Metadata& md) {
    if (!md.Valid()) co_return Errorf("http CONNECT: no destination address");
    std::string target = md.RemoteAddress();
    auto dialed = co_await DialServer(Dialer(), Addr(), tls_);
    if (!dialed) co_return dialed.error();
    net::StreamPtr stream = std::move(dialed).value();
    auto early = co_await Connect(*stream, target);
    if (!early) {
      stream->Close();
      co_return early.error();
    }
    // These bytes have already been read off the stream and reading it again would not return
    // them, so they travel with it in the wrapper.
    if (!early->empty()) stream = std::make_shared<net::PrefixedStream>(std::move(stream), std::move(early).value());
    co_return NewConn(std::move(stream), std::move(target));
  }

  // Asks for the tunnel; returns the bytes that already followed the
  // response (the destination may speak first).
  asio::awaitable<Result<std::string>> Connect(net::Stream& stream, const std::string& target) {
    std::string request;
    request.reserve(128 + headers_.size() + authorization_.size());
    request += "CONNECT ";
    request += target;
    request += " HTTP/1.1\r\nHost: ";
    request += host_.empty() ? target : host_;
    request += "\r\n";
    if (!authorization_.empty()) {
      request += "Proxy-Authorization: ";
      request += authorization_;
      request += "\r\n";
    }
    request += headers_;
    request += "\r\n";
    if (co_await socks5::Cancelled()) co_return Errorf("http CONNECT %s: %w", target, Aborted());
    auto [wec, written] =
        co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Errorf("http CONNECT %s: %w", target, StreamError(wec));

    std::string response;
    std::array<char, 1024> chunk;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      // Tested before each read, so the buffer can pass the limit by less than one chunk.
      if (response.size() >= kMaxResponseHeader)
        co_return Errorf("http CONNECT %s: response header longer than %d bytes", target, kMaxResponseHeader);
      if (co_await socks5::Cancelled()) co_return Errorf("http CONNECT %s: %w", target, Aborted());
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Errorf("http CONNECT %s: %w", target, StreamError(ec));
      // The terminator may be split between two reads. With 100 bytes ending in "\r\n\r", the
      // search restarts at 97 and finds it once "\n" arrives.
      std::size_t from = response.size() < 3 ? 0 : response.size() - 3;
      response.append(chunk.data(), n);
      end = response.find("\r\n\r\n", from);
    }

    std::string_view line = std::string_view(response).substr(0, response.find("\r\n"));
    int code = 0;
    auto status = StatusOf(line, code);
    if (!status) co_return Errorf("http CONNECT %s: malformed response %q", target, line.substr(0, 64));
    if (code < 200 || code > 299) co_return Errorf("http CONNECT %s: %s", target, *status);
    co_return response.substr(end + 4);
  }

  std::optional<ca::ClientConfig> tls_;
  std::string authorization_;  // the Proxy-Authorization value
  std::string host_;           // a Host header that replaces the target
  std::string headers_;        // the other extra headers, as request lines
};

}  // namespace

Result<ProxyAdapterPtr> NewHttp(HttpOption option) {
  for (const auto& [name, value] : option.Headers) {
    // The adapter pastes names and values into the request unescaped, so this check has to come
    // before its construction.
    if (name.empty() || Unsafe(name) || Unsafe(value) || name.find(':') != std::string::npos)
      return Errorf("http: invalid header %q", name);
  }
  std::optional<ca::ClientConfig> tls;
  if (option.TLS) {
    auto config = ServerTLSConfig(option.Cert, option.SNI.empty() ? option.Server : option.SNI);
    if (!config) return config.error();
    tls = std::move(config).value();
  }
  // Basic is moved out here although option is passed on below; the Http constructor reads only
  // the credentials and Headers.
  BaseOption base{option.Name, ServerAddr(option.Server, option.Port), AdapterType::Http, false, false,
                  std::move(option.Basic)};
  return ProxyAdapterPtr(std::make_shared<Http>(std::move(base), option, std::move(tls)));
}

}  // namespace vornik::outbound
