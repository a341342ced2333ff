/*
 * Dresses a stream as an HTTP upgrade or a TLS session, by config_.mode. The first write goes out
 * inside a made-up request, as the body of the HTTP request or in the ClientHello's session
 * ticket; later writes go raw in HTTP mode and as application-data records in TLS mode. On the
 * read side Step works on rbuf_: it drops the server's answer head or pretend handshake, then
 * hands over payload, reading directly into the caller's buffer when nothing is buffered. No
 * payload is encrypted here. One read and one write may be pending at a time.
 */
#include "transport/obfs/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/write.hpp>

#include "common/net/layered_stream.h"
#include "common/net/protocol_error.h"
#include "common/net/stream_helpers.h"

namespace vornik::obfs {

namespace asio = boost::asio;
using net::error_code;

namespace {

// User bytes the request carries at most; the rest follows as ordinary writes.
constexpr std::size_t kMaxFirst = 8192;
// The TLS limit for one record's plaintext; a longer write is taken in part.
constexpr std::size_t kMaxRecord = 16384;
// Type, two version bytes and a two-byte length, high byte first.
constexpr std::size_t kRecordHeader = 5;
// The server's answer head (HTTP) or a record header must fit here.
constexpr std::size_t kReadBuffer = 16384;
constexpr std::uint8_t kChangeCipherSpec = 0x14, kHandshake = 0x16, kApplicationData = 0x17;

class ErrorCategory final : public net::ProtocolErrorCategory {
 public:
  const char* name() const noexcept override { return "obfs"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::bad_http_answer: return "obfs: the server's answer is not an HTTP upgrade";
      case Errc::bad_record: return "obfs: the server's answer is not a TLS record";
    }
    return "obfs: unknown error";
  }
};

// Keeps only the low 16 bits, so callers must pass lengths below 65536.
void Put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void PutBytes(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void PutRandom(std::vector<std::uint8_t>& out, std::size_t n) {
  // The offset is taken before the resize, so the random bytes fill just the new tail.
  std::size_t at = out.size();
  out.resize(at + n);
  RAND_bytes(out.data() + at, static_cast<int>(n));
}

// Copies up to limit bytes of list into out.
std::size_t CopyFrom(const net::BufferList& list, std::size_t limit, std::vector<std::uint8_t>& out) {
  // The result is below limit when the list holds less; the callers pass at most data.Bytes(), so
  // the length they announce matches what is copied.
  std::size_t taken = 0;
  for (const auto& b : list) {
    std::size_t n = std::min(limit - taken, b.size());
    auto p = static_cast<const std::uint8_t*>(b.data());
    out.insert(out.end(), p, p + n);
    taken += n;
    if (taken == limit) break;
  }
  return taken;
}

void HttpRequest(const Config& config, const net::BufferList& data, std::vector<std::uint8_t>& out,
                 std::size_t& taken) {
  std::array<std::uint8_t, 16> nonce;
  RAND_bytes(nonce.data(), nonce.size());
  // Sixteen bytes encode to 24 characters and a closing zero, which EVP_EncodeBlock writes itself,
  // so 32 is enough.
  char key[32] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key), nonce.data(), nonce.size());
  std::size_t length = std::min(data.Bytes(), kMaxFirst);
  // The default port is left out, as HTTP clients do; port 8080 gives "host:8080".
  std::string host = config.port == 80 ? config.host : config.host + ":" + std::to_string(config.port);
  std::string head = "GET / HTTP/1.1\r\nHost: " + host +
                     "\r\nUser-Agent: curl/7.88.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: " + std::string(key) + "\r\nContent-Length: " + std::to_string(length) +
                     "\r\n\r\n";
  PutBytes(out, head);
  // Must equal the announced Content-Length. The caller reports taken to the writer, who sends the
  // remainder with the next write.
  taken = CopyFrom(data, length, out);
}

