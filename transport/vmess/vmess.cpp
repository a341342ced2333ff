/*
 * Carries a byte stream or datagrams over VMess. Client draws fresh keys into a Session,
 * SealRequest encrypts the request with keys derived from the user id, and the stream comes back
 * wrapped in a VmessConn. Writes are cut into chunks by one ChunkCodec; reads collect bytes in
 * raw_, where Parse first opens the response header and then each chunk with a second codec. The
 * two codecs share no state, but each advances a mask stream and a nonce counter, so chunks must
 * be handled in order and exactly once.
 */
#include "transport/vmess/vmess.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/layered_stream.h"
#include "common/net/stream_helpers.h"
#include "transport/vmess/crypto.h"

namespace vornik::vmess {

namespace asio = boost::asio;
using net::error_code;

namespace {

constexpr std::uint8_t kOptionChunkStream = 0x01;
constexpr std::uint8_t kOptionChunkMasking = 0x04;
constexpr std::uint8_t kOptionGlobalPadding = 0x08;

// The padding is a value modulo this, so at most 63 bytes are added.
constexpr std::size_t kMaxPadding = 64;
// What v2ray itself puts in a chunk: its 2 KiB buffer less size, tag and the
// largest padding. Its readers take up to the 16-bit size field.
constexpr std::size_t kStreamPayload = 2048 - 2 - Aead::kTagSize - kMaxPadding;
// One write takes at most 8 chunks of 1966 payload bytes, 15728 in all, and reports the rest as
// not yet written.
constexpr std::size_t kBatchChunks = 8;
constexpr std::size_t kMaxChunk = 65535;
// The least raw_ grows to, even if just 2 bytes are wanted, so that one inner read can bring in
// several chunks.
constexpr std::size_t kInitialReadBuffer = 16 * 1024;

class ErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vmess"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::bad_response_header: return "vmess: invalid response header";
      case Errc::truncated_response: return "vmess: server closed the connection before responding";
      case Errc::bad_chunk: return "vmess: invalid body chunk";
      case Errc::packet_too_large: return "vmess: packet too large";
    }
    return "vmess: unknown error";
  }
  // The server breaking the protocol, as callers that know no vmess see it.
  // That includes ending before the response header: a server sends it
  // once it has taken the request, even when the destination then closes
  // without a word.
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    // An oversized datagram is the local caller's doing, so it is not reported as the server
    // breaking the protocol.
    if (static_cast<Errc>(ev) == Errc::packet_too_large) return {ev, *this};
    return boost::system::errc::make_error_condition(boost::system::errc::protocol_error);
  }
};

// Decides what "auto" means: asks CPUID for the AES bit on x86 and answers false on other
// processors, which leads to ChaCha20.
bool HasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) != 0;
#else
  return false;
#endif
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts 32 bare digits or the 36-character form. Dashes may stand at four places only, and 36
// characters yield 32 digits just when all four are there.
std::optional<UserID> ParseUUIDText(std::string_view text) {
  UserID id{};
  std::size_t nibbles = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') {
      if (text.size() != 36 || (i != 8 && i != 13 && i != 18 && i != 23)) return std::nullopt;
      continue;
    }
    int v = HexValue(c);
    // The count is tested before the store, so a 33rd digit can not write past id.
    if (v < 0 || nibbles == 32) return std::nullopt;
    // The first digit of a pair ends up on top: 'a' gives 0x0a, then '3' gives 0xa3.
    id[nibbles / 2] = static_cast<std::uint8_t>(id[nibbles / 2] << 4 | v);
    ++nibbles;
  }
  if (nibbles != 32) return std::nullopt;
  return id;
}

// Big-endian, as are the size and length fields here: 0x1234 is stored as 12 34.
void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

Bytes16 RandomBytes16() {
  Bytes16 b;
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return b;
}

// A view into s, which must outlive it.
std::span<const std::uint8_t> Bytes(const std::string& s) { return AsBytes(s); }

