// Shadowsocks peers for the tests: shadowsocks-libev's ss-server on a free
// loopback port, and a small server of our own (built on the transport's
// server side) for what no packaged server speaks: the 2022 ciphers and
// UDP-over-TCP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/adapter/outbound/proxy_peers.h"
#include "transport/shadowsocks/shadowsocks.h"

namespace vornik::shadowsocks::test {

using outbound::test::PeerLoop;
using outbound::test::Program;

// ss-server -u on 127.0.0.1 (TCP and UDP on the same port).
std::unique_ptr<Program> StartSsServer(const std::string& cipher, const std::string& password);

// Our server on 127.0.0.1, TCP and UDP on the returned port. TCP requests
// are relayed to their target, or carry UDP-over-TCP when the target is one
// of its magic names; datagrams are relayed from a socket per client.
std::uint16_t StartOwnServer(PeerLoop& loop, MethodPtr method);

}  // namespace vornik::shadowsocks::test