// The session ticket extension must come first: the server looks for it
// right after the compression methods.
void ClientHello(const Config& config, const net::BufferList& data, std::vector<std::uint8_t>& out,
                 std::size_t& taken) {
  static constexpr std::uint8_t kSuites[] = {
      0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0, 0x2f,
      0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67, 0xc0, 0x0a,
      0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d,
      0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
  // ec_point_formats, supported_groups, signature_algorithms,
  // encrypt_then_mac, extended_master_secret.
  static constexpr std::uint8_t kOtherExtensions[] = {
      0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02, 0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d,
      0x00, 0x17, 0x00, 0x19, 0x00, 0x18, 0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02,
      0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01,
      0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03, 0x00, 0x16, 0x00, 0x00, 0x00, 0x17,
      0x00, 0x00};
  std::size_t length = std::min(data.Bytes(), kMaxFirst);
  const std::string& host = config.host;
  // All lengths are written ahead of their contents, so these sums must match the bytes appended
  // below exactly; a changed field needs its term changed too. The 4 is the ticket extension's
  // head, the 9 the server_name bytes around the host.
  std::size_t extensions = 4 + length + 9 + host.size() + sizeof kOtherExtensions;
  // Version, random, session id with its length, suites, compression and the extensions' length.
  // With 100 user bytes and an 11-byte host, extensions is 4 + 100 + 9 + 11 + 66 = 190 and body
  // 319, so the record length is 323.
  std::size_t body = 2 + 32 + 1 + 32 + 2 + sizeof kSuites + 2 + 2 + extensions;

  out.push_back(kHandshake);
  Put16(out, 0x0301);
  Put16(out, 4 + body);
  out.push_back(1);  // ClientHello
  // The handshake length has three bytes. The top one is fixed at 0, which holds while body is
  // below 65536.
  out.push_back(0);
  Put16(out, body);
  Put16(out, 0x0303);
  // The 32-byte random is the time in four bytes, high byte first, and 28 random bytes.
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(now >> shift));
  PutRandom(out, 28);
  out.push_back(32);
  PutRandom(out, 32);  // session id
  Put16(out, sizeof kSuites);
  out.insert(out.end(), std::begin(kSuites), std::end(kSuites));
  out.push_back(1);  // one compression method: none
  out.push_back(0);
  Put16(out, extensions);
  Put16(out, 0x0023);  // session_ticket
  Put16(out, length);
  taken = CopyFrom(data, length, out);
  Put16(out, 0x0000);  // server_name
  // Counted from the inside out: the name, its two-byte length and type byte make host.size() + 3,
  // and the list's own length adds 2.
  Put16(out, host.size() + 5);
  Put16(out, host.size() + 3);
  out.push_back(0);
  Put16(out, host.size());
  PutBytes(out, host);
  out.insert(out.end(), std::begin(kOtherExtensions), std::end(kOtherExtensions));
}

// A lambda does not pass on what was bound to the handler it holds, so the slot is bound again
// here; an empty slot makes the operation uncancellable. The recycling allocator reuses memory
// between operations.
template <class F>
auto Completion(asio::cancellation_slot slot, F f) {
  return asio::bind_cancellation_slot(slot, asio::bind_allocator(asio::recycling_allocator<void>(), std::move(f)));
}

