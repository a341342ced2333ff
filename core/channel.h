// The control channel: the one connection to the UI, line-delimited JSON
// requests in, replies and events out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/json.h"

namespace vornik::core {

struct Action {
  std::string id;
  std::string method;
  json::value data;  // absent means null
};

// A reply; events are replies with id "", method "message" and code 0.
struct ActionResult {
  std::string id;
  std::string method;
  json::value data;
  int code = 0;
};

// Reads one request line with the channel's JSON conventions.
Result<Action> DecodeAction(std::string_view line);
// One reply line, without the newline.
std::string EncodeResult(const ActionResult& r);

class Channel {
 public:
  Channel();
  ~Channel();
  static Channel& Get();

  // Connects once: a decimal argument is a port on 127.0.0.1, anything else
  // the path of a local stream socket.
  Error Connect(std::string_view address);
  // Reads requests, one task each, until the first failed read.
  boost::asio::awaitable<void> Serve();

  // Writes one reply under the send lock; dropped when there is no connection.
  boost::asio::awaitable<void> Send(ActionResult r);
  // Sends from any thread without waiting.
  void Post(ActionResult r);
  // Pushes an event {type, data}.
  void PushEvent(std::string_view type, json::value data);
  // The same, finished when the event is written: what is sent next follows it.
  boost::asio::awaitable<void> SendEvent(std::string_view type, json::value data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornik::core
