// gRPC's "gun" tunnel as v2ray-family servers speak it: one bidirectional
// call to /<service>/Tun whose messages, both ways, are protobuf
// Hunk{bytes data = 1}, each behind gRPC's 5-byte message prefix.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "common/net/stream.h"
#include "transport/h2/h2.h"

namespace vornik::gun {

struct Config {
  std::string service_name;  // empty: GunService
  std::string user_agent;    // empty: grpc-go's
  std::string authority;
  bool tls = true;
};

// The call's request: POST /<service>/Tun with gRPC's headers.
h2::Request TunRequest(const Config& config);

// The call's messages as a byte stream. Reads end with eof when the server
// ends the call with status 0; ShutdownWrite ends the client's half.
net::StreamPtr Client(h2::ExchangePtr call);

enum class Errc {
  bad_message = 1,  // not a Hunk stream: compression, broken protobuf, a cut message
  call_failed,      // the server ended the call with a gRPC error status
};
const boost::system::error_category& Category();
inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

}  // namespace vornik::gun

template <>
struct boost::system::is_error_code_enum<vornik::gun::Errc> : std::true_type {};