// The body key as ChaCha20-Poly1305 wants it: 32 bytes grown from 16.
Bytes32 ChachaKey(const Bytes16& key) {
  // The first half is the MD5 of the key, the second the MD5 of that first half.
  Bytes16 first = Md5(key);
  Bytes16 second = Md5(first);
  Bytes32 out;
  std::memcpy(out.data(), first.data(), 16);
  std::memcpy(out.data() + 16, second.data(), 16);
  return out;
}

std::optional<Aead> BodyAead(Security security, const Bytes16& key, bool encrypt) {
  switch (security) {
    case Security::Aes128Gcm: return Aead(Aead::Kind::Aes128Gcm, key, encrypt);
    case Security::Chacha20Poly1305: {
      Bytes32 k = ChachaKey(key);
      return Aead(Aead::Kind::Chacha20Poly1305, k, encrypt);
    }
    // None and Zero have no cipher. ChunkCodec takes the empty result to mean plain payload
    // without a tag.
    default: return std::nullopt;
  }
}

// One direction of the body: chunk sizes masked by SHAKE128 of the IV,
// optional padding, and the AEAD with a counting nonce.
class ChunkCodec {
 public:
  ChunkCodec(Security security, const Bytes16& key, const Bytes16& iv, bool padding, bool encrypt)
      : aead_(BodyAead(security, key, encrypt)), shake_(iv), padding_(padding) {
    // The first 12 bytes of the IV. NextNonce replaces the first two with the counter; the other
    // ten stay for the whole connection.
    std::memcpy(nonce_.data(), iv.data(), nonce_.size());
  }

  std::size_t Overhead() const { return aead_ ? Aead::kTagSize : 0; }
  // The size field has 16 bits and also counts tag and padding: 65535 - 16 - 64 = 65455 with both,
  // 65519 with the tag alone.
  std::size_t MaxPayload() const { return kMaxChunk - Overhead() - (padding_ ? kMaxPadding : 0); }

  // Seals n bytes of input into out: size, sealed payload, padding.
  std::size_t Seal(std::span<const asio::const_buffer> input, std::size_t n, std::uint8_t* out) {
    // The padding length is drawn from the mask stream before the size mask. ReadSize does it in
    // the same order; swapping them on one side would garble every size that follows. Without
    // padding nothing is drawn for it.
    std::size_t pad = NextPadding();
    // For 100 bytes, a tag and 20 bytes of padding the size is 136, and the function returns 138.
    // The caller must have reserved room for that.
    std::size_t size = n + Overhead() + pad;
    PutU16(out, static_cast<std::uint16_t>(size ^ shake_.Next()));
    std::uint8_t* body = out + 2;
    if (aead_) {
      aead_->Seal(NextNonce(), {}, input, n, body);
    } else {
      std::uint8_t* p = body;
      for (const auto& b : input) {
        // Bounded by what is left of n, since input may hold more than this chunk takes.
        std::size_t take = std::min(n - static_cast<std::size_t>(p - body), b.size());
        std::memcpy(p, b.data(), take);
        p += take;
      }
    }
    // Padding follows the tag and is not covered by it.
    if (pad != 0) RAND_bytes(body + n + Overhead(), static_cast<int>(pad));
    return 2 + size;
  }

  // The next chunk's size and padding, from its two size bytes.
  std::pair<std::size_t, std::size_t> ReadSize(const std::uint8_t* p) {
    // Uses up mask values, so it must run once per chunk, even if the body arrives much later.
    std::size_t pad = NextPadding();
    std::size_t size = GetU16(p) ^ shake_.Next();
    return {size, pad};
  }

