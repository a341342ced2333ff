#include "common/uuid.h"

#include <sys/random.h>

#include <cstdint>
#include <cstring>
#include <random>

namespace vornik {

std::string NewUUID() {
  // The kernel's generator rather than the TLS library's: identifiers are
  // made long before (or without) any TLS, and waking that library's random
  // generator costs a few MiB of resident memory.
  // Drawn 16 identifiers at a time: every connection takes one.
  thread_local std::uint8_t pool[256];
  thread_local std::size_t used = sizeof pool;
  if (used == sizeof pool) {
    if (getrandom(pool, sizeof pool, 0) != static_cast<ssize_t>(sizeof pool)) {
      std::random_device rd;
      for (auto& x : pool) x = static_cast<std::uint8_t>(rd());
    }
    used = 0;
  }
  std::uint8_t b[16];
  std::memcpy(b, pool + used, sizeof b);
  std::memset(pool + used, 0, sizeof b);  // handed out once
  used += sizeof b;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace vornik
