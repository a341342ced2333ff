// An HTTP/2 client session over any stream (TLS that chose "h2", or a plain
// connection that speaks HTTP/2 from its first byte). Each request is a
// stream whose body goes both ways at once: the request body is written, the
// response body is read, and ShutdownWrite ends the request (END_STREAM).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"
#include "common/net/stream.h"

namespace vornik::h2 {

struct Header {
  std::string name;   // lower case
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<Header> headers;  // besides the pseudo-headers
  bool body = true;             // false: END_STREAM with the headers
};

// What reads of a request's body fail with besides the transport's own codes.
enum class Errc {
  bad_status = 1,   // the response's status is not 2xx
  stream_reset,     // the server reset the stream
  session_ended,    // GOAWAY, or the connection ended with the stream open
  protocol_error,   // the server broke HTTP/2
};
const boost::system::error_category& Category();
inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

// A request: its body both ways, and the response's status and headers.
class Exchange : public net::Stream {
 public:
  // Set once the response's headers arrived: before that 0 and empty.
  // Reads wait for them, so these are known after the first read returns.
  virtual int Status() const = 0;
  virtual std::vector<Header> ResponseHeaders() const = 0;
  // Trailers, known once reading reached the end of the body.
  virtual std::vector<Header> Trailers() const = 0;
};
using ExchangePtr = std::shared_ptr<Exchange>;

struct SessionOptions {
  // Receive window of each stream and of the connection: what the server may
  // send ahead of the reader, so the most one stream buffers.
  std::uint32_t window = 1 << 20;
  // The session ends with its first request: the carrier of one proxied
  // connection.
  bool single_request = false;
};

class Session {
 public:
  virtual ~Session() = default;
  // Sends the request's headers; the response is read through the result.
  virtual boost::asio::awaitable<Result<ExchangePtr>> Open(Request request) = 0;
  // Ends every request and the connection.
  virtual void Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// Starts the session (the client preface and SETTINGS go out at once).
SessionPtr Start(net::StreamPtr inner, const SessionOptions& options = {});

}  // namespace vornik::h2

template <>
struct boost::system::is_error_code_enum<vornik::h2::Errc> : std::true_type {};