  // Opens a chunk body of the given length (padding excluded) in place;
  // returns the plaintext length, or nullopt when it does not verify.
  std::optional<std::size_t> Open(std::uint8_t* body, std::size_t length) {
    // Also keeps the subtraction below from wrapping when a chunk is too short for its tag.
    if (length < Overhead()) return std::nullopt;
    if (aead_ && !aead_->Open(NextNonce(), {}, body, length)) return std::nullopt;
    return length - Overhead();
  }

 private:
  // Takes one 16-bit value when padding is on and gives 0 to 63.
  std::size_t NextPadding() { return padding_ ? shake_.Next() % kMaxPadding : 0; }
  const std::uint8_t* NextNonce() {
    PutU16(nonce_.data(), count_++);
    return nonce_.data();
  }

  std::optional<Aead> aead_;
  ShakeStream shake_;
  bool padding_;
  std::array<std::uint8_t, Aead::kNonceSize> nonce_{};
  std::uint16_t count_ = 0;
};

// What the client chose for the request and needs for the answer.
struct Session {
  Security security;
  // Tells both codecs to draw padding lengths, and goes into the request's option byte so that the
  // server does the same.
  bool padding = false;
  // Set for UDP: one write becomes one chunk, and one read returns at most one chunk.
  bool packets = false;
  Bytes16 request_key, request_iv;
  Bytes16 response_key, response_iv;
  // The server has to send this byte back at the start of its response header; Parse rejects any
  // other.
  std::uint8_t response_auth = 0;
};

class VmessConn final : public net::LayeredStream, public std::enable_shared_from_this<VmessConn> {
 public:
  // The writer uses the request key and IV, the reader the response pair derived from them.
  // Security::Zero skips both codecs and leaves the body bare.
  VmessConn(net::StreamPtr inner, const Session& s)
      : LayeredStream(std::move(inner)),
        session_(s),
        framed_(s.security != Security::Zero),
        writer_(s.security, s.request_key, s.request_iv, s.padding, true),
        reader_(s.security, s.response_key, s.response_iv, s.padding, false) {}


  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    // Answered without parsing. In packet mode a zero-length read that got as far as ContinueRead
    // would throw away a whole datagram.
    if (buffer.size() == 0) return net::PostCompletion(get_executor(), std::move(handler), {}, 0);
    out_ = buffer;
    read_handler_.emplace(std::move(handler));
    ContinueRead();
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    if (write_shut_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::broken_pipe, 0);
    // No copy is made in this mode, so the count comes from the inner stream.
    if (!framed_) return inner_->AsyncWriteSome(buffers, std::move(handler));
    net::BufferList input(buffers);
    std::size_t total = input.Bytes();
    // An empty chunk means the end of the stream, so an empty write must not become one.
    if (total == 0) return net::PostCompletion(get_executor(), std::move(handler), {}, 0);

