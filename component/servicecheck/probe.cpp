/*
 * Sends a checker's HTTP request and reduces the answer to status, delay, final address and the
 * start of the body. Each Probe call builds its own client and follows redirects in its own loop,
 * so that LocalTarget can veto a hop, then ReadBody collects the body in pieces. Failed requests
 * come back as a word in ProbeResult. Contains then searches the lower-case copy that Lower keeps.
 */
#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "component/servicecheck/servicecheck.h"

namespace vornik::servicecheck {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

constexpr std::size_t kDefaultBodyLimit = 16384;
constexpr std::size_t kPiece = 32768;
constexpr int kMaxRequests = 5;
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0.0.0 Mobile Safari/537.36";

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A redirect a probe without certificate checks must not follow: it would
// let whoever answers in the service's name make us fetch from the user's
// own network.
bool LocalTarget(const urls::url_view& url) {
  std::string host(url.host_name().empty() ? std::string_view(url.encoded_host()) : url.host_name());
  // The raw IPv6 host carries square brackets, which make_address would reject; the typed address
  // prints without them.
  if (url.host_type() == urls::host_type::ipv6) host = std::string(url.host_ipv6_address().to_string());
  else if (url.host_type() == urls::host_type::ipv4) host = url.host_ipv4_address().to_string();
  host = ToLower(host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_loopback() || ip.is_unspecified()) return true;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    // The mask keeps the network bits: 172.31.x.x gives 31 & 0xf0 = 16 and matches, 172.32.x.x
    // gives 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  auto b = ip.to_v6().to_bytes();
  // fc00::/7 covers the first bytes fc and fd; fe80::/10 runs up to febf, since 0xbf & 0xc0 =
  // 0x80.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

class HttpProber final : public Prober {
 public:
  HttpProber(http::DialFunc dial, std::chrono::milliseconds limit, net::Deadline deadline)
      : dial_(std::move(dial)), limit_(limit), deadline_(deadline) {}

  asio::awaitable<ProbeResult> Probe(ProbeRequest probe) override {
    ProbeResult r;
    // Set once before the loop, so all hops of a redirect chain share one limit and none outlasts
    // the checker's deadline.
    auto deadline = std::min(deadline_, net::Clock::now() + limit_);
    auto parsed = urls::parse_uri(probe.url);
    if (!parsed) {
      r.failure = "failed";
      co_return r;
    }
    http::Options options;
    options.dial = dial_;
    options.tls.skip_cert_verify = probe.skip_cert_verify;
    options.connect_timeout = limit_;
    options.keep_alive = false;
    options.max_idle = 0;
    options.max_redirects = 0;
    options.body_limit = 0;
    http::Client client(std::move(options));

    urls::url url(*parsed);
    std::string method = probe.method;
    std::optional<std::string> body = probe.body;
    auto sent = net::Clock::now();
    for (int made = 1;; ++made) {
      http::Request req{.method = method, .url = url, .deadline = deadline};
      req.headers.push_back({"User-Agent", std::string(kUserAgent)});
      for (const auto& h : probe.headers) {
        // Names compare without case, so a probe's "user-agent" replaces the default; a name given
        // twice keeps its last value.
        std::erase_if(req.headers, [&](const http::Header& o) { return ToLower(o.name) == ToLower(h.name); });
        req.headers.push_back(h);
      }
      // Copied, not moved: after a 307 or 308 the next round sends the same body again.
      req.body = body;
      auto res = co_await client.Open(std::move(req));
      if (!res) {
        auto text = ToLower(res.error().Message());
        bool expired = net::Clock::now() >= deadline;
        r.failure = expired || text.find("timeout") != std::string::npos || text.find("deadline") != std::string::npos
                        ? "timeout"
                        : "failed";
        co_return r;
      }
      auto& head = res->response;
      auto location = head.Header("Location");
      bool redirect = head.status >= 300 && head.status < 400 && location && !location->empty();
      // made counts requests, so 5 of them allow 4 redirects. A redirect not followed, here or by
      // the test below, is no error: the 3xx answer itself becomes the result.
      if (redirect && !probe.no_redirect && made < kMaxRequests) {
        urls::url next;
        auto ref = urls::parse_uri_reference(*location);
        if (ref && urls::resolve(url, *ref, next) && (next.scheme() == "https" || next.scheme() == "http") &&
            !(probe.skip_cert_verify && LocalTarget(next))) {
          // Same rule as browsers: a 303, or a 301/302 after a POST, goes on as GET.
          if (head.status == 303 || ((head.status == 301 || head.status == 302) && method == "POST")) {
            method = "GET";
            body.reset();
          }
          url = std::move(next);
          continue;
        }
      }
      r.status = head.status;
      // sent dates from before the first request, so the delay includes the redirects but not the
      // reading of the body.
      r.delay = std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - sent).count();
      r.final_url = std::string(url.buffer());
      if (location) r.location = std::string(*location);
      co_await ReadBody(*res->body, probe, r.body);
      co_return r;
    }
  }

 private:
  static asio::awaitable<void> ReadBody(http::BodyReader& reader, const ProbeRequest& probe, std::string& out) {
    std::size_t limit = probe.body_limit ? probe.body_limit : kDefaultBodyLimit;
    while (out.size() < limit) {
      // Keeps out within the limit: with body_limit 40000 a first full read takes 32768 and the
      // next asks for 7232.
      std::size_t want = std::min(kPiece, limit - out.size());
      auto at = out.size();
      out.resize(at + want);
      auto n = co_await reader.Read(std::span<char>(out.data() + at, want));
      // Cuts the buffer back to what was read; an error or the end of data restores the earlier
      // length.
      out.resize(at + (n ? *n : 0));
      if (!n || *n == 0) break;
      if (probe.stop && probe.stop(out)) break;
    }
  }

  http::DialFunc dial_;
  std::chrono::milliseconds limit_;
  net::Deadline deadline_;
};

}  // namespace

const std::string& ProbeResult::Lower() const {
  // Kept after the first call, so body must be complete by then: later changes would not show.
  if (!lower_) lower_ = ToLower(body);
  return *lower_;
}

// Only the body is lowered, so markers must be in lower case. An empty list gives false.
bool ProbeResult::Contains(std::initializer_list<std::string_view> markers) const {
  const auto& l = Lower();
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return l.find(m) != std::string::npos; });
}

std::unique_ptr<Prober> NewHttpProber(http::DialFunc dial, std::chrono::milliseconds limit, net::Deadline deadline) {
  return std::make_unique<HttpProber>(std::move(dial), limit, deadline);
}

}  // namespace vornik::servicecheck
