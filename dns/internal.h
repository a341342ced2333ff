// Shared between the clients and the resolver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dns/client.h"

namespace vornik::dns {

struct BatchAnswer {
  Msg msg;
  bool fixed_rcode = false;  // from an rcode client: never cached
};
// Every client at once, the first good answer wins; an rcode client in the
// list answers alone.
asio::awaitable<Result<BatchAnswer>> BatchExchange(const std::vector<ClientPtr>& clients, const Msg& query,
                                                   net::Deadline deadline);
// Big-endian integers onto a message being packed.
inline void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
inline void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

// "[1.2.3.4 5.6.7.8] A" for logs.
std::string AnswerSummary(const Msg& m);
// The operating system's nameservers (blocking: call off the I/O threads).
Result<std::vector<std::string>> SystemNameServers();

}  // namespace vornik::dns
