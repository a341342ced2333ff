// An SSH client session (libssh2) whose connections are "direct-tcpip"
// channels: one server connection carries them all. libssh2 never touches
// a socket here: its bytes go through the session's stream, and every
// library call runs on the session's strand, retried when bytes arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/stream.h"

namespace vornik::ssh {

struct Config {
  std::string username;
  std::string password;
  std::string private_key;  // the key's text (OpenSSH or PEM)
  std::string passphrase;
  // Accepted host keys as in known_hosts or authorized_keys ("ssh-ed25519
  // AAAA..."), or the bare base64; empty accepts any.
  std::vector<std::string> host_keys;
  std::vector<std::string> host_key_algorithms;  // preferred, in order
};

class Session {
 public:
  virtual ~Session() = default;
  // A channel to host:port through the server.
  virtual boost::asio::awaitable<Result<net::StreamPtr>> Open(std::string host, std::uint16_t port) = 0;
  // False once the server connection has ended.
  virtual bool Alive() const = 0;
  // Ends the server connection and every channel on it.
  virtual void Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// Key exchange, the host key check and authentication over inner.
boost::asio::awaitable<Result<SessionPtr>> Connect(net::StreamPtr inner, Config config);

}  // namespace vornik::ssh
