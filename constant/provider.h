// What proxy providers are to groups, the configuration and the UI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/error.h"
#include "constant/adapters.h"
#include "constant/enums.h"
#include "constant/range.h"

namespace vornik {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual const std::string& Name() const = 0;
  virtual ProviderType Type() const = 0;
  virtual vornik::VehicleType VehicleType() const = 0;
  // The first load.
  virtual boost::asio::awaitable<Error> Initial() = 0;
  virtual boost::asio::awaitable<Error> Update() = 0;
};

class ProxyProvider : public Provider {
 public:
  ProviderType Type() const override { return ProviderType::Proxy; }
  // The current proxies; cheap, groups read it on every dial.
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  virtual std::size_t Count() const = 0;
  // Changes whenever the proxy list does.
  virtual std::uint32_t Version() const = 0;
  // Marks the provider as in use (lazy health checks run only then).
  virtual void Touch() = 0;
  // Runs one check of every proxy and waits for it.
  virtual boost::asio::awaitable<void> HealthCheck() = 0;
  virtual const std::string& HealthCheckURL() const = 0;
  // A group's own test URL, checked along with the provider's.
  virtual void RegisterHealthCheckTask(std::string url, IntRanges<std::uint16_t> expected, std::string filter,
                                       unsigned interval_seconds) = 0;
  virtual Result<boost::json::object> MarshalJSON() const = 0;
  virtual void Close() {}
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

}  // namespace vornik
