// What the TUN computes from its settings before touching the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "config/config.h"
#include "constant/range.h"

namespace vornik::tun {

inline constexpr const char* kDefaultDeviceName = "Quorvex";

// DNS hijack entries: exact address:port, or any address on port 53.
class HijackList {
 public:
  void Add(SocketAddr addr) { entries_.push_back(addr); }
  bool Match(const IpAddr& ip, std::uint16_t port) const;
  const std::vector<SocketAddr>& Entries() const { return entries_; }

 private:
  std::vector<SocketAddr> entries_;
};

struct Options {
  std::string name;
  std::uint32_t mtu = 9000;
  std::vector<IpPrefix> inet4, inet6;
  std::vector<IpPrefix> route4, route6, exclude4, exclude6;
  std::vector<Range<std::uint32_t>> include_uid, exclude_uid;
  std::vector<Range<std::uint16_t>> exclude_src_port, exclude_dst_port;
  std::vector<std::string> include_interface, exclude_interface;
  bool auto_route = true;
  bool strict_route = false;
  bool auto_detect_interface = true;
  std::uint32_t table = 2022;
  std::uint32_t rule_index = 9000;
  bool gso = false;  // segmentation offload: the kernel hands over up to 64 KiB per packet
  std::uint32_t gso_max_size = 65536;
  std::chrono::seconds udp_timeout{300};
  std::chrono::seconds icmp_timeout{10};
  bool disable_icmp_forwarding = false;
  HijackList hijack;
  std::vector<std::string> dns_servers;  // ours, for the system DNS blacklist
  int fd = 0;
};

// Whether the system accepts name as an interface name.
bool ValidDeviceName(const std::string& name);
// The next address after ip (198.18.0.1 -> 198.18.0.2).
IpAddr NextAddr(const IpAddr& ip);
// Parses and checks everything; failures carry the user-facing texts.
Result<Options> BuildOptions(const config::TunSettings& settings);
// "[TUN] Tun adapter listening at: %s" text.
std::string AddressText(const config::TunSettings& settings, const Options& options);
// Lists sorted, so two settings that differ in order only compare equal.
config::TunSettings Sorted(config::TunSettings settings);
bool SameSettings(const config::TunSettings& a, const config::TunSettings& b);

}  // namespace vornik::tun
