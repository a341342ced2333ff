// Peers for the v2ray-family outbound tests: v2ray and trojan started as
// servers on free loopback ports with generated certificates, and helpers
// that drive an adapter through them to local echo servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/parse.h"
#include "constant/adapters.h"
#include "tests/adapter/outbound/proxy_peers.h"

namespace vornik::outbound::test {

inline constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A certificate for "example.test", its files in a temporary directory.
struct Certificate {
  std::string dir, cert_file, key_file, fingerprint;
};
const Certificate& TestCertificate();

// v2ray with one inbound: inbound is the JSON of its "protocol",
// "settings" and "streamSettings" members (listen and port are added).
std::unique_ptr<Program> StartV2ray(const std::string& inbound);
// streamSettings for network ("tcp" or "ws" on path "/ws") with or without TLS.
std::string StreamSettings(const std::string& network, bool tls, const std::string& extra_ws = "");
// trojan-gfw in server mode with password.
std::unique_ptr<Program> StartTrojanGfw(const std::string& password);

// The adapter of a proxy mapping given as YAML text; failures fail the test.
ProxyAdapterPtr Adapter(const std::string& yaml);
Result<ProxyAdapterPtr> ParseYaml(const std::string& yaml);

Metadata Dest(const std::string& ip, std::uint16_t port, NetWork network = NetWork::TCP);

// Round trips through adapter to md: "" when every byte came back.
std::string TcpEcho(const ProxyAdapterPtr& adapter, Metadata md, std::size_t bytes = 100000);
std::string UdpEcho(const ProxyAdapterPtr& adapter, Metadata md);
// The failure of a dial plus a first read; "" when both worked. Fails the
// test when that takes longer than a few seconds.
std::string DialFailure(const ProxyAdapterPtr& adapter, Metadata md);

#define REQUIRE_PROGRAM(program)                                     \
  do {                                                               \
    if (!(program)->error.empty()) GTEST_SKIP() << (program)->error; \
  } while (0)

}  // namespace vornik::outbound::test
