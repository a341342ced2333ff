/*
 * Carries a byte stream over another stream, either as WebSocket messages or as raw bytes after a
 * plain HTTP upgrade. For WebSocket the handshake runs at once or, when early data is allowed,
 * inside the first write, whose leading bytes then travel in a request header. A read issued
 * before that handshake is parked and started when it succeeds. A failed deferred handshake is
 * remembered and returned to later reads and writes. The plain HTTP path builds its own request,
 * checks the status line and then leaves the inner stream unframed.
 */
#include "transport/ws/ws.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "common/net/beast.h"
#include "common/net/layered_stream.h"
#include "common/net/prefixed_stream.h"
#include "common/net/stream_helpers.h"

namespace vornik::ws {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using net::error_code;

namespace {

constexpr std::string_view kDefaultEarlyDataHeader = "Sec-WebSocket-Protocol";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// Base64 with the URL alphabet and no padding, so the result fits in a header value. 5 input bytes
// encode to 8 characters, and stripping one '=' leaves 7.
std::string Base64Url(std::string_view in) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte; resizing to its
  // return value drops it again.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// v2ray's "path?ed=2048": the early data size, taken out of the path.
void TakeEarlyDataFromPath(Config& config) {
  std::size_t q = config.path.find('?');
  if (q == std::string::npos) return;
  std::string query = config.path.substr(q + 1);
  std::string kept;
  std::size_t start = 0;
  // The bound is inclusive so that an empty last parameter still gets a pass; after the last one,
  // start becomes size + 1 and the loop ends.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view param(query.data() + start, end - start);
    std::size_t ed = 0;
    // Only a nonzero number counts as the size: "/a?ed=2048&x=1" gives 2048 and the path "/a?x=1",
    // while "ed=0" or "ed=abc" stays in the query.
    if (param.substr(0, 3) == "ed=" &&
        std::from_chars(param.data() + 3, param.data() + param.size(), ed).ec == std::errc() && ed != 0) {
      // A size already set in the config, or by an earlier ed, wins; the parameter is dropped from
      // the path either way.
      if (config.max_early_data == 0) config.max_early_data = ed;
    } else if (!param.empty()) {
      if (!kept.empty()) kept += '&';
      kept += param;
    }
    start = end + 1;
  }
  config.path.resize(q);
  if (!kept.empty()) config.path += "?" + kept;
}

// What went wrong, in words that point at the server: Beast's parser
// alone says only "bad version" for an answer that is not HTTP at all.
Error UpgradeFailure(error_code ec) {
  namespace http = boost::beast::http;
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
    return Errorf("websocket upgrade: server closed the connection before answering: %w", Error::FromCode(ec));
  // Comparing categories rather than codes catches every error of Beast's HTTP parser, not just
  // bad_version.
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return Errorf("websocket upgrade: server answer is not HTTP: %w", Error::FromCode(ec));
  return Errorf("websocket upgrade: %w", Error::FromCode(ec));
}

// The peer's close frame is the end of the stream.
error_code StreamCode(error_code ec) { return ec == websocket::error::closed ? error_code(asio::error::eof) : ec; }

// Beast's operations take their allocator from the handler: the recycling
// one keeps a relayed message from reaching the heap.
template <class F>
auto Completion(asio::cancellation_slot slot, F f) {
  return asio::bind_cancellation_slot(slot, asio::bind_allocator(asio::recycling_allocator<void>(), std::move(f)));
}

// Must be owned by a shared_ptr, because the deferred upgrade calls shared_from_this. It has room
// for one parked read and one buffer list, so callers keep at most one read and one write
// outstanding.
class WsConn final : public net::LayeredStream, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(net::StreamPtr inner, Config config) : LayeredStream(std::move(inner)), ws_(*inner_), config_(std::move(config)) {
    ws_.binary(true);
    // Zero turns off Beast's message size limit; otherwise a long message from the peer would fail
    // the read.
    ws_.read_message_max(0);
  }

