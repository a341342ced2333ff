// Both ends of a TLS connection on loopback: a server that greets every
// client it completes a handshake with, and a client dial through
// asio::ssl::stream<net::Stream&>.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/system/error_code.hpp>

#include "component/ca/ca.h"

namespace vornik::ca::test {

class TlsServer {
 public:
  explicit TlsServer(SSL_CTX* ctx);
  ~TlsServer();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct DialResult {
  boost::system::error_code handshake;  // of the handshake
  Error failure;                        // VerifyFailure when the handshake failed
  std::string peer_fingerprint;
  std::string alpn;      // the protocol the server chose
  std::string greeting;  // what the server sent after the handshake
};

// name replaces the configured server name when not empty. Peers that send
// nothing first (openssl s_server -www) are dialed with read_greeting false.
DialResult Dial(std::uint16_t port, const ClientConfig& config, std::string_view name = {},
                bool read_greeting = true);

}  // namespace vornik::ca::test
