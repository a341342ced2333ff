// The WebSocket carrier as v2ray's `ws` transport: one binary message per
// write, the messages' bytes read back as one stream, and optional early
// data that rides in the upgrade request.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/stream.h"

namespace vornik::ws {

struct Config {
  std::string host;  // the Host header
  std::string path = "/";  // "?ed=N" in it asks for N bytes of early data
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host
  std::size_t max_early_data = 0;
  std::string early_data_header_name;  // empty: Sec-WebSocket-Protocol
};

// Upgrades inner. With early data the upgrade waits for the first write,
// whose first max_early_data bytes travel base64url-encoded in the early
// data header; reads wait for the upgrade too. WebSocket has no half-close:
// ShutdownWrite only stops writing here.
boost::asio::awaitable<Result<net::StreamPtr>> Client(net::StreamPtr inner, Config config);

// v2ray's HTTP-upgrade carrier: the same upgrade request (path, Host, headers),
// then, after a 101 answer, the stream's bytes as they are, without frames.
// Early data is not used.
boost::asio::awaitable<Result<net::StreamPtr>> HttpUpgrade(net::StreamPtr inner, Config config);

}  // namespace vornik::ws
