/*
 * Turns an HTTP/2 call into a plain byte stream, wrapping outgoing bytes in length-prefixed
 * protobuf messages and unwrapping incoming ones. TunRequest builds the request that opens the
 * call, and Client wraps the resulting exchange in a GunStream. A write becomes one message with
 * one data field. A read runs a small parser whose counters persist between reads, so a message
 * may span many reads and one network read may hold several messages. When the call ends, its gRPC
 * status decides between eof and an error.
 */
#include "transport/grpc/gun.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/protocol_error.h"
#include "common/net/stream_helpers.h"

namespace vornik::gun {

namespace asio = boost::asio;
using net::error_code;

namespace {

class GunCategory final : public net::ProtocolErrorCategory {
 public:
  const char* name() const noexcept override { return "gun"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::bad_message: return "grpc: malformed message from the server";
      case Errc::call_failed: return "grpc: the server ended the call with an error status";
    }
    return "grpc: unknown error";
  }
};

// Messages are cut this small so a receiver need not hold a large one whole
// (gRPC servers refuse messages over 4 MiB by default).
constexpr std::size_t kMaxChunk = 32 * 1024;

// A varint at p; 0 when [p, end) holds no complete one (or one over 64 bits).
std::size_t ReadVarint(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& value) {
  value = 0;
  // Ten bytes of seven bits cover 64, so the largest shift is 63. The bytes AC 02 give 0x2C + (2
  // << 7) = 300 and a return of 2.
  for (std::size_t i = 0; i < 10 && p + i < end; ++i) {
    value |= static_cast<std::uint64_t>(p[i] & 0x7F) << (7 * i);
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

// Low seven bits go first, and the top bit marks a byte that has a successor: 300 becomes AC 02. p
// needs room for ten bytes to take any 64-bit value.
std::size_t WriteVarint(std::uint8_t* p, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<std::uint8_t>(v);
  return n;
}

// The first grpc-status decides. Without one the call does not count as failed, so the caller must
// check each place the status can arrive in.
bool CallFailed(const std::vector<h2::Header>& headers) {
  for (const auto& h : headers)
    if (h.name == "grpc-status") return h.value != "0";
  return false;
}

// There is one parse position and one prefix buffer, so at most one read and one write may be in
// flight; the two directions share neither.
class GunStream final : public net::Stream, public std::enable_shared_from_this<GunStream> {
 public:
  explicit GunStream(h2::ExchangePtr call) : call_(std::move(call)) {}

  executor_type get_executor() override { return call_->get_executor(); }

  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    // Fetched before the handler is moved away, so that cancelling the caller's operation reaches
    // the coroutine.
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(get_executor(), Read(shared_from_this(), buffer),
                   asio::bind_cancellation_slot(
                       slot, [h = std::move(handler)](std::exception_ptr e, std::tuple<error_code, std::size_t> r) mutable {
                         auto [ec, n] = r;
                         // An exception leaves r default-constructed, which would otherwise look
                         // like a successful read of 0 bytes.
                         if (e) ec = asio::error::operation_aborted;
                         asio::dispatch(asio::append(std::move(h), ec, n));
                       }));
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    asio::const_buffer data;
    // Only the first non-empty buffer is sent; the caller sees the count and writes the rest, as
    // with any write_some.
    for (const auto& b : buffers)
      if (b.size() != 0) {
        data = b;
        break;
      }
    if (data.size() == 0) return net::PostCompletion(get_executor(), std::move(handler), {}, 0);
    if (data.size() > kMaxChunk) data = asio::const_buffer(data.data(), kMaxChunk);
    // Prefix: flags, length; then the Hunk's field 1 tag and length.
    std::uint8_t varint[10];
    // A full chunk of 32768 needs a three-byte length, so the message is 1 + 3 + 32768 = 32772
    // bytes and 9 bytes of head_ are used.
    std::size_t vn = WriteVarint(varint, data.size());
    std::uint32_t message = static_cast<std::uint32_t>(1 + vn + data.size());
    head_[0] = 0;
    head_[1] = static_cast<std::uint8_t>(message >> 24);
    head_[2] = static_cast<std::uint8_t>(message >> 16);
    head_[3] = static_cast<std::uint8_t>(message >> 8);
    head_[4] = static_cast<std::uint8_t>(message);
    head_[5] = 0x0A;
    std::memcpy(head_ + 6, varint, vn);
    // head_ is a member because its bytes must stay in place until the write completes.
    std::array<asio::const_buffer, 2> frame{asio::buffer(head_, 6 + vn), data};
    std::size_t n = data.size();
    // A message is all or nothing on the wire: partly written, the stream is lost.
    asio::async_write(*call_, frame, [h = std::move(handler), n](error_code ec, std::size_t) mutable {
      // Counts payload only, since the caller knows nothing of the prefix.
      asio::dispatch(asio::append(std::move(h), ec, ec ? 0 : n));
    });
  }

  void ShutdownWrite() override { call_->ShutdownWrite(); }
  void Close() override {
    closed_ = true;
    call_->Close();
  }
  SocketAddr LocalAddr() const override { return call_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return call_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { call_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { call_->SetWriteDeadline(d); }

 private:
  std::size_t Buffered() const { return end_ - pos_; }

  // Each pass takes one step: hand out data, skip, parse a field header, parse a message prefix,
  // or fetch input. The shared_ptr parameter keeps the stream alive while the coroutine waits.
  static asio::awaitable<std::tuple<error_code, std::size_t>> Read(std::shared_ptr<GunStream> self,
                                                                   asio::mutable_buffer out) {
    auto& s = *self;
    if (out.size() == 0) co_return std::tuple{error_code(), std::size_t{0}};
    for (;;) {
      if (s.data_left_ > 0) {
        if (s.Buffered() > 0) {
          std::size_t n = std::min({s.Buffered(), out.size(), s.data_left_});
          std::memcpy(out.data(), s.in_.data() + s.pos_, n);
          s.pos_ += n;
          s.data_left_ -= n;
          co_return std::tuple{error_code(), n};
        }
        // Straight into the caller's buffer.
        std::size_t want = std::min(out.size(), s.data_left_);
        // in_ is empty here, so byte order holds. want stops at the field's end, or the next
        // header would be delivered as data.
        auto [ec, n] = co_await s.call_->async_read_some(asio::buffer(out.data(), want), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::tuple{ec == asio::error::eof ? error_code(Errc::bad_message) : ec, std::size_t{0}};
        s.data_left_ -= n;
        co_return std::tuple{error_code(), n};
      }
      if (s.skip_left_ > 0 && s.Buffered() > 0) {
        std::size_t k = std::min<std::size_t>(s.skip_left_, s.Buffered());
        s.pos_ += k;
        s.skip_left_ -= k;
        continue;
      }
      if (s.skip_left_ == 0 && s.message_left_ > 0 && s.Buffered() > 0) {
        const std::uint8_t* p = s.in_.data() + s.pos_;
        // Look no further than this message, or the next message's prefix could be taken for part
        // of a field header.
        const std::uint8_t* end = p + std::min<std::size_t>(s.Buffered(), s.message_left_);
        std::uint64_t tag = 0, len = 0;
        std::size_t tn = ReadVarint(p, end, tag);
        std::size_t ln = 0;
        bool complete = tn != 0;
        std::uint32_t type = static_cast<std::uint32_t>(tag & 7);
        if (complete) {
          if (type == 2 || type == 0) {
            ln = ReadVarint(p + tn, end, len);
            complete = ln != 0;
            // A varint field has no body to skip: its value was the second varint, already counted
            // in ln.
            if (type == 0) len = 0;
          } else if (type == 1) {
            len = 8;
          } else if (type == 5) {
            len = 4;
          } else {
            co_return std::tuple{error_code(Errc::bad_message), std::size_t{0}};
          }
        }
        if (complete) {
          std::size_t head = tn + ln;
          if (head + len > s.message_left_) co_return std::tuple{error_code(Errc::bad_message), std::size_t{0}};
          s.pos_ += head;
          // Header and body leave message_left_ together, and the body is then tracked on its own.
          // For a 7-byte message 0A 05 plus five data bytes, message_left_ goes from 7 to 0 and
          // data_left_ becomes 5.
          s.message_left_ -= head + len;
          if (tag == (1 << 3 | 2)) {
            s.data_left_ = len;
          } else {
            s.skip_left_ = len;
          }
          continue;
        }
        // An unfinished header is an error once the rest of the message is in view, or 20 bytes
        // are, the most two varints can take. Otherwise more input may complete it.
        if (static_cast<std::size_t>(end - p) == s.message_left_ || end - p >= 20)
          co_return std::tuple{error_code(Errc::bad_message), std::size_t{0}};
      }
      if (s.skip_left_ == 0 && s.message_left_ == 0 && s.Buffered() >= 5) {
        const std::uint8_t* p = s.in_.data() + s.pos_;
        if (p[0] != 0) co_return std::tuple{error_code(Errc::bad_message), std::size_t{0}};  // compressed
        // Big-endian: 00 00 80 04 is 32772. A zero length leaves the counter at 0, and the next
        // pass expects another prefix.
        s.message_left_ = std::size_t{p[1]} << 24 | std::size_t{p[2]} << 16 | std::size_t{p[3]} << 8 | p[4];
        s.pos_ += 5;
        continue;
      }
      // More bytes: what is left moves to the front first.
      if (s.pos_ != 0) {
        std::memmove(s.in_.data(), s.in_.data() + s.pos_, s.Buffered());
        s.end_ -= s.pos_;
        s.pos_ = 0;
      }
      auto [ec, n] = co_await s.call_->async_read_some(asio::buffer(s.in_.data() + s.end_, s.in_.size() - s.end_),
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        // data_left_ needs no test, as it is zero whenever the loop gets this far.
        bool between = s.message_left_ == 0 && s.skip_left_ == 0 && s.Buffered() == 0;
        if (!between) co_return std::tuple{error_code(Errc::bad_message), std::size_t{0}};
        // A call that ends without messages may carry its status in the response headers instead
        // of trailers.
        if (CallFailed(s.call_->Trailers()) || CallFailed(s.call_->ResponseHeaders()))
          co_return std::tuple{error_code(Errc::call_failed), std::size_t{0}};
        co_return std::tuple{ec, std::size_t{0}};
      }
      if (ec) co_return std::tuple{ec, std::size_t{0}};
      s.end_ += n;
    }
  }

  h2::ExchangePtr call_;
  std::atomic<bool> closed_{false};
  std::uint8_t head_[16];
  std::array<std::uint8_t, 16 * 1024> in_;
  // Unparsed input is in_[pos_, end_).
  std::size_t pos_ = 0, end_ = 0;
  std::size_t message_left_ = 0;  // bytes of the current message not yet parsed
  std::size_t data_left_ = 0;     // of the current data field, not yet handed out
  std::size_t skip_left_ = 0;     // of a field that is not data
};

}  // namespace

const boost::system::error_category& Category() {
  static const GunCategory category;
  return category;
}

h2::Request TunRequest(const Config& config) {
  h2::Request r;
  r.method = "POST";
  r.scheme = config.tls ? "https" : "http";
  r.authority = config.authority;
  // The name is inserted as it stands: "a/b" gives /a/b/Tun, and an empty one /GunService/Tun.
  r.path = "/" + (config.service_name.empty() ? std::string("GunService") : config.service_name) + "/Tun";
  r.headers = {{"content-type", "application/grpc"},
               {"te", "trailers"},
               {"user-agent", config.user_agent.empty() ? "grpc-go/1.36.0" : config.user_agent}};
  return r;
}

net::StreamPtr Client(h2::ExchangePtr call) { return std::make_shared<GunStream>(std::move(call)); }

}  // namespace vornik::gun
