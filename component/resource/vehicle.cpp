/*
 * Provides the two content sources behind the Vehicle interface and builds the right one from a
 * provider's settings. Read hands back content with its MD5 hash, and Write stores a copy through
 * SafeWrite. For a download, the caller's current hash, the ETag record in the cache file and the
 * server's 304 answer work together, so unchanged content isn't sent again. Read doesn't save the
 * content itself: the caller passes it on to Write.
 */
#include "component/resource/vehicle.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <boost/url/parse.hpp>

#include "common/runtime.h"
#include "component/cachefile/cachefile.h"
#include "component/resource/resource.h"
#include "constant/path.h"

namespace vornik::resource {

namespace asio = boost::asio;

namespace {

// Relaxed access is enough because the flag stands alone and publishes no other data.
std::atomic<bool> g_etag{true};

// Provider copies hold subscription URLs' content: proxies and passwords.
constexpr unsigned kCopyMode = 0600;

Result<std::string> ReadWholeFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, so the hash covers exactly what the file
  // holds.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return std::move(data).str();
}

// "user-agent" -> "User-Agent", as header maps are written by hand.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  vornik::VehicleType Type() const override { return VehicleType::File; }
  const std::string& Path() const override { return path_; }
  std::string Url() const override { return "file://" + path_; }
  const std::string& Proxy() const override { return proxy_; }

  // The caller's hash is ignored: the whole file is read each time, and the caller can compare the
  // returned hash to see a change.
  asio::awaitable<Result<ReadResult>> Read(Hash) override {
    auto content = co_await Blocking([path = path_] { return ReadWholeFile(path); });
    if (!content) co_return content.error();
    ReadResult r;
    r.hash = HashOf(*content);
    r.content = std::move(content).value();
    co_return r;
  }
  asio::awaitable<Error> Write(std::string content) override {
    // The lambda refers to content and path_. content lives in the coroutine's frame until the
    // write has finished, but the vehicle itself must be kept alive by the caller.
    co_return co_await Blocking([&] { return SafeWrite(path_, content, kCopyMode); });
  }

 private:
  std::string path_;
  std::string proxy_;
};

class HTTPVehicle final : public Vehicle {
 public:
  // Flattens the map into one entry per value: "x-a" with values "1" and "2" becomes two "X-A"
  // headers.
  explicit HTTPVehicle(HTTPVehicleOptions o) : o_(std::move(o)) {
    for (const auto& [name, values] : o_.header)
      for (const auto& v : values) header_.push_back({CanonicalHeaderName(name), v});
  }
  vornik::VehicleType Type() const override { return VehicleType::HTTP; }
  const std::string& Path() const override { return o_.path; }
  std::string Url() const override { return o_.url; }
  const std::string& Proxy() const override { return o_.proxy; }

