// The "system" stack: TCP is handed to the kernel (addresses rewritten
// towards a listener on the device address, a NAT table mapping them back),
// UDP and ICMP echo are handled here, flow by flow.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"
#include "constant/tunnel.h"
#include "listener/metadata.h"
#include "listener/tun/options.h"
#include "listener/tun/tun.h"

namespace vornik::tun {

struct StackConfig {
  int fd = -1;  // the device; the stack does not own it
  std::uint32_t mtu = 9000;
  bool vnet = false;  // packets carry a virtio-net header (segmentation offload)
  std::vector<IpPrefix> inet4, inet6;
  HijackList hijack;
  std::chrono::seconds udp_timeout{300};
  std::chrono::seconds icmp_timeout{10};
  bool disable_icmp_forwarding = false;
  int routing_mark = 0;  // for the stack's own ICMP sockets
  TunnelPtr tunnel;
  Additions additions;
};

class Stack {
 public:
  static Result<std::shared_ptr<Stack>> Start(StackConfig config);
  virtual ~Stack() = default;
  // Stops reading and writing the device; flows end on their own.
  virtual void Close() = 0;
  // Live NAT entries and UDP flows, for tests.
  virtual std::size_t TCPEntries() const = 0;
  virtual std::size_t UDPFlows() const = 0;
};

// The hijack handler in force (the installed one or the built-in one).
DnsHijackHandler CurrentDnsHijackHandler();

}  // namespace vornik::tun
