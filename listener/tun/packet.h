// IPv4/IPv6 packet views and the checksum arithmetic the stack's NAT needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "common/net/addr.h"

namespace vornik::tun {

// The virtio-net header in front of each packet when offload is on (the
// kernel's layout, native byte order).
struct VnetHdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VnetHdr) == 10);
inline constexpr std::uint8_t kVnetNeedsCsum = 1;

inline constexpr std::uint8_t kProtoICMP = 1, kProtoTCP = 6, kProtoUDP = 17, kProtoICMPv6 = 58;

inline std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// One's-complement sum of bytes, not yet folded.
inline std::uint64_t Sum(const std::uint8_t* p, std::size_t n, std::uint64_t acc = 0) {
  while (n >= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += a;
    acc += b;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    std::uint8_t last[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

// Folds a sum into the checksum field value (network order in memory).
inline std::uint16_t Fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  std::uint16_t v = static_cast<std::uint16_t>(~acc);
  return v;
}

// RFC 1624: the checksum at field after old bytes became new ones (same length, even).
inline void AdjustChecksum(std::uint8_t* field, const std::uint8_t* old_bytes, const std::uint8_t* new_bytes,
                           std::size_t n) {
  std::uint16_t hc;
  std::memcpy(&hc, field, 2);
  std::uint64_t acc = static_cast<std::uint16_t>(~hc);
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    std::uint16_t o, w;
    std::memcpy(&o, old_bytes + i, 2);
    std::memcpy(&w, new_bytes + i, 2);
    acc += static_cast<std::uint16_t>(~o);
    acc += w;
  }
  std::uint16_t out = Fold(acc);
  std::memcpy(field, &out, 2);
}

// A parsed IP packet: where the transport header starts and what it carries.
struct IpView {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;  // the IP packet's own length
  bool v6 = false;
  std::uint8_t proto = 0;
  std::size_t l4 = 0;  // offset of the transport header
  IpAddr src, dst;

  std::uint8_t* SrcBytes() const { return data + (v6 ? 8 : 12); }
  std::uint8_t* DstBytes() const { return data + (v6 ? 24 : 16); }
  std::size_t AddrLen() const { return v6 ? 16 : 4; }
  std::uint8_t* L4() const { return data + l4; }
  std::size_t L4Size() const { return size - l4; }
};

// False for packets the stack does not handle (fragments, extension headers,
// truncated ones).
inline bool Parse(std::uint8_t* data, std::size_t n, IpView& v) {
  if (n < 20) return false;
  v.data = data;
  if ((data[0] >> 4) == 4) {
    std::size_t ihl = (data[0] & 0x0f) * 4u;
    std::size_t total = Load16(data + 2);
    if (ihl < 20 || total < ihl || total > n) return false;
    if ((Load16(data + 6) & 0x3fff) != 0) return false;  // a fragment
    v.v6 = false;
    v.size = total;
    v.proto = data[9];
    v.l4 = ihl;
    v.src = IpAddr::V4(std::array<std::uint8_t, 4>{data[12], data[13], data[14], data[15]});
    v.dst = IpAddr::V4(std::array<std::uint8_t, 4>{data[16], data[17], data[18], data[19]});
    return true;
  }
  if ((data[0] >> 4) == 6) {
    if (n < 40) return false;
    std::size_t total = 40 + Load16(data + 4);
    if (total > n) return false;
    v.v6 = true;
    v.size = total;
    v.proto = data[6];
    v.l4 = 40;
    std::array<std::uint8_t, 16> s, d;
    std::memcpy(s.data(), data + 8, 16);
    std::memcpy(d.data(), data + 24, 16);
    v.src = IpAddr::V6(s);
    v.dst = IpAddr::V6(d);
    return true;
  }
  return false;
}

// The pseudo-header sum of TCP/UDP/ICMPv6 checksums.
inline std::uint64_t PseudoSum(const IpView& v, std::uint8_t proto, std::size_t l4_len) {
  std::uint64_t acc = Sum(v.SrcBytes(), v.AddrLen());
  acc = Sum(v.DstBytes(), v.AddrLen(), acc);
  std::uint8_t tail[4] = {0, proto, 0, 0};
  if (v.v6) {
    std::uint8_t len[4] = {static_cast<std::uint8_t>(l4_len >> 24), static_cast<std::uint8_t>(l4_len >> 16),
                           static_cast<std::uint8_t>(l4_len >> 8), static_cast<std::uint8_t>(l4_len)};
    acc = Sum(len, 4, acc);
    std::uint8_t nh[4] = {0, 0, 0, proto};
    return Sum(nh, 4, acc);
  }
  Store16(tail + 2, static_cast<std::uint16_t>(l4_len));
  return Sum(tail, 4, acc);
}

inline void FixIPv4HeaderChecksum(std::uint8_t* ip) {
  std::size_t ihl = (ip[0] & 0x0f) * 4u;
  ip[10] = ip[11] = 0;
  std::uint16_t c = Fold(Sum(ip, ihl));
  std::memcpy(ip + 10, &c, 2);
}

inline void SetAddr(std::uint8_t* at, const IpAddr& ip, bool v6) {
  std::memcpy(at, ip.Bytes().data(), v6 ? 16 : 4);
}

}  // namespace vornik::tun