  asio::awaitable<Error> Upgrade(std::string early) {
    // Beast calls this while building the handshake request. The order matters because set
    // replaces a field: configured headers can override the default User-Agent, and early data
    // goes last so no configured header can displace it.
    ws_.set_option(websocket::stream_base::decorator([this, early = std::move(early)](websocket::request_type& req) {
      req.set(boost::beast::http::field::user_agent, kUserAgent);
      for (const auto& [name, value] : config_.headers) req.set(name, value);
      if (!early.empty()) {
        std::string_view name =
            config_.early_data_header_name.empty() ? kDefaultEarlyDataHeader : config_.early_data_header_name;
        req.set(name, Base64Url(early));
      }
    }));
    websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, config_.host, config_.path, asio::as_tuple(asio::use_awaitable));
    // This error carries no code in its text form, so the deferred path substitutes
    // upgrade_declined for it.
    if (ec == websocket::error::upgrade_declined)
      co_return Errorf("websocket upgrade declined: %d %s", response.result_int(), std::string(response.reason()));
    if (ec) co_return UpgradeFailure(ec);
    upgraded_ = true;
    co_return Error();
  }


  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    if (upgrade_failed_) return net::PostCompletion(get_executor(), std::move(handler), upgrade_failed_, 0);
    if (!upgraded_) {
      // The upgrade waits for the first write; so does this read.
      waiting_read_.emplace(buffer, std::move(handler));
      return;
    }
    StartRead(buffer, std::move(handler));
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    if (write_shut_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::broken_pipe, 0);
    if (upgrade_failed_) return net::PostCompletion(get_executor(), std::move(handler), upgrade_failed_, 0);
    if (!upgraded_) return UpgradeWith(buffers, std::move(handler));
    // The list is kept in a member so that it outlives this call while Beast is still writing from
    // it.
    writes_ = net::BufferList(buffers);
    std::size_t n = writes_.Bytes();
    // The slot is fetched before the handler is moved into the lambda, so cancelling the caller's
    // operation still reaches Beast's.
    auto slot = asio::get_associated_cancellation_slot(handler);
    ws_.async_write(writes_, Completion(slot, [h = std::move(handler), n](error_code ec, std::size_t) mutable {
                      asio::dispatch(asio::append(std::move(h), StreamCode(ec), ec ? 0 : n));
                    }));
  }

  // Sends nothing to the peer: later writes fail with broken_pipe while reads go on.
  void ShutdownWrite() override { write_shut_ = true; }
  void Close() override {
    closed_ = true;
    inner_->Close();
  }

 private:
  void StartRead(asio::mutable_buffer buffer, net::IoHandler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    ws_.async_read_some(buffer, Completion(slot, [h = std::move(handler)](error_code ec, std::size_t n) mutable {
                          asio::dispatch(asio::append(std::move(h), StreamCode(ec), n));
                        }));
  }

  // The deferred upgrade, carrying the first bytes written as early data.
  void UpgradeWith(std::span<const asio::const_buffer> buffers, net::IoHandler handler) {
    std::string early;
    for (const auto& b : buffers) {
      // At most max_early_data bytes are taken across all buffers. With a limit of 2048, a
      // 3000-byte write completes with 2048 after the handshake, and the caller sends the other
      // 952 as an ordinary message.
      std::size_t take = std::min(config_.max_early_data - early.size(), b.size());
      early.append(static_cast<const char*>(b.data()), take);
      if (early.size() == config_.max_early_data) break;
    }
    std::size_t n = early.size();
    asio::co_spawn(get_executor(), Upgrade(std::move(early)),
                   [self = shared_from_this(), h = std::move(handler), n](std::exception_ptr e, Error err) mutable {
                     // An exception, or an error without a code, is stored as upgrade_declined, so
                     // the stored value is nonzero after any failure and the checks in read and
                     // write see it.
                     if (e || err)
                       self->upgrade_failed_ = err && err.Code() ? error_code(err.Code())
                                                                 : error_code(websocket::error::upgrade_declined);
                     error_code ec = self->upgrade_failed_;
                     asio::dispatch(asio::append(std::move(h), ec, ec ? 0 : n));
                     if (self->waiting_read_) {
                       // The parked read is moved out and its slot emptied before its handler can
                       // run, since dispatch may call that handler inline.
                       auto [buffer, rh] = std::move(*self->waiting_read_);
                       self->waiting_read_.reset();
                       if (ec) {
                         asio::dispatch(asio::append(std::move(rh), ec, std::size_t{0}));
                       } else {
                         self->StartRead(buffer, std::move(rh));
                       }
                     }
                   });
  }

  // Refers to the stream owned by the base class, which is constructed before this member and
  // destroyed after it.
  websocket::stream<net::Stream&> ws_;
  Config config_;
  bool upgraded_ = false;
  error_code upgrade_failed_;
  std::optional<std::pair<asio::mutable_buffer, net::IoHandler>> waiting_read_;
  // Buffers of the write in progress; the next write overwrites them.
  net::BufferList writes_;
  bool write_shut_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