    std::size_t out = 0, consumed = 0;
    if (session_.packets) {
      if (total > writer_.MaxPayload())
        return net::PostCompletion(get_executor(), std::move(handler), Errc::packet_too_large, 0);
      // Room for the largest chunk the size field can describe, plus the field itself.
      Reserve(2 + kMaxChunk);
      out = writer_.Seal(std::span(input.begin(), input.end()), total, wbuf_.data());
      consumed = total;
    } else {
      // Each chunk needs at most 2 + 1966 + 16 + 64 = 2048 bytes, so the batch takes 16384.
      Reserve(kBatchChunks * (2 + kStreamPayload + Aead::kTagSize + kMaxPadding));
      for (std::size_t i = 0; i < kBatchChunks && consumed < total; ++i) {
        // 5000 bytes become chunks of 1966, 1966 and 1068.
        std::size_t take = std::min(kStreamPayload, total - consumed);
        out += writer_.Seal(std::span(input.begin(), input.end()), take, wbuf_.data() + out);
        // Seal reads from the front of input without moving it on, so the bytes are dropped here
        // before the next round.
        input.Consume(take);
        consumed += take;
      }
    }
    // From here until completion wbuf_ belongs to the inner write and must not be resized or
    // refilled.
    writing_ = true;
    asio::async_write(*inner_, asio::buffer(wbuf_.data(), out),
                      [self = shared_from_this(), h = std::move(handler), consumed](error_code ec, std::size_t) mutable {
                        // Cleared before the handler is dispatched, as that may run at once and
                        // start the next write.
                        self->writing_ = false;
                        // Reports plaintext bytes; the framed length would mean nothing to the
                        // caller.
                        asio::dispatch(asio::append(std::move(h), ec, ec ? 0 : consumed));
                        if (self->shutdown_pending_) self->SendEnd();
                      });
  }

  void ShutdownWrite() override {
    if (write_shut_) return;
    write_shut_ = true;
    if (!framed_) return inner_->ShutdownWrite();
    // The end chunk must not land in the middle of a chunk still being written, so the write's
    // completion sends it instead.
    if (writing_) {
      shutdown_pending_ = true;
    } else {
      SendEnd();
    }
  }

  void Close() override {
    // Set first, so that reads and writes started from now on are refused with operation_aborted.
    closed_ = true;
    inner_->Close();
  }

 private:
  void Reserve(std::size_t n) {
    // The buffer does not shrink, so after the first few writes no more memory is needed.
    if (wbuf_.size() < n) wbuf_.resize(n);
  }

  // An empty chunk tells the server this side is done.
  void SendEnd() {
    shutdown_pending_ = false;
    // No payload, but still a tag and padding where those are in use. It has its own buffer, a
    // member because the write outlives this call.
    std::size_t n = writer_.Seal({}, 0, end_chunk_.data());
    asio::async_write(*inner_, asio::buffer(end_chunk_.data(), n),
                      [self = shared_from_this()](error_code, std::size_t) { self->inner_->ShutdownWrite(); });
  }

  void Finish(error_code ec, std::size_t n) {
    net::IoHandler h(std::move(*read_handler_));
    // The slot is free before the completion is posted, so the handler can start a new read.
    read_handler_.reset();
    net::PostCompletion(get_executor(), std::move(h), ec, n);
  }

  // Serves plaintext, else makes progress on what is buffered, else reads.
  void ContinueRead() {
    // Each round either completes the read, starts an inner one, or has moved forward and tries
    // again; no round waits.
    for (;;) {
      if (plain_len_ != 0) {
        std::size_t n = std::min(plain_len_, out_.size());
        std::memcpy(out_.data(), raw_.data() + plain_pos_, n);
        plain_pos_ += n;
        // A datagram's unread rest is dropped, as a socket would.
        plain_len_ = session_.packets ? 0 : plain_len_ - n;
        return Finish({}, n);
      }
      if (failed_) return Finish(failed_, 0);
      std::size_t need = 0;
      // With Security::Zero, whatever follows the response header is already plaintext and is
      // served from where it lies.
      if (header_done_ && !framed_) {
        if (rend_ > rpos_) {
          plain_pos_ = rpos_;
          plain_len_ = rend_ - rpos_;
          rpos_ = rend_;
        } else {
          // Any byte at all will do, since there is no chunk to complete.
          need = 1;
        }
      } else {
        need = Parse();
      }
      if (need == 0) continue;
      // Looked at only when the buffer can not give more, so chunks that arrived before the end
      // are still delivered.
      if (ended_) return Finish(header_done_ ? ended_ : error_code(Errc::truncated_response), 0);
      return ReadMore(need);
    }
  }

  // Makes room for need more bytes past what is buffered, then reads.
  void ReadMore(std::size_t need) {
    // Reached only with no plaintext waiting, so the bytes in raw_ may be moved or the vector
    // resized without harming data yet to be served.
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    std::size_t want = (rend_ - rpos_) + need;
    // Two cases call for moving the unread bytes to the front: raw_ is too small altogether and
    // grows, or it is large enough but its tail is not. With 16384 bytes, rpos_ 16000, rend_ 16300
    // and need 200, the tail has 84, so the 300 unread bytes move to the start.
    if (raw_.size() < want) {
      if (rpos_ != 0) {
        std::memmove(raw_.data(), raw_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
      }
      raw_.resize(std::max({want, kInitialReadBuffer, raw_.size()}));
    } else if (raw_.size() - rend_ < need) {
      std::memmove(raw_.data(), raw_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    // Ties the inner read to the caller's cancellation slot, as the caller's handler stays in
    // read_handler_ and is not passed down.
    auto slot = asio::get_associated_cancellation_slot(*read_handler_);
    // Offers the whole tail and not just need; extra bytes are the chunks to come.
    inner_->AsyncReadSome(asio::buffer(raw_.data() + rend_, raw_.size() - rend_),
                          asio::bind_cancellation_slot(slot, [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->OnRead(ec, n);
                          }));
  }

  void OnRead(error_code ec, std::size_t n) {
    // Counted before the error is examined, so bytes delivered along with one are not lost.
    rend_ += n;
    if (ec == asio::error::eof) {
      // The end is noted and parsing goes on, because complete chunks may still be buffered.
      ended_ = ec;
    } else if (ec) {
      // Not stored: after a cancelled read the buffer and the parser's place are intact, and the
      // next read continues.
      return Finish(ec, 0);
    }
    ContinueRead();
  }

  // Takes the response header or the next chunk from the buffer. Returns
  // how many more bytes it needs (0: made progress or failed).
  std::size_t Parse() {
    std::size_t avail = rend_ - rpos_;
    std::uint8_t* p = raw_.data() + rpos_;
    if (!header_done_) {
      constexpr std::size_t kLengthField = 2 + Aead::kTagSize;
      if (avail < kLengthField) return kLengthField - avail;
      // The length is opened once and kept, so waiting for the rest of the header does not repeat
      // the key derivation.
      if (header_length_ < 0) {
        Bytes16 key = Kdf16(session_.response_key, {AsBytes("AEAD Resp Header Len Key")});
        // The derivation gives 32 bytes, of which the cipher uses the first 12 as its nonce.
        Bytes32 nonce = Kdf(session_.response_iv, {AsBytes("AEAD Resp Header Len IV")});
        Aead aead(Aead::Kind::Aes128Gcm, key, false);
        std::array<std::uint8_t, kLengthField> field;
        // Open works in place; the copy leaves the received bytes as they were.
        std::memcpy(field.data(), p, field.size());
        if (!aead.Open(nonce.data(), {}, field.data(), field.size())) {
          failed_ = Errc::bad_response_header;
          return 0;
        }
        header_length_ = GetU16(field.data());
      }
      // Sealed length, header and tag: for a 4-byte header 18 + 4 + 16 = 38 bytes.
      std::size_t total = kLengthField + static_cast<std::size_t>(header_length_) + Aead::kTagSize;
      if (avail < total) return total - avail;
      Bytes16 key = Kdf16(session_.response_key, {AsBytes("AEAD Resp Header Key")});
      Bytes32 nonce = Kdf(session_.response_iv, {AsBytes("AEAD Resp Header IV")});
      Aead aead(Aead::Kind::Aes128Gcm, key, false);
      std::uint8_t* body = p + kLengthField;
      std::size_t body_len = total - kLengthField;
      // [auth byte, option, command, command length, command...]; commands
      // (the dynamic port) are not followed.
      if (!aead.Open(nonce.data(), {}, body, body_len) || header_length_ < 4 ||
          body[0] != session_.response_auth) {
        failed_ = Errc::bad_response_header;
        return 0;
      }
      // Moved past the header only once it has been verified, so the returns above leave rpos_ at
      // its start.
      rpos_ += total;
      header_done_ = true;
      return 0;
    }
    if (chunk_size_ < 0) {
      if (avail < 2) return 2 - avail;
      auto [size, pad] = reader_.ReadSize(p);
      // Remembered across calls, because the size bytes are consumed now and unmasking them again
      // would use up another mask value.
      chunk_size_ = static_cast<long>(size);
      chunk_pad_ = pad;
      rpos_ += 2;
      avail -= 2;
      p += 2;
      // Without this test size - chunk_pad_ below would wrap to a huge length.
      if (size < chunk_pad_) {
        failed_ = Errc::bad_chunk;
        return 0;
      }
    }
    auto size = static_cast<std::size_t>(chunk_size_);
    if (avail < size) return size - avail;
    // The padding sits behind the tag and is left out of what is opened.
    auto plain = reader_.Open(p, size - chunk_pad_);
    if (!plain) {
      failed_ = Errc::bad_chunk;
      return 0;
    }
    chunk_size_ = -1;
    // Skips the padding too, so rpos_ stands at the next chunk's size.
    rpos_ += size;
    if (*plain == 0) {
      // The server's end of the stream; a datagram can not be empty.
      failed_ = asio::error::eof;
      return 0;
    }
    // Points at the opened bytes inside raw_. rpos_ has already passed them, which is why they
    // must be served before ReadMore runs.
    plain_pos_ = static_cast<std::size_t>(p - raw_.data());
    plain_len_ = *plain;
    return 0;
  }

  Session session_;
  bool framed_;
  ChunkCodec writer_;
  ChunkCodec reader_;

  // Reading: raw_[rpos_, rend_) is received and not yet parsed; plaintext
  // is opened in place and served from raw_[plain_pos_, +plain_len_).
  std::vector<std::uint8_t> raw_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::size_t plain_pos_ = 0, plain_len_ = 0;
  bool header_done_ = false;
  // -1 until the length field has been opened; 0 is a possible value, so it can not serve as the
  // mark.
  long header_length_ = -1;
  // -1 between chunks, otherwise the size of the chunk whose body is awaited.
  long chunk_size_ = -1;
  std::size_t chunk_pad_ = 0;
  error_code failed_;  // a bad header or chunk, or the body's own end
  error_code ended_;   // the inner stream's end
  asio::mutable_buffer out_;
  std::optional<net::IoHandler> read_handler_;

  // Writing.
  std::vector<std::uint8_t> wbuf_;
  // Holds an empty chunk at its largest: size, tag and full padding.
  std::array<std::uint8_t, 2 + Aead::kTagSize + kMaxPadding> end_chunk_{};
  bool writing_ = false;
  bool write_shut_ = false;
  bool shutdown_pending_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

const boost::system::error_category& Category() {
  // A single object for the process, since error codes tell categories apart by address.
  static const ErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

Result<Security> ParseSecurity(std::string_view cipher) {
  // The choice depends on the machine running the client; the request tells the server which
  // cipher was picked.
  if (cipher == "auto") return HasAesInstructions() ? Security::Aes128Gcm : Security::Chacha20Poly1305;
  if (cipher == "aes-128-gcm") return Security::Aes128Gcm;
  if (cipher == "chacha20-poly1305") return Security::Chacha20Poly1305;
  if (cipher == "none") return Security::None;
  if (cipher == "zero") return Security::Zero;
  return Errorf("vmess: unsupported cipher: %s", cipher);
}

Result<UserID> ParseUserID(std::string_view text) {
  // Text that is not a UUID is not an error: it is taken as a name, and the same name gives the
  // same id each time.
  if (auto id = ParseUUIDText(text)) return *id;
  if (text.empty()) return Errorf("vmess: empty uuid");
  // UUID version 5 (SHA-1) of the text under the nil namespace.
  std::vector<std::uint8_t> input(16, 0);
  input.insert(input.end(), text.begin(), text.end());
  std::array<std::uint8_t, 20> sha1{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), sha1.data(), &len, EVP_sha1(), nullptr);
  UserID id;
  // SHA-1 gives 20 bytes, and the last 4 are dropped.
  std::memcpy(id.data(), sha1.data(), id.size());
  // Puts the version, 5, in the high half of byte 6 and the bits 10 at the top of byte 8: 0xff
  // becomes 0x5f and 0xbf.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x50);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

// Port first, then type and address: "a.io" with port 443 gives 01 bb 02 04 and the four letters.
// On false, out may already hold the port, so the caller must discard it.
bool AppendPortThenAddress(const Target& target, std::string& out) {
  out.push_back(static_cast<char>(target.port >> 8));
  out.push_back(static_cast<char>(target.port));
  if (!target.host.empty()) {
    if (target.host.size() > 255) return false;
    out.push_back(2);
    out.push_back(static_cast<char>(target.host.size()));
    out += target.host;
    return true;
  }
  // An IPv4 address held in IPv6 form is sent as IPv4.
  IpAddr ip = target.ip.Unmap();
  if (ip.Is4()) {
    out.push_back(1);
    out.append(reinterpret_cast<const char*>(ip.Bytes().data()), 4);
    return true;
  }
  if (ip.Is6()) {
    out.push_back(3);
    out.append(reinterpret_cast<const char*>(ip.Bytes().data()), 16);
    return true;
  }
  return false;
}

namespace {

// The request header, sealed as the AEAD header: authentication ID, sealed
// length, connection nonce, sealed header.
Result<std::string> SealRequest(const ClientOptions& options, const Session& s, Command command,
                                const Target& target) {
  std::string header;
  header.reserve(64 + target.host.size());
  header.push_back(1);  // version
  header.append(reinterpret_cast<const char*>(s.request_iv.data()), 16);
  header.append(reinterpret_cast<const char*>(s.request_key.data()), 16);
  header.push_back(static_cast<char>(s.response_auth));
  std::uint8_t option = 0;
  Security wire = s.security;
  if (s.security == Security::Zero) {
    wire = Security::None;  // no chunks at all: the body is the bare bytes
  } else {
    // The option byte must describe what ChunkCodec will do, or the server would read the body
    // differently.
    option = kOptionChunkStream | kOptionChunkMasking;
    if (s.padding) option |= kOptionGlobalPadding;
  }
  header.push_back(static_cast<char>(option));
  std::uint8_t padding_len = 0;
  RAND_bytes(&padding_len, 1);
  // 0 to 15 bytes of padding; the length shares a byte with the cipher, high half and low half.
  padding_len &= 0x0f;
  header.push_back(static_cast<char>(padding_len << 4 | static_cast<std::uint8_t>(wire)));
  header.push_back(0);  // reserved
  header.push_back(static_cast<char>(command));
  if (!AppendPortThenAddress(target, header)) return Errorf("vmess: invalid destination");
  std::array<std::uint8_t, 16> padding{};
  RAND_bytes(padding.data(), padding_len);
  header.append(reinterpret_cast<const char*>(padding.data()), padding_len);
  // The checksum covers everything so far, padding included, so it must come last. It is appended
  // high byte first.
  std::uint32_t fnv = Fnv1a32(Bytes(header));
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(fnv >> shift));

  std::string cmd_key_input(reinterpret_cast<const char*>(options.id.data()), options.id.size());
  cmd_key_input += "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  // Every key that seals the request derives from this hash of the user id and a fixed text.
  Bytes16 cmd_key = Md5(Bytes(cmd_key_input));

  // Authentication ID: time, random, CRC-32 of both, under AES.
  Bytes16 auth_id{};
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto t = static_cast<std::uint64_t>(now.count());
  // Seconds since the epoch in 8 bytes, high byte first. With 4 random bytes and 4 of checksum
  // that makes one AES block.
  for (int i = 0; i < 8; ++i) auth_id[i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  RAND_bytes(auth_id.data() + 8, 4);
  std::uint32_t crc = Crc32(std::span(auth_id.data(), 12));
  for (int i = 0; i < 4; ++i) auth_id[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  // Encrypted as a single block, so the checksum has to be in place by now.
  auth_id = AesEncryptBlock(Kdf16(cmd_key, {AsBytes("AES Auth ID Encryption")}), auth_id);

  std::array<std::uint8_t, 8> nonce;
  // Sent in the clear between the two sealed parts, since the server needs it to derive the same
  // keys.
  RAND_bytes(nonce.data(), nonce.size());

  // Offsets: ID at 0, sealed length at 16, nonce at 34, sealed header at 42. A 60-byte header
  // makes 118 bytes.
  std::string out(16 + 2 + Aead::kTagSize + 8 + header.size() + Aead::kTagSize, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  std::memcpy(o, auth_id.data(), 16);
  std::array<std::uint8_t, 2> length;
  PutU16(length.data(), static_cast<std::uint16_t>(header.size()));
  {
    // The ID and nonce in the path give each request its own keys, and the differing labels keep
    // the length's key apart from the header's.
    Bytes16 key = Kdf16(cmd_key, {AsBytes("VMess Header AEAD Key_Length"), auth_id, nonce});
    Bytes32 iv = Kdf(cmd_key, {AsBytes("VMess Header AEAD Nonce_Length"), auth_id, nonce});
    Aead aead(Aead::Kind::Aes128Gcm, key, true);
    // The ID is passed as additional data, so the sealed part does not verify beside a different
    // ID.
    if (!aead.Seal(iv.data(), auth_id, length, o + 16)) return Errorf("vmess: sealing the header failed");
  }
  std::memcpy(o + 16 + 2 + Aead::kTagSize, nonce.data(), nonce.size());
  {
    Bytes16 key = Kdf16(cmd_key, {AsBytes("VMess Header AEAD Key"), auth_id, nonce});
    Bytes32 iv = Kdf(cmd_key, {AsBytes("VMess Header AEAD Nonce"), auth_id, nonce});
    Aead aead(Aead::Kind::Aes128Gcm, key, true);
    if (!aead.Seal(iv.data(), auth_id, Bytes(header), o + 16 + 2 + Aead::kTagSize + 8))
      return Errorf("vmess: sealing the header failed");
  }
  return out;
}

}  // namespace

asio::awaitable<Result<net::StreamPtr>> Client(net::StreamPtr inner, const ClientOptions& options, Command command,
                                               const Target& target) {
  Session s;
  s.security = options.security;
  // v2ray pads no datagram it sends back, though it reads padded ones:
  // datagrams go unpadded both ways.
  s.padding = options.global_padding && command == Command::TCP &&
              (options.security == Security::Aes128Gcm || options.security == Security::Chacha20Poly1305);
  s.packets = command == Command::UDP;
  s.request_key = RandomBytes16();
  s.request_iv = RandomBytes16();
  // The response key and IV are the first halves of these hashes. The server can compute them from
  // the request, so they are not sent.
  Bytes32 rk = Sha256(s.request_key);
  Bytes32 ri = Sha256(s.request_iv);
  std::memcpy(s.response_key.data(), rk.data(), 16);
  std::memcpy(s.response_iv.data(), ri.data(), 16);
  RAND_bytes(&s.response_auth, 1);

  auto request = SealRequest(options, s, command, target);
  // Sealing comes before any write, so an invalid destination closes inner with nothing sent.
  if (!request) {
    inner->Close();
    co_return request.error();
  }
  auto [ec, n] = co_await asio::async_write(*inner, asio::buffer(*request), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    inner->Close();
    co_return Errorf("vmess: writing the request: %w", Error::FromCode(ec));
  }
  // The response header has not been read yet; the first read on the new stream opens it, so a
  // server's refusal appears there.
  co_return net::StreamPtr(std::make_shared<VmessConn>(std::move(inner), s));
}

}  // namespace vornik::vmess
