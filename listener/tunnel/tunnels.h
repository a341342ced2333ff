// Port forwards: the "tunnels" section, each a local port relayed to one
// fixed target through the tunnel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "constant/tunnel.h"

namespace vornik {

struct TunnelEntry {
  std::vector<std::string> network;  // "tcp", "udp"
  std::string address;
  std::string target;
  std::string proxy;
};
void PatchTunnel(const std::vector<TunnelEntry>& entries, TunnelPtr tunnel);
// Running forwards as "network/address/target/proxy", for inspection.
std::vector<std::string> RunningTunnels();

}  // namespace vornik