// Both directions share only the mode, closed_ and the inner stream. Pending operations hold a
// shared_ptr, so the buffers they use outlive a caller that drops the stream.
class ObfsConn final : public net::LayeredStream, public std::enable_shared_from_this<ObfsConn> {
 public:
  ObfsConn(net::StreamPtr inner, Config config) : LayeredStream(std::move(inner)), config_(std::move(config)) {
    // Never resized later: Step takes a full buffer without the end of an HTTP head as failure.
    rbuf_.resize(kReadBuffer);
  }


  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    // A broken answer or a transport error is final for reading: every later read gets the same
    // code without touching the inner stream.
    if (failed_) return net::PostCompletion(get_executor(), std::move(handler), failed_, 0);
    if (buffer.size() == 0) return net::PostCompletion(get_executor(), std::move(handler), {}, 0);
    // Past the HTTP answer nothing is framed: reads go straight through.
    if (config_.mode == Mode::Http && head_done_ && rstart_ == rend_) return inner_->AsyncReadSome(buffer, std::move(handler));
    out_ = buffer;
    handler_.emplace(std::move(handler));
    Step();
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    if (write_shut_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::broken_pipe, 0);
    net::BufferList list(buffers);
    if (list.Empty()) return net::PostCompletion(get_executor(), std::move(handler), {}, 0);
    // Only TLS mode frames what follows the request.
    if (request_sent_ && config_.mode == Mode::Http) return inner_->AsyncWriteSome(buffers, std::move(handler));
    std::size_t taken = 0;
    std::size_t count = 0;
    if (!request_sent_) {
      // Set when the write starts, not when it completes, so the request is built only once, even
      // if the write fails.
      request_sent_ = true;
      wbuf_.clear();
      if (config_.mode == Mode::Http) {
        HttpRequest(config_, list, wbuf_, taken);
      } else {
        ClientHello(config_, list, wbuf_, taken);
      }
      wseq_[count++] = asio::buffer(wbuf_);
    } else {
      // One application-data record, its payload written from the caller's buffers.
      std::size_t length = std::min(list.Bytes(), kMaxRecord);
      // Only the address is stored here; the header's bytes are filled in below, before the write
      // starts.
      wseq_[count++] = asio::buffer(record_head_);
      for (const auto& b : list) {
        // The header uses one of the slots, so the array may fill before length is reached. The
        // record header must therefore carry taken, not length.
        if (taken == length || count == wseq_.size()) break;
        std::size_t n = std::min(length - taken, b.size());
        wseq_[count++] = asio::buffer(b.data(), n);
        taken += n;
      }
      // A write of 20000 bytes sends 16384 of them under the header 17 03 03 40 00 (hex); the
      // caller brings the other 3616 again.
      record_head_ = {kApplicationData, 0x03, 0x03, static_cast<std::uint8_t>(taken >> 8),
                      static_cast<std::uint8_t>(taken)};
    }
    // A record broken off half-way would leave the framing unknown: once
    // started it is written whole (Close still ends it).
    asio::async_write(*inner_, std::span<const asio::const_buffer>(wseq_.data(), count),
                      Completion({}, [self = shared_from_this(), h = std::move(handler), taken](error_code ec,
                                                                                             std::size_t) mutable {
                        // Counts user bytes only, without the header or the request around them.
                        asio::dispatch(asio::append(std::move(h), ec, ec ? 0 : taken));
                      }));
  }

  void ShutdownWrite() override {
    write_shut_ = true;
    inner_->ShutdownWrite();
  }
  void Close() override {
    closed_ = true;
    inner_->Close();
  }

 private:
  std::size_t Buffered() const { return rend_ - rstart_; }

  // Works through what is buffered; reads more when that is not enough.
  void Step() {
    if (config_.mode == Mode::Http) {
      if (!head_done_) {
        // Starts at the front of the buffer, as rstart_ stays 0 until the head is done.
        std::string_view have(reinterpret_cast<const char*>(rbuf_.data()), rend_);
        std::size_t end = have.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          // What cannot become an HTTP answer fails now, not when it ends.
          std::string_view start = have.substr(0, 5);
          // Compares only as much as has arrived: "HTT" may still become an answer, "HTX" may not.
          // With nothing buffered the comparison holds and the first read follows.
          if (rend_ == rbuf_.size() || std::string_view("HTTP/").substr(0, start.size()) != start)
            return Fail(Errc::bad_http_answer);
          return ReadMore();
        }
        if (!have.starts_with("HTTP/1.1 101") && !have.starts_with("HTTP/1.0 101"))
          return Fail(Errc::bad_http_answer);
        head_done_ = true;
        // Bytes behind the blank line are already the stream's and are delivered next.
        rstart_ = end + 4;
      }
      if (Buffered() != 0) return Deliver(Buffered());
      return PassThrough(out_.size());
    }
    for (;;) {
      if (record_left_ == 0) {
        // A header may be split between reads; its first bytes stay buffered until all five are
        // there.
        if (Buffered() < kRecordHeader) return ReadMore();
        const std::uint8_t* h = rbuf_.data() + rstart_;
        // The major version must be 3, the minor one is not checked. This also catches framing
        // that has slipped.
        if ((h[0] != kChangeCipherSpec && h[0] != kHandshake && h[0] != kApplicationData) || h[1] != 0x03)
          return Fail(Errc::bad_record);
        // Up to the server's ChangeCipherSpec the records are its pretend
        // handshake; every payload after it is the stream's.
        delivering_ = cipher_changed_;
        if (h[0] == kChangeCipherSpec) cipher_changed_ = true;
        record_left_ = static_cast<std::size_t>(h[3]) << 8 | h[4];
        rstart_ += kRecordHeader;
        // Back to the top, because a record of length 0 has no payload and the next header must be
        // read first.
        continue;
      }
      if (!delivering_) {
        std::size_t skip = std::min(record_left_, Buffered());
        rstart_ += skip;
        record_left_ -= skip;
        // The record is longer than what was buffered. All of that is dropped, so the payload may
        // be larger than rbuf_.
        if (record_left_ != 0) return ReadMore();
        continue;
      }
      if (Buffered() != 0) return Deliver(std::min(record_left_, Buffered()));
      // Limited to this record, or the next header would land in the caller's data. With 600 bytes
      // left and a 4096-byte buffer at most 600 are read.
      return PassThrough(std::min(record_left_, out_.size()));
    }
  }

  void Deliver(std::size_t available) {
    std::size_t n = std::min(available, out_.size());
    std::memcpy(out_.data(), rbuf_.data() + rstart_, n);
    rstart_ += n;
    // HTTP mode has no records, and there record_left_ stays 0.
    if (config_.mode == Mode::Tls) record_left_ -= n;
    Finish({}, n);
  }

  // The payload straight into the caller's buffer.
  void PassThrough(std::size_t limit) {
    // Handed over at once, so handler_ is free for the read that the completion may start.
    net::IoHandler h(std::move(*handler_));
    handler_.reset();
    // Nothing has to be counted here, so the caller's handler goes to the inner stream itself.
    if (config_.mode == Mode::Http) return inner_->AsyncReadSome(asio::buffer(out_.data(), limit), std::move(h));
    // Read before h is moved into the lambda, so that cancelling the caller's read still reaches
    // the inner one.
    auto slot = asio::get_associated_cancellation_slot(h);
    inner_->AsyncReadSome(asio::buffer(out_.data(), limit),
                          Completion(slot, [self = shared_from_this(), h = std::move(h)](error_code ec,
                                                                                         std::size_t n) mutable {
                            // Counted before the handler runs, as it may read again at once and
                            // Step relies on record_left_.
                            self->record_left_ -= n;
                            asio::dispatch(asio::append(std::move(h), ec, n));
                          }));
  }

  void ReadMore() {
    // After the move there is always room. In TLS mode at most four bytes of a split header
    // remain, and in HTTP mode a full buffer has already failed in Step.
    if (rstart_ != 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, Buffered());
      rend_ -= rstart_;
      rstart_ = 0;
    }
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    inner_->AsyncReadSome(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
                          Completion(slot, [self = shared_from_this()](error_code ec, std::size_t n) {
                            // Added before the error is looked at, so bytes that came with it stay
                            // buffered.
                            self->rend_ += n;
                            if (ec) {
                              // A cancelled read is not final: what has arrived stays in rbuf_,
                              // and the next read continues from there.
                              if (ec != asio::error::operation_aborted && ec != asio::error::eof) self->failed_ = ec;
                              return self->Finish(ec, 0);
                            }
                            self->Step();
                          }));
  }

  void Fail(Errc e) {
    // Stops reading only; writes do not look at failed_.
    failed_ = e;
    Finish(failed_, 0);
  }

  void Finish(error_code ec, std::size_t n) {
    net::IoHandler h(std::move(*handler_));
    handler_.reset();
    // The handler may run inside this call and start the next read, so no member may be touched
    // after it.
    asio::dispatch(asio::append(std::move(h), ec, n));
  }

  Config config_;
  // reading
  std::vector<std::uint8_t> rbuf_;
  // Unread bytes are rbuf_[rstart_, rend_), with rstart_ <= rend_ <= rbuf_.size().
  std::size_t rstart_ = 0, rend_ = 0;
  bool head_done_ = false;
  // Payload of the current record still to come, buffered or not; 0 means a header is next.
  std::size_t record_left_ = 0;
  bool delivering_ = false;
  bool cipher_changed_ = false;
  // Set once and never cleared; eof and cancellation are not stored in it.
  error_code failed_;
  asio::mutable_buffer out_;
  std::optional<net::IoHandler> handler_;
  // writing
  bool request_sent_ = false;
  bool write_shut_ = false;
  std::vector<std::uint8_t> wbuf_;
  // A member because the pending write refers to it; the same goes for wbuf_ and wseq_.
  std::array<std::uint8_t, kRecordHeader> record_head_{};
  std::array<asio::const_buffer, net::BufferList::kMax> wseq_{};
  std::atomic<bool> closed_{false};
};

}  // namespace

const boost::system::error_category& Category() {
  static const ErrorCategory category;
  return category;
}

// Found through the enum's namespace, which lets Fail assign an Errc to failed_ directly.
boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

net::StreamPtr Client(net::StreamPtr inner, Config config) {
  // Sends nothing by itself: the request needs the first write's bytes to carry.
  return std::make_shared<ObfsConn>(std::move(inner), std::move(config));
}

}  // namespace vornik::obfs
