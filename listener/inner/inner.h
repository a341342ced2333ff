// The inner entry: the kernel's own connections and datagrams (downloads,
// health checks, DNS over a proxy) routed through the tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/stream.h"
#include "constant/tunnel.h"
#include "listener/metadata.h"

namespace vornik {

// The near end of a pipe whose far end goes through the tunnel as an Inner
// connection to address ("host:port"), via proxy when it is not empty.
Result<net::StreamPtr> HandleTcp(TunnelPtr tunnel, std::string_view address, std::string_view proxy);

// Datagrams through the tunnel as Inner packets. Replies queue up to 128 and
// are dropped beyond, so the tunnel never waits for the kernel's reader.
class InnerPacketConn {
 public:
  virtual ~InnerPacketConn() = default;
  // A reply into buffer: its length and source; a reply longer than the
  // buffer is cut and reported as "short buffer" alongside.
  struct Read {
    std::size_t n = 0;
    SocksAddr from;
    Error err;
  };
  virtual boost::asio::awaitable<Read> ReadFrom(std::span<std::uint8_t> buffer) = 0;
  virtual Error WriteTo(std::span<const std::uint8_t> payload, std::string_view to) = 0;
  virtual void SetReadDeadline(net::Deadline deadline) = 0;
  virtual std::string LocalAddr() const = 0;  // "inner-udp-N"
  virtual void Close() = 0;
};
using InnerPacketConnPtr = std::shared_ptr<InnerPacketConn>;
Result<std::pair<InnerPacketConnPtr, SocksAddr>> HandleUdp(TunnelPtr tunnel, std::string_view network,
                                                           std::string_view address, std::string_view proxy);

}  // namespace vornik
