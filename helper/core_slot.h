// The one core the helper runs: started, stopped, its error output kept.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async_mutex.h"
#include "common/error.h"
#include "helper/launch.h"
#include "helper/log_ring.h"

namespace quorvex::helper {

class CoreSlot {
 public:
  CoreSlot(boost::asio::any_io_executor ex, LogRing& ring, std::chrono::milliseconds grace);

  // Stops the running core, if any, and starts the new one; the slot is held
  // throughout, so two starts never overlap. A failure is also logged in the ring.
  boost::asio::awaitable<vornik::Error> Start(LaunchPlan plan);
  // SIGTERM, a grace period for core to take its routes down, then SIGKILL.
  boost::asio::awaitable<void> Stop();
  // Stops the running core and runs f (on the blocking pool) before another
  // core may start.
  boost::asio::awaitable<vornik::Error> WhileStopped(std::function<vornik::Error()> f);

 private:
  struct Running;
  boost::asio::awaitable<void> StopLocked();

  boost::asio::any_io_executor ex_;
  LogRing& ring_;
  std::chrono::milliseconds grace_;
  vornik::AsyncMutex mu_;
  std::shared_ptr<Running> running_;  // under mu_
};

}  // namespace quorvex::helper
