/*
 * Carries newline-delimited JSON between the UI and the request handlers over one stream socket,
 * either TCP on loopback or a local path. Connect must succeed before Serve runs, because Serve
 * uses the socket without checking for null. Serve cuts the input into lines, decodes each into an
 * Action and starts a separate HandleAction task for it, so replies can leave in another order
 * than the requests came. Replies and events end up in Send, whose lock keeps lines whole when
 * several tasks write at once.
 */
#include "core/channel.h"

#include <charconv>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "common/async_mutex.h"
#include "common/runtime.h"
#include "core/dispatch.h"

namespace vornik::core {
namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using Socket = boost::asio::generic::stream_protocol::socket;

// The usual text-to-integer conversion: optional sign, decimal digits only.
bool IsPort(std::string_view s) {
  // from_chars accepts no leading '+', so a sign is stripped first; a lone sign leaves nothing and
  // is no port.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  long long v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "80a" stops at the 'a' and is taken as a path, as is a number
  // too large for long long.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ReadString(const json::value& v, std::string& into) {
  if (v.is_null()) return true;  // null leaves the field as it is
  if (!v.is_string()) return false;
  into = std::string(v.get_string());
  return true;
}

}  // namespace

Result<Action> DecodeAction(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) return parsed.error();
  Action a;
  // A bare null is an empty Action, not an error; HandleAction then answers it as an unknown
  // method.
  if (parsed->is_null()) return a;
  if (!parsed->is_object()) return Error::New("cannot unmarshal " + std::string(boost::json::to_string(parsed->kind())) + " into Action");
  for (const auto& kv : parsed->get_object()) {
    // Case-insensitive field names; later duplicates overwrite earlier ones.
    auto key = std::string(kv.key());
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes, hence the cast.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "id") {
      if (!ReadString(kv.value(), a.id)) return Error::New("json: cannot unmarshal into field id of type string");
    } else if (key == "method") {
      if (!ReadString(kv.value(), a.method)) return Error::New("json: cannot unmarshal into field method of type string");
    } else if (key == "data") {
      // Kept whatever its JSON type; HandleAction checks it against the method's DataKind.
      a.data = kv.value();
    }
  }
  return a;
}

std::string EncodeResult(const ActionResult& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("method").String(r.method);
  w.Key("data").Value(r.data);
  w.Key("code").Int(r.code);
  w.EndObject();
  return out;
}

struct Channel::Impl {
  Impl() : send_lock(Runtime::Get().Executor()) {}
  AsyncMutex send_lock;
  std::unique_ptr<Socket> socket;  // guarded by send_lock once serving
};

Channel::Channel() : impl_(std::make_unique<Impl>()) {}
Channel::~Channel() = default;

Channel& Channel::Get() {
  static Channel* channel = new Channel();  // outlives every handler task
  return *channel;
}

Error Channel::Connect(std::string_view address) {
  auto& io = Runtime::Get().Io();
  boost::system::error_code ec;
  auto sock = std::make_unique<Socket>(io);
  if (IsPort(address)) {
    // The argument text goes after the host unchanged, as the UI wrote it.
    std::string target = "127.0.0.1:" + std::string(address);
    long long port = 0;
    std::string_view digits = address;
    // "+8080" connects to port 8080, while "-5" keeps its sign and fails the range check below.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (port < 0 || port > 65535) return Errorf("dial tcp: address %s: invalid port", target);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    sock->connect(boost::asio::generic::stream_protocol::endpoint(ep), ec);
    if (ec) return Errorf("dial tcp %s: connect: %s", target, ec.message());
  } else {
    boost::asio::local::stream_protocol::endpoint ep{std::string(address)};
    sock->connect(boost::asio::generic::stream_protocol::endpoint(ep), ec);
    if (ec) return Errorf("dial unix %s: connect: %s", address, ec.message());
  }
  // Stored only once connected, so after a failed attempt Send still finds no socket and drops its
  // line.
  impl_->socket = std::move(sock);
  return {};
}

boost::asio::awaitable<void> Channel::Serve() {
  std::string pending;
  auto ex = co_await boost::asio::this_coro::executor;
  while (true) {
    // n counts the bytes up to and including the first newline, though pending may hold more. With
    // {"id":"1"} and a newline followed by three bytes of the next request, n is 11, the line is
    // 10 bytes, and the three bytes stay for the next round.
    auto [ec, n] = co_await boost::asio::async_read_until(*impl_->socket, boost::asio::dynamic_buffer(pending), '\n',
                                                           as_tuple(use_awaitable));
    if (ec) break;  // a partial final line is never served
    // A view into pending, so it must be decoded before the erase below.
    std::string_view line(pending.data(), n - 1);
    auto action = DecodeAction(line);
    // An undecodable line gets no reply, only a message on stdout, and reading goes on.
    if (!action) {
      std::string msg = Sprintf("startServer: invalid action json: %v\n", action.error());
      std::fwrite(msg.data(), 1, msg.size(), stdout);
      std::fflush(stdout);
    } else {
      boost::asio::co_spawn(ex, HandleAction(std::move(action).value()), boost::asio::detached);
    }
    pending.erase(0, n);
  }
  // The process ends now (the caller's completion); waiting for the send
  // lock first would let a sender that never finishes keep it alive.
}

boost::asio::awaitable<void> Channel::Send(ActionResult r) {
  std::string line = EncodeResult(r);
  line.push_back('\n');
  // The line is already encoded here, so the lock is held only for the write.
  auto guard = co_await impl_->send_lock.Scoped();
  if (!impl_->socket) co_return;
  // as_tuple turns a write error into a value, ignored here, so a handler does not fail because
  // the UI has gone.
  co_await boost::asio::async_write(*impl_->socket, boost::asio::buffer(line), as_tuple(use_awaitable));
}

// Each call is a task of its own, so two Posts in a row have no promised order; await SendEvent
// where order matters.
void Channel::Post(ActionResult r) {
  boost::asio::co_spawn(Runtime::Get().Executor(), Send(std::move(r)), boost::asio::detached);
}

namespace {
// The event sits inside the reply's data: a "delay" event has data {"type":"delay","data":{...}}.
ActionResult Event(std::string_view type, json::value data) {
  json::object message;
  message.emplace("type", type);
  message.emplace("data", std::move(data));
  return ActionResult{"", "message", std::move(message), 0};
}
}  // namespace

void Channel::PushEvent(std::string_view type, json::value data) { Post(Event(type, std::move(data))); }

boost::asio::awaitable<void> Channel::SendEvent(std::string_view type, json::value data) {
  return Send(Event(type, std::move(data)));
}

}  // namespace vornik::core
