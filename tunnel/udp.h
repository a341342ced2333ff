// The tunnel's UDP side: worker queues by client address, the NAT table of
// flows, and each flow's packet sender and reply path.
#pragma once

#include <memory>

#include "constant/tunnel.h"
#include "tunnel/tunnel.h"

namespace vornik::tunnel {

class Udp {
 public:
  explicit Udp(Tunnel::Impl& tunnel);
  ~Udp();
  // Queues the datagram on its client address's worker; drops it when full.
  void Handle(UDPPacketPtr packet, Metadata metadata);
  // Live flows, for tests and the connection list.
  std::size_t Flows() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornik::tunnel
