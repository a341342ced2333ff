// Who may use the local ports: allow-lan, the bind address, allowed and
// disallowed client prefixes, and clients that skip authentication.
#pragma once

#include <string>
#include <vector>

#include "common/net/addr.h"

namespace vornik {

struct LanSettings {
  bool allow_lan = false;
  std::string bind_address = "*";
  std::vector<IpPrefix> lan_allowed_ips = {*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")};
  std::vector<IpPrefix> lan_disallowed_ips;
  std::vector<IpPrefix> skip_auth_prefixes;
  bool inbound_tfo = false;
  bool inbound_mptcp = false;
};

// Read at listen and accept time, so prefix changes apply to the next client.
LanSettings CurrentLanSettings();
void SetAllowLan(bool on);
void SetBindAddress(std::string address);
void SetLanAllowedIPs(std::vector<IpPrefix> prefixes);
void SetLanDisallowedIPs(std::vector<IpPrefix> prefixes);
void SetSkipAuthPrefixes(std::vector<IpPrefix> prefixes);
void SetInboundTfo(bool on);
void SetInboundMPTCP(bool on);

// Admitted only when inside an allowed prefix and outside every disallowed
// one; IPv4-mapped clients count as IPv4.
bool IsLanAllowed(const SocketAddr& client);
bool IsSkipAuth(const SocketAddr& client);
// "127.0.0.1:port" without allow-lan, ":port" with bind-address "*", else
// "bind-address:port".
std::string ListenAddress(int port);

}  // namespace vornik
