// What inbound listeners hand their connections and datagrams to.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/stream.h"
#include "constant/metadata.h"

namespace vornik {

namespace net {
class BufferedStream;
}

// A reply path to one client: sends a datagram to it as coming from `from`.
// Replies must not block: a full socket buffer drops the datagram.
class WriteBack {
 public:
  virtual ~WriteBack() = default;
  virtual Error WriteBackTo(std::span<const std::uint8_t> data, const SocketAddr& from) = 0;
};

// One datagram an inbound received. The object stays usable as a reply path
// after Drop has released its payload; inbounds that want no allocation per
// datagram hand out pooled objects.
class UDPPacket : public WriteBack {
 public:
  virtual std::span<const std::uint8_t> Data() const = 0;
  // Releases the payload; Data is empty afterwards.
  virtual void Drop() = 0;
  // The client address the datagram came from.
  virtual SocketAddr LocalAddr() const = 0;
  // The inbound's own address, where the inbound knows it.
  virtual SocketAddr InAddr() const { return {}; }
  // Non-zero when one client address carries several flows (a TUN sees one
  // source port talk to many destinations): the tunnel keeps them apart.
  virtual std::uint64_t FlowId() const { return 0; }
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// What a connection from DialTCPConn may also offer: the kernel socket
// under it when its layers leave the bytes as they are, so the inbound can
// move long bodies in the kernel (splice), and where to count what it moved
// that way.
class SpliceTarget {
 public:
  virtual net::SocketStream* SpliceSocket() = 0;
  virtual void CountSpliced(std::int64_t read, std::int64_t written) = 0;

 protected:
  ~SpliceTarget() = default;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Routes one accepted connection and relays it until either side ends; the
  // stream is closed when this returns. A stream that is already a
  // net::BufferedStream keeps what it has peeked.
  virtual boost::asio::awaitable<void> HandleTCPConn(net::StreamPtr conn, Metadata metadata) = 0;
  // For an inbound that talks to the remote itself (forwarded HTTP requests):
  // routes and dials as HandleTCPConn would and returns the tracked remote
  // connection rather than relaying it; nullptr when the connection goes no
  // further (logged there). first: what the caller will send first, for the
  // sniffer; it is not sent.
  virtual boost::asio::awaitable<net::StreamPtr> DialTCPConn(Metadata metadata,
                                                             std::span<const std::uint8_t> first) = 0;
  // Queues one datagram and returns at once; a full queue drops it.
  virtual void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// Watches one UDP flow's client datagrams until it knows the flow's domain.
class UDPFlowSniffer {
 public:
  virtual ~UDPFlowSniffer() = default;
  // Every datagram the client sends, in order; cheap once sniffing is over.
  virtual void Feed(std::span<const std::uint8_t> datagram) = 0;
  // Waits until sniffing is over (a few seconds at most) and applies a
  // found domain to metadata.
  virtual boost::asio::awaitable<void> Apply(Metadata& metadata) = 0;
};

// The sniffer as the tunnel drives it.
class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // May set metadata.Host / SniffHost from the first bytes of the stream.
  virtual boost::asio::awaitable<bool> TCPSniff(net::BufferedStream& conn, Metadata& metadata) = 0;
  // For a new UDP flow: a sniffer to feed its datagrams to, or nullptr.
  virtual std::shared_ptr<UDPFlowSniffer> UDPSniff(const Metadata& metadata) { return nullptr; }
};

}  // namespace vornik
