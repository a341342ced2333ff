// Copying a proxied connection both ways.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/stream.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::tunnel {

// Copies inbound → outbound and back until both directions have ended. A
// direction that fails closes its destination; one that ends cleanly shuts
// its destination's write side down. Both are closed at the end.
//
// Between two plain kernel sockets the bytes move in the kernel (splice);
// otherwise through pooled buffers. Either way the tracker counts them.
boost::asio::awaitable<void> Relay(net::StreamPtr inbound, std::shared_ptr<statistic::TCPTracker> outbound);

}  // namespace vornik::tunnel