  asio::awaitable<Result<ReadResult>> Read(Hash current) override {
    // Fixed before the ETag lookup, so the time spent there counts against the timeout too.
    const auto deadline = net::Clock::now() + o_.timeout;
    http::Headers headers = header_;
    bool conditional = false;
    const bool etag = ETagSupport();
    // A zero hash means the caller holds no content, and a 304 would then leave it with nothing.
    if (etag && !IsZero(current)) {
      auto rec = co_await Blocking([url = o_.url] { return cachefile::GetETagWithHash(url); });
      // The tag is sent only if it was recorded for the very content the caller holds; otherwise a
      // 304 would confirm a different version.
      if (rec.hash == current && !rec.etag.empty()) {
        headers.push_back({"If-None-Match", rec.etag});
        conditional = true;
      }
    }
    RequestOptions ro;
    ro.special_proxy = o_.proxy;
    auto open = co_await HttpRequest(o_.url, "GET", std::move(headers), std::nullopt, deadline, std::move(ro));
    if (!open) co_return Redacted(open.error());
    // Refers into open, which must stay in place until the body has been read.
    const http::Response& res = open->response.response;
    if (o_.in_read) o_.in_read(res);
    // A 304 counts as "unchanged" only after a conditional request; any other 304 is reported as
    // an error by the status test below.
    if (res.status == 304 && conditional) co_return ReadResult{{}, current};
    if (res.status < 200 || res.status > 299) co_return Error::New(res.StatusText());

    // A body over the limit fails as a whole: a cut list would parse as a
    // shorter, valid one and silently lose entries.
    const std::uint64_t limit = o_.size_limit > 0 ? static_cast<std::uint64_t>(o_.size_limit) : 0;
    auto& body = *open->response.body;
    // A declared length over the limit fails before anything is read. The test in the loop covers
    // bodies without a declared length.
    if (auto n = body.ContentLength(); limit && n && *n > limit)
      co_return Errorf("response body larger than size-limit %d", o_.size_limit);
    std::string content;
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto n = co_await body.Read(buf);
      if (!n) co_return Redacted(n.error());
      if (*n == 0) break;
      content.append(buf.data(), *n);
      if (limit && content.size() > limit) co_return Errorf("response body larger than size-limit %d", o_.size_limit);
    }
    ReadResult r;
    r.hash = HashOf(content);
    r.content = std::move(content);
    if (etag) {
      // Without an ETag in the answer the stored tag is empty, which the next Read won't send. If
      // the content never reaches the local copy, the caller's hash differs from rec.hash and the
      // next download is unconditional.
      cachefile::ETagRecord rec;
      rec.hash = r.hash;
      if (auto tag = res.Header("ETag")) rec.etag = std::string(*tag);
      rec.time = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      co_await Blocking([&] { cachefile::SetETagWithHash(o_.url, rec); });
    }
    co_return r;
  }

  asio::awaitable<Error> Write(std::string content) override {
    co_return co_await Blocking([&] { return SafeWrite(o_.path, content, kCopyMode); });
  }

 private:
  // Failures reach logs and the UI: no tokens or passwords in them.
  Error Redacted(const Error& err) const {
    std::string text = RedactSecrets(err.Message(), o_.url);
    // The original error object is kept when nothing had to be hidden.
    return text == err.Message() ? err : Error::New(text);
  }

  HTTPVehicleOptions o_;
  http::Headers header_;
};

}  // namespace

Hash HashOf(std::string_view content) {
  Hash h{};
  unsigned len = 0;
  // An MD5 digest is 16 bytes long, exactly the size of Hash.
  EVP_Digest(content.data(), content.size(), h.data(), &len, EVP_md5(), nullptr);
  return h;
}

VehiclePtr NewFileVehicle(std::string path) { return std::make_shared<FileVehicle>(std::move(path)); }
VehiclePtr NewHTTPVehicle(HTTPVehicleOptions options) { return std::make_shared<HTTPVehicle>(std::move(options)); }

void SetETagSupport(bool on) { g_etag.store(on, std::memory_order_relaxed); }
bool ETagSupport() { return g_etag.load(std::memory_order_relaxed); }

std::string RedactURL(std::string_view url) { return RedactSecrets(std::string(url), url); }

// Works on plain text, so it serves error messages as well as the URL itself. With user
// information "u:pw" and query "token=x", each occurrence of either string becomes "***", and the
// rest of the text stays readable.
std::string RedactSecrets(std::string text, std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return text;
  auto hide = [&](std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  };
  // Longest first, so a query that contains the password still goes whole.
  hide(parsed->encoded_query());
  hide(parsed->encoded_userinfo());
  return text;
}

Result<VehiclePtr> NewProviderVehicle(const ProviderSource& source, std::string_view hash_dir, InRead in_read) {
  if (source.type == "file") {
    std::string p = path::Resolve(source.path);
    if (!path::IsSafePath(p)) return path::ErrNotSafePath(p);
    return NewFileVehicle(p);
  }
  // An unknown type is a success that holds a null pointer, so callers must test the pointer as
  // well as the result.
  if (source.type != "http") return VehiclePtr();
  std::string p = source.path.empty() ? path::GetPathByHash(hash_dir, source.url) : path::Resolve(source.path);
  // Only a configured path is checked; one derived from the URL's hash is not.
  if (!source.path.empty() && !path::IsSafePath(p)) return path::ErrNotSafePath(p);
  HTTPVehicleOptions v;
  v.url = source.url;
  v.path = p;
  v.proxy = source.proxy;
  v.header = source.header;
  v.timeout = std::chrono::seconds(20);
  v.size_limit = source.size_limit;
  v.in_read = std::move(in_read);
  return NewHTTPVehicle(std::move(v));
}

}  // namespace vornik::resource
