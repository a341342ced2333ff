// A scripted HTTP origin for the client tests: each path answers with raw
// bytes, so a case can send exactly the good, slow, short or broken answer it
// needs. Serves loopback TCP (optionally TLS) and pipe ends alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "component/http/http.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vornik::http::test {

struct Reply {
  std::string raw;  // written as is
  std::chrono::milliseconds delay{0};
  bool close = false;  // hang up after writing
};

struct Seen {
  std::string method, target;
  Headers headers;
  std::string body;
};

// "HTTP/1.1 <status>" with the headers, Content-Length and the body.
std::string Raw(const std::string& status, const Headers& headers = {}, const std::string& body = "");

class Origin {
 public:
  explicit Origin(boost::asio::io_context& io);
  ~Origin();

  // Answers for a path (the target without its query); unknown paths get 404.
  void Route(const std::string& path, std::function<Reply(const Seen&)> reply);
  void Route(const std::string& path, Reply reply);

  // Every connection after this is TLS (server side) with ctx.
  void UseTls(SSL_CTX* ctx);
  // Listens on 127.0.0.1.
  std::uint16_t ListenTcp();
  // Connects to 127.0.0.1 whatever the host; records what was asked.
  DialFunc TcpDial();
  // Each dial makes a pipe and serves its far end here.
  DialFunc PipeDial();

  int Connections() const;
  const std::vector<Seen>& Requests() const;
  // (host, port) of every dial.
  const std::vector<std::pair<std::string, std::uint16_t>>& Dials() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vornik::http::test