// With no early data the handshake finishes here and its failure is returned. Otherwise nothing
// has been sent when this returns, and the caller must write before any read can complete;
// handshake errors then surface from that write.
asio::awaitable<Result<net::StreamPtr>> Client(net::StreamPtr inner, Config config) {
  TakeEarlyDataFromPath(config);
  // Runs after the query is handled, so a path of just "?ed=2048" has become empty and turns into
  // "/".
  if (config.path.empty() || config.path[0] != '/') config.path.insert(0, "/");
  auto conn = std::make_shared<WsConn>(std::move(inner), config);
  if (config.max_early_data == 0) {
    if (Error err = co_await conn->Upgrade({})) {
      conn->Close();
      co_return err;
    }
  }
  co_return net::StreamPtr(std::move(conn));
}

// Unlike Client, this leaves an "ed" parameter in the path and sends no early data.
asio::awaitable<Result<net::StreamPtr>> HttpUpgrade(net::StreamPtr inner, Config config) {
  constexpr std::size_t kMaxAnswerHead = 16 * 1024;
  std::string path = config.path.empty() || config.path[0] != '/' ? "/" + config.path : config.path;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + config.host + "\r\nUser-Agent: " +
                        std::string(kUserAgent) + "\r\n";
  for (const auto& [name, value] : config.headers) request += name + ": " + value + "\r\n";
  request += "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(*inner, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Errorf("http upgrade: %s", wec.message());
  std::string answer;
  std::size_t head_end = std::string::npos;
  char buf[4096];
  // The whole answer is searched after each read, so a blank line split between two reads is still
  // found.
  while ((head_end = answer.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass 16384 bytes by at most one 4096-byte read.
    if (answer.size() > kMaxAnswerHead) co_return Errorf("http upgrade: answer head longer than %d bytes", kMaxAnswerHead);
    auto [ec, n] = co_await inner->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Errorf("http upgrade: %s", ec == asio::error::eof ? "the server closed the connection" : ec.message());
    answer.append(buf, n);
  }
  // The head's terminator was found above, so a line end exists and find cannot return npos.
  std::string_view status(answer.data(), answer.find("\r\n"));
  // The message skips the 9 characters of "HTTP/1.1 ", giving for example "403 Forbidden"; the min
  // keeps substr from throwing on a shorter line.
  if (!status.starts_with("HTTP/1.1 101") && !status.starts_with("HTTP/1.0 101"))
    co_return Errorf("http upgrade declined: %s", std::string(status.substr(std::min<std::size_t>(9, status.size()))));
  // The last read may have brought body bytes along with the head; they are handed over as the
  // prefix, or the start of the server's data would be lost.
  co_return net::StreamPtr(std::make_shared<net::PrefixedStream>(std::move(inner), answer.substr(head_end + 4)));
}

}  // namespace vornik::ws
