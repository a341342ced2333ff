// Mux.Cool, v2ray's stream multiplexing: each frame carries a session id, a
// status (new, keep, end, keep-alive) and optionally a piece of data. The
// client here runs one TCP session per connection, which is what a server
// that insists on the framing (v2ray-plugin's) needs, and what gives the
// stream a half-close: the end frame.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/stream.h"

namespace vornik::muxcool {

// The session's destination as the server is told it.
struct Target {
  std::string host;  // a name or an address literal
  std::uint16_t port = 0;
};

// One session over inner; its first frame goes out with the first write (or
// before the first read).
net::StreamPtr Client(net::StreamPtr inner, Target target);

}  // namespace vornik::muxcool
