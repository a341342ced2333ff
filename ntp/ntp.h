// The kernel clock and the time service that keeps it right: the service asks
// an NTP server for the local clock's offset now and then, and `Now` adds that
// offset to the system time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace vornik::ntp {

// The system time corrected by the last measured offset. Use it instead of
// the system clock wherever a correct time matters (certificate checks).
std::chrono::system_clock::time_point Now();
// Server time minus system time: positive when the system clock is behind.
// 0 until the first successful sync; kept when the service stops.
std::chrono::nanoseconds Offset();

struct ServiceHooks;  // ntp/client.h: how the server is reached, how the clock is set

struct ServiceSettings {
  std::string server;                     // "host:port"; empty: no service
  std::chrono::milliseconds interval{0};  // between syncs; 0 or less: no service
  bool write_to_system = false;           // also set the system clock
  // Null: a direct UDP socket and the real system clock. A proxied path is
  // given here as the hooks' dialer.
  std::shared_ptr<const ServiceHooks> hooks;
};

// Stops the running service, if any, and starts one for these settings.
// Safe to call from any thread; calls are serialised.
void ReCreateNTPService(const ServiceSettings& settings);

}  // namespace vornik::ntp
