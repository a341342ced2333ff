/*
 * Keeps two process-wide settings, the User-Agent and an optional tunnel dial, behind one mutex
 * and applies both when a request is built. HttpRequest parses the URL, completes the headers and
 * gives a new client a dial callback that chooses between the tunnel and a direct connection. It
 * returns once the response is open, with the client beside it. SafeWrite uses none of that state:
 * it turns content into a file through a temporary name and reports the first step that fails.
 */
#include "component/resource/resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <boost/url/parse.hpp>

#include "common/net/addr.h"
#include "component/dialer/dialer.h"

namespace vornik::resource {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultUserAgent = "corvane/v1.19.33";

struct Shared {
  std::mutex mu;
  std::string user_agent{kDefaultUserAgent};
  std::shared_ptr<const InnerDial> inner;
};

// Created on first use and not deleted, so code that still runs while the program exits can take
// the lock.
Shared& S() {
  static Shared* s = new Shared();
  return *s;
}

// Copies the pointer under the lock; the dial itself then runs without it, and a later
// SetInnerDial cannot destroy a function still in use.
std::shared_ptr<const InnerDial> CurrentInnerDial() {
  std::lock_guard lock(S().mu);
  return S().inner;
}

Error Errno(std::string_view op, const std::string& path) {
  return Errorf("%s %s: %s", op, path, std::strerror(errno));
}

}  // namespace

void SetUserAgent(std::string ua) {
  std::lock_guard lock(S().mu);
  S().user_agent = ua.empty() ? std::string(kDefaultUserAgent) : std::move(ua);
}

std::string UserAgent() {
  std::lock_guard lock(S().mu);
  return S().user_agent;
}

void SetInnerDial(InnerDial dial) {
  std::lock_guard lock(S().mu);
  // An empty function is stored as a null pointer, so testing the pointer is enough before calling
  // it.
  S().inner = dial ? std::make_shared<const InnerDial>(std::move(dial)) : nullptr;
}

asio::awaitable<Result<OpenResponse>> HttpRequest(std::string url, std::string method, http::Headers headers,
                                                  std::optional<std::string> body, net::Deadline deadline,
                                                  RequestOptions options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Errorf("parse %q: %s", url, parsed.error().message());
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ua = http::FindHeader(headers, "User-Agent");
  if (!ua || ua->empty()) {
    // An empty User-Agent header is removed first, in whatever case it was written, so the request
    // doesn't carry two.
    std::erase_if(headers, [](const http::Header& h) {
      return h.name.size() == 10 && strncasecmp(h.name.c_str(), "User-Agent", 10) == 0;
    });
    headers.push_back({"User-Agent", UserAgent()});
  }

  http::Options o;
  o.tls = std::move(options.tls);
  o.max_redirects = 10;
  o.max_idle = 0;
  o.keep_alive = false;
  o.dial = [inner = CurrentInnerDial(), proxy = options.special_proxy](
               std::string host, std::uint16_t port) -> asio::awaitable<Result<net::StreamPtr>> {
    std::string address = JoinHostPort(host, std::to_string(port));
    if (inner) {
      auto conn = (*inner)(address, proxy);
      if (conn) co_return std::move(conn).value();
      // A named proxy makes the tunnel's error final. Without one, control falls through to the
      // direct dial below.
      if (!proxy.empty()) co_return conn.error();
    } else if (!proxy.empty()) {
      co_return Errorf("proxy %s: the tunnel is not running", proxy);
    }
    co_return co_await dialer::DialContext("tcp", address);
  };
  auto out = OpenResponse{std::make_unique<http::Client>(std::move(o)), {}};
  http::Request req{.method = std::move(method), .url = boost::urls::url(*parsed), .headers = std::move(headers),
                    .body = std::move(body), .deadline = deadline};
  auto res = co_await out.client->Open(std::move(req));
  if (!res) co_return res.error();
  out.response = std::move(res).value();
  co_return out;
}

Error SafeWrite(const std::string& path, std::string_view content, unsigned mode) {
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Errorf("mkdir %s: %s", dir.string(), ec.message());
    fs::permissions(dir, fs::perms(0755), ec);
  }
  std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Errno("create", tmp);
  auto fail = [&](std::string_view op) {
    // The error is built first because close and unlink may overwrite errno.
    Error err = Errno(op, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // mkstemp creates the file for its owner only; fchmod sets the exact mode, which the umask does
  // not reduce.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by n; an interrupted call is
    // simply repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  // fail isn't used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    Error err = Errno("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace vornik::resource
