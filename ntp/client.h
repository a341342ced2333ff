// The NTP client exchange and the pieces the time service is built from,
// each replaceable: how the server is reached and how the clock is set.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/stream.h"
#include "ntp/ntp.h"

namespace vornik::ntp {

namespace asio = boost::asio;

// Opens a datagram path to "host:port" by the deadline: a Stream whose every
// write sends one datagram and every read returns one, as the kernel dialer's
// "udp" dials give. Name resolution must not block the I/O threads.
using Dialer =
    std::function<asio::awaitable<Result<net::StreamPtr>>(const std::string& address, net::Deadline deadline)>;
// Sets the system clock to a UTC time.
using ClockSetter = std::function<Error(std::chrono::system_clock::time_point utc)>;

// Resolves with Asio's resolver (off the I/O threads) and connects a UDP
// socket to the first address that takes one.
Dialer DirectDialer();
// clock_settime(CLOCK_REALTIME); needs the right to set the clock.
Error SetSystemClock(std::chrono::system_clock::time_point utc);

struct ServiceHooks {
  Dialer dial;                                        // empty: DirectDialer()
  ClockSetter set_clock;                              // empty: SetSystemClock
  std::chrono::milliseconds exchange_timeout{5000};  // per attempt
};

struct Response {
  std::chrono::nanoseconds offset{0};  // server minus local clock
  std::chrono::nanoseconds delay{0};   // round trip without the server's time
  int stratum = 0;
};

// One client-mode exchange, dial included, within the timeout. Answers that fail validation (wrong origin
// timestamp, not a server reply, unsynchronised server) are discarded while
// the wait goes on; without a valid answer in time it fails with timed_out,
// naming the last discarded answer's fault if there was one.
asio::awaitable<Result<Response>> Query(const Dialer& dial, const std::string& address,
                                        std::chrono::milliseconds timeout);

// Go-style duration text ("1h2m3.5s", "250ms"), used in the log lines.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vornik::ntp
