// simple-obfs, the Shadowsocks plugin that dresses a stream as something
// common: `http` puts the first bytes in the body of a WebSocket upgrade
// request and reads past the server's 101; `tls` puts them in the session
// ticket of a ClientHello, then sends application-data records, and reads
// the payload of every record after the server's ChangeCipherSpec.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "common/net/stream.h"

namespace vornik::obfs {

enum class Mode { Http, Tls };

struct Config {
  Mode mode = Mode::Http;
  std::string host;        // the Host header or the server name
  std::uint16_t port = 80;  // named in the Host header unless 80
};

enum class Errc {
  bad_http_answer = 1,  // not an HTTP 101 answer
  bad_record,           // not a TLS record
};
const boost::system::error_category& Category();
boost::system::error_code make_error_code(Errc e);

// Nothing is exchanged yet: the request goes out with the first write.
net::StreamPtr Client(net::StreamPtr inner, Config config);

}  // namespace vornik::obfs

template <>
struct boost::system::is_error_code_enum<vornik::obfs::Errc> : std::true_type {};
