// Where a provider's content comes from: a file the user maintains, or a URL
// the kernel downloads into a local copy.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "component/http/http.h"
#include "constant/enums.h"

namespace vornik::resource {

// MD5 of a content; all zero means "no content yet".
using Hash = std::array<std::uint8_t, 16>;
Hash HashOf(std::string_view content);
inline bool IsZero(const Hash& h) {
  for (auto b : h)
    if (b) return false;
  return true;
}

struct ReadResult {
  std::string content;  // empty when the server said it has not changed
  Hash hash{};
};

class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual vornik::VehicleType Type() const = 0;
  // The local copy (or the file itself).
  virtual const std::string& Path() const = 0;
  virtual std::string Url() const = 0;
  virtual const std::string& Proxy() const = 0;
  // The content and its hash; current lets a download ask for changes only.
  virtual boost::asio::awaitable<Result<ReadResult>> Read(Hash current) = 0;
  // Replaces the local copy.
  virtual boost::asio::awaitable<Error> Write(std::string content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// Called with every response before its status is looked at.
using InRead = std::function<void(const http::Response&)>;

struct HTTPVehicleOptions {
  std::string url;
  std::string path;
  std::string proxy;  // empty: the rules decide
  std::map<std::string, std::vector<std::string>> header;  // names canonicalised when sent
  std::chrono::milliseconds timeout{20000};
  // A longer body fails the download; 0 or less: no limit.
  std::int64_t size_limit = 0;
  InRead in_read;
};

VehiclePtr NewFileVehicle(std::string path);
VehiclePtr NewHTTPVehicle(HTTPVehicleOptions options);

// Where a provider's content comes from, as its profile entry says.
struct ProviderSource {
  std::string type;  // "file" or "http"
  std::string path;
  std::string url;
  std::string proxy;
  std::map<std::string, std::vector<std::string>> header;
  std::int64_t size_limit = 0;
};
// The vehicle of a "file" or "http" provider; nullptr for any other type. A
// path must be safe; a download without one keeps its copy at
// home/<hash_dir>/md5(url).
Result<VehiclePtr> NewProviderVehicle(const ProviderSource& source, std::string_view hash_dir, InRead in_read = {});

// The "etag-support" setting (on by default).
void SetETagSupport(bool on);
bool ETagSupport();

// The URL as logs may show it: user information and query values hidden.
std::string RedactURL(std::string_view url);
// text with the secret parts of url (user information, query) hidden.
std::string RedactSecrets(std::string text, std::string_view url);

}  // namespace vornik::resource
