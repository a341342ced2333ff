// Copying a proxied connection both ways.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/stream.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::tunnel {

// What the relay saw of the remote that the caller may want to report.
struct RelayEnd {
  // The remote's reading ended (eof included) before it had given a single
  // byte, while the client was still there: for a protocol whose answer is
  // first read here, the server never answered or answered wrongly. Unset
  // when the remote answered, when the client ended first, and when the
  // relay itself closed the remote.
  net::error_code unanswered;
};

// Copies inbound → outbound and back until both directions have ended. A
// direction that fails closes its destination; one that ends cleanly shuts
// its destination's write side down. Both are closed at the end.
//
// Between two plain kernel sockets the bytes move in the kernel (splice);
// otherwise through pooled buffers. Either way the tracker counts them.
//
// A relay whose bytes stop moving ends: after one direction has ended, once
// nothing has moved for the drain time; otherwise after the idle time.
boost::asio::awaitable<RelayEnd> Relay(net::StreamPtr inbound, std::shared_ptr<statistic::TCPTracker> outbound);

struct RelayTimeouts {
  std::chrono::milliseconds drain{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
};
// For every relay from now on and those running.
void SetRelayTimeouts(RelayTimeouts timeouts);

}  // namespace vornik::tunnel
