// v2ray's TCP "http" header disguise: the client's first bytes follow an
// HTTP/1.1 request head, the server's first bytes an HTTP response head;
// after that the stream's bytes go as they are.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "common/net/stream.h"

namespace vornik::httpheader {

struct Config {
  std::string method;                 // empty: GET
  std::vector<std::string> paths;     // one picked per connection; empty: "/"
  // Values picked one per connection; without a Host, host is sent.
  std::map<std::string, std::vector<std::string>> headers;
  std::string host;
};

// The request head goes out with the first write; the first read takes the
// response head off (and fails when it is not HTTP).
net::StreamPtr Client(net::StreamPtr inner, const Config& config);

enum class Errc {
  not_http = 1,   // the answer does not start like an HTTP response
  head_too_long,  // no end of the head within 16 KiB
};
const boost::system::error_category& Category();
inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

}  // namespace vornik::httpheader

template <>
struct boost::system::is_error_code_enum<vornik::httpheader::Errc> : std::true_type {};
