// The AEAD chunk stream, both editions and both ends.
//
// Before 2022: salt, then chunks of [sealed 2-byte length][sealed payload],
// the client's first payload starting with the target address. 2022: the
// request is salt, a sealed fixed header (type, timestamp, length of the
// next) and a sealed variable header (address, padding, first data); the
// response is salt, a sealed fixed header (type, timestamp, request salt,
// length of the first payload) and that payload; chunks as before.
#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/stream_helpers.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowsocks.h"

namespace vornik::shadowsocks {

namespace asio = boost::asio;
using net::error_code;

namespace {

constexpr std::size_t kLengthChunk = 2 + kTagSize;
constexpr std::uint8_t kClientStream = 0, kServerStream = 1;
constexpr std::size_t kMaxPadding = 900;
// User bytes one write takes at most; more waits for the next call.
constexpr std::size_t kMaxWrite = 0xFFFF;
// Salt, fixed header and variable header around the first data.
constexpr std::size_t kHeaderRoom = 32 + (1 + 8 + 32 + 2 + kTagSize) + (kMaxSocksaddrLen + 2 + kMaxPadding);
// Read-ahead beyond the largest chunk, so small chunks come several per read.
constexpr std::size_t kReadAhead = 16384;
// A free tail shorter than this is compacted before the next read.
constexpr std::size_t kMinRead = 8192;

// Walks the caller's buffers, handing out slices.
class Gather {
 public:
  explicit Gather(const net::BufferList& list) : it_(list.begin()), end_(list.end()) {}
  std::size_t Left() const {
    std::size_t n = 0;
    for (auto i = it_; i != end_; ++i) n += i->size();
    return n - off_;
  }
  // Up to limit bytes as at most `max` spans appended to out; returns the bytes.
  std::size_t Take(std::size_t limit, std::span<const std::uint8_t>* out, std::size_t& count, std::size_t max) {
    std::size_t taken = 0;
    while (taken < limit && it_ != end_ && count < max) {
      std::size_t n = std::min(limit - taken, it_->size() - off_);
      out[count++] = {static_cast<const std::uint8_t*>(it_->data()) + off_, n};
      taken += n;
      off_ += n;
      if (off_ == it_->size()) {
        ++it_;
        off_ = 0;
      }
    }
    return taken;
  }

 private:
  const asio::const_buffer* it_;
  const asio::const_buffer* end_;
  std::size_t off_ = 0;
};

// Room for what a direction's pending operation on the inner stream
// allocates with its handler's allocator (the type-erased handler, the
// reactor's operation), so a chunk does not reach the heap.
class HandlerMemory {
 public:
  void* Allocate(std::size_t n) {
    for (auto& slot : slots_) {
      if (!slot.used && n <= sizeof(slot.bytes)) {
        slot.used = true;
        return slot.bytes;
      }
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) {
    for (auto& slot : slots_) {
      if (p == slot.bytes) {
        slot.used = false;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  struct Slot {
    alignas(std::max_align_t) unsigned char bytes[512];
    bool used = false;
  };
  Slot slots_[2];
};

template <class T>
struct HandlerAllocator {
  using value_type = T;
  HandlerMemory* memory;
  explicit HandlerAllocator(HandlerMemory* m) : memory(m) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& o) : memory(o.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { memory->Deallocate(p); }
  template <class U>
  bool operator==(const HandlerAllocator<U>& o) const {
    return memory == o.memory;
  }
};

class AeadStream final : public net::Stream, public std::enable_shared_from_this<AeadStream> {
 public:
  AeadStream(net::StreamPtr inner, MethodPtr method, bool client, Socksaddr target)
      : inner_(std::move(inner)),
        method_(std::move(method)),
        client_(client),
        target_(std::move(target)),
        rbuf_(method_->MaxPayload() + kTagSize + kLengthChunk + kHeaderRoom + kReadAhead),
        wbuf_(kMaxWrite + kHeaderRoom + 8 * (kLengthChunk + kTagSize)) {}

  executor_type get_executor() override { return inner_->get_executor(); }

  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (client_ && !header_sent_) FlushHeader();
    std::size_t delivered = 0, need = 0;
    error_code ec = buffer.size() == 0 ? error_code() : Step(buffer, delivered, need);
    if (delivered != 0) ec = {};  // a failure after them waits for the next read
    if (ec || delivered != 0 || buffer.size() == 0) {
      net::PostCompletion(get_executor(), std::move(handler), ec, delivered);
      return;
    }
    MakeRoom(need);
    read_out_ = buffer;
    read_handler_.emplace(std::move(handler));
    read_slot_ = asio::get_associated_cancellation_slot(*read_handler_);
    ReadInner();
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    net::BufferList list(buffers);
    if (write_error_ || list.Empty()) {
      net::PostCompletion(get_executor(), std::move(handler), write_error_, 0);
      return;
    }
    write_data_ = list;
    write_handler_.emplace(std::move(handler));
    write_slot_ = asio::get_associated_cancellation_slot(*write_handler_);
    // Only the header a read sent ahead can be in flight; the write follows it.
    if (writing_) {
      write_parked_ = true;
      return;
    }
    StartWrite();
  }

  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }

  asio::awaitable<Result<Socksaddr>> ReadRequest();

 private:
  enum class ReadState : std::uint8_t { Salt, ResponseHeader, Length, Payload };

  // The completion of an inner read or write: it carries this direction's
  // memory and the caller's cancellation slot (a write stops listening to
  // it once part of its chunk is out).
  template <bool kRead>
  struct Inner {
    AeadStream* s;
    bool cancellable = true;

    using allocator_type = HandlerAllocator<void>;
    allocator_type get_allocator() const noexcept {
      return allocator_type(kRead ? &s->read_memory_ : &s->write_memory_);
    }
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      if (!cancellable) return {};
      return kRead ? s->read_slot_ : s->write_slot_;
    }
    void operator()(error_code ec, std::size_t n) {
      if constexpr (kRead) {
        s->OnRead(ec, n);
      } else {
        s->OnWrite(ec, n);
      }
    }
  };

  void ReadInner() {
    inner_->AsyncReadSome(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), net::IoHandler(Inner<true>{this}));
  }

  void OnRead(error_code ec, std::size_t n) {
    if (ec) {
      // Ending inside a chunk is not the clean end of the stream.
      if (ec == asio::error::eof && (rend_ != rbeg_ || rstate_ == ReadState::Payload))
        ec = make_error_code(Errc::truncated);
      if (ec != asio::error::operation_aborted && ec != asio::error::timed_out) read_error_ = ec;
      return Complete(read_handler_, read_slot_, ec, 0);
    }
    rend_ += n;
    std::size_t delivered = 0, need = 0;
    ec = Step(read_out_, delivered, need);
    if (delivered != 0) ec = {};
    if (ec || delivered != 0) return Complete(read_handler_, read_slot_, ec, delivered);
    MakeRoom(need);
    ReadInner();
  }

  void StartWrite() {
    writing_ = true;
    write_consumed_ = Seal(write_data_);
    wsent_ = 0;
    WriteInner(true);
  }

  void WriteInner(bool cancellable) {
    write_pending_ = asio::buffer(wbuf_.data() + wsent_, wlen_ - wsent_);
    inner_->AsyncWriteSome({&write_pending_, 1}, net::IoHandler(Inner<false>{this, cancellable}));
  }

  void OnWrite(error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted && wsent_ == 0 && n == 0) {
      // Nothing reached the wire: as if this write never happened.
      Unseal();
      writing_ = false;
      return Complete(write_handler_, write_slot_, ec, 0);
    }
    if (ec) {
      writing_ = false;
      if (!write_error_) write_error_ = ec;
      return Complete(write_handler_, write_slot_, ec, 0);
    }
    wsent_ += n;
    // Part of a chunk is out: the rest must follow, cancelled or not.
    if (wsent_ < wlen_) return WriteInner(false);
    writing_ = false;
    Complete(write_handler_, write_slot_, {}, write_consumed_);
  }

  void Complete(std::optional<net::IoHandler>& pending, asio::cancellation_slot& slot, error_code ec, std::size_t n) {
    net::IoHandler h(std::move(*pending));
    pending.reset();
    if (slot.is_connected()) slot.clear();
    slot = {};
    asio::dispatch(asio::append(std::move(h), ec, n));
  }

  // ---- reading ----

  // Moves unconsumed bytes to the front when need more would not fit, or
  // when the free tail is too short for a read worth a system call.
  void MakeRoom(std::size_t need) {
    if (rbeg_ == rend_) rbeg_ = rend_ = 0;  // all opened: reads start at the front again
    if (rbeg_ + need <= rbuf_.size() && rbuf_.size() - rend_ >= kMinRead) return;
    std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
    rend_ -= rbeg_;
    rbeg_ = 0;
  }

  // Advances over what is buffered: opens every whole chunk that is there
  // and fits into out (so a relay moves several chunks per system call), or
  // says how many bytes (from rbeg_) the next step needs.
  // A failure after some bytes were delivered is also returned; the caller
  // hands out the bytes and keeps the failure for the next read.
  error_code Step(asio::mutable_buffer out, std::size_t& delivered, std::size_t& need) {
    if (read_error_) return read_error_;
    auto* dst = static_cast<std::uint8_t*>(out.data());
    std::size_t room = out.size();
    for (;;) {
      if (plain_len_ != 0) {
        std::size_t n = std::min(room, plain_len_);
        std::memcpy(dst, rbuf_.data() + plain_at_, n);
        plain_at_ += n;
        plain_len_ -= n;
        dst += n;
        room -= n;
        delivered += n;
        if (room == 0) return {};
      }
      std::size_t have = rend_ - rbeg_;
      std::uint8_t* p = rbuf_.data() + rbeg_;
      const std::size_t salt = method_->SaltSize();
      switch (rstate_) {
        case ReadState::Salt: {
          if (have < salt) return need = salt, error_code();
          if (error_code ec = StartOpening({p, salt})) return Fail(ec);
          rbeg_ += salt;
          rstate_ = method_->Is2022() ? ReadState::ResponseHeader : ReadState::Length;
          break;
        }
        case ReadState::ResponseHeader: {
          const std::size_t size = 1 + 8 + salt + 2 + kTagSize;
          if (have < size) return need = size, error_code();
          if (!dec_.Open(dec_nonce_.bytes.data(), {p, size}, p)) return Fail(Errc::bad_message);
          dec_nonce_.Increment();
          if (p[0] != kServerStream) return Fail(Errc::bad_header);
          if (!TimestampOK(BE64(p + 1))) return Fail(Errc::bad_timestamp);
          if (std::memcmp(p + 9, request_salt_.data(), salt) != 0) return Fail(Errc::bad_request_salt);
          payload_len_ = BE16(p + 9 + salt);
          rbeg_ += size;
          rstate_ = ReadState::Payload;
          break;
        }
        case ReadState::Length: {
          if (have < kLengthChunk) return need = kLengthChunk, error_code();
          if (!dec_.Open(dec_nonce_.bytes.data(), {p, kLengthChunk}, p)) return Fail(Errc::bad_message);
          dec_nonce_.Increment();
          payload_len_ = BE16(p);
          if (payload_len_ > method_->MaxPayload()) return Fail(Errc::bad_chunk_length);
          rbeg_ += kLengthChunk;
          rstate_ = ReadState::Payload;
          break;
        }
        case ReadState::Payload: {
          const std::size_t size = payload_len_ + kTagSize;
          if (have < size) return need = size, error_code();
          // Room for the whole chunk: it is opened straight into the caller's
          // buffer. Once something is delivered, a chunk that does not fit
          // waits for the next read rather than be opened here and copied,
          // which would leave every chunk after it copied too.
          bool direct = payload_len_ != 0 && room >= payload_len_;
          if (!direct && delivered != 0) return {};
          if (!dec_.Open(dec_nonce_.bytes.data(), {p, size}, direct ? dst : p)) return Fail(Errc::bad_message);
          dec_nonce_.Increment();
          rbeg_ += size;
          rstate_ = ReadState::Length;
          if (direct) {
            dst += payload_len_;
            room -= payload_len_;
            delivered += payload_len_;
            if (room == 0) return {};
            break;
          }
          plain_at_ = static_cast<std::size_t>(p - rbuf_.data());
          plain_len_ = payload_len_;
          break;
        }
      }
    }
  }

  error_code Fail(error_code ec) { return read_error_ = ec; }
  error_code Fail(Errc e) { return Fail(make_error_code(e)); }

  // Keys the reading side from the peer's salt.
  error_code StartOpening(std::span<const std::uint8_t> salt) {
    std::array<std::uint8_t, kMaxKeySize> subkey;
    std::span<std::uint8_t> key(subkey.data(), method_->KeySize());
    if (method_->Is2022()) {
      if (!CheckSaltOnce(salt)) return make_error_code(Errc::salt_replayed);
      SessionSubkey2022(method_->Key(), salt, key);
    } else {
      SessionSubkey(method_->Key(), salt, key);
    }
    if (!dec_.Init(method_->aead(), key, false)) return make_error_code(Errc::bad_message);
    return {};
  }

  asio::awaitable<error_code> Fill(std::size_t n) {
    MakeRoom(n);
    while (rend_ - rbeg_ < n) {
      auto [ec, got] = co_await inner_->async_read_some(
          asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof && rend_ != rbeg_) co_return make_error_code(Errc::truncated);
      if (ec) co_return ec;
      rend_ += got;
    }
    co_return error_code();
  }

  // ---- writing ----

  // Seals a header (first time) and up to kMaxWrite bytes of data into wbuf_;
  // returns the data bytes taken.
  std::size_t Seal(const net::BufferList& data) {
    saved_nonce_ = enc_nonce_;
    saved_header_ = header_sent_;
    Gather in(data);
    std::size_t budget = std::min(kMaxWrite, in.Left());
    std::size_t taken = 0;
    std::uint8_t* w = wbuf_.data();
    wlen_ = 0;
    if (!header_sent_) {
      header_sent_ = true;
      taken = SealHeader(in, budget, w);
      budget -= taken;
    }
    while (budget != 0) {
      std::span<const std::uint8_t> pieces[net::BufferList::kMax];
      std::size_t count = 0;
      std::size_t n = in.Take(std::min(budget, method_->MaxPayload()), pieces, count, std::size(pieces));
      SealChunk(w, std::span(pieces, count), n, true);
      taken += n;
      budget -= n;
    }
    return taken;
  }

  void Unseal() {
    enc_nonce_ = saved_nonce_;
    header_sent_ = saved_header_;
  }

  // Seals one chunk of n bytes at wbuf_[wlen_]: its length first unless this
  // payload's length was announced already.
  void SealChunk(std::uint8_t* w, std::span<const std::span<const std::uint8_t>> pieces, std::size_t n,
                 bool with_length) {
    if (with_length) {
      std::uint8_t len[2];
      PutBE16(len, static_cast<std::uint16_t>(n));
      enc_.Seal(enc_nonce_.bytes.data(), std::span<const std::uint8_t>(len, 2), w + wlen_);
      enc_nonce_.Increment();
      wlen_ += kLengthChunk;
    }
    enc_.Seal(enc_nonce_.bytes.data(), pieces, w + wlen_);
    enc_nonce_.Increment();
    wlen_ += n + kTagSize;
  }

  std::size_t SealHeader(Gather& in, std::size_t budget, std::uint8_t* w) {
    const std::size_t salt = method_->SaltSize();
    std::array<std::uint8_t, 32> my_salt;
    RandomBytes({my_salt.data(), salt});
    std::array<std::uint8_t, kMaxKeySize> subkey;
    std::span<std::uint8_t> key(subkey.data(), method_->KeySize());
    if (method_->Is2022()) {
      SessionSubkey2022(method_->Key(), {my_salt.data(), salt}, key);
    } else {
      SessionSubkey(method_->Key(), {my_salt.data(), salt}, key);
    }
    enc_.Init(method_->aead(), key, true);
    enc_nonce_ = {};
    std::memcpy(w, my_salt.data(), salt);
    wlen_ = salt;
    if (client_) std::memcpy(request_salt_.data(), my_salt.data(), salt);

    std::span<const std::uint8_t> pieces[net::BufferList::kMax + 2];
    std::size_t count = 0;
    if (!method_->Is2022()) {
      if (!client_) return 0;
      // The address leads the first chunk.
      std::uint8_t addr[kMaxSocksaddrLen];
      std::size_t addr_len = PutSocksaddr(target_, addr);
      pieces[count++] = {addr, addr_len};
      std::size_t n = in.Take(std::min(budget, method_->MaxPayload() - addr_len), pieces, count, std::size(pieces));
      SealChunk(w, std::span(pieces, count), addr_len + n, true);
      return n;
    }

    std::uint8_t fixed[1 + 8 + 32 + 2];
    std::size_t fixed_len = 0;
    if (client_) {
      // Fixed header: type, timestamp, length of the variable header.
      std::uint8_t var[kMaxSocksaddrLen + 2];
      std::size_t addr_len = PutSocksaddr(target_, var);
      std::size_t padding = 0;
      if (budget == 0) {
        // Without data the header must still hide its size.
        std::uint8_t r[2];
        RandomBytes(r);
        padding = 1 + BE16(r) % kMaxPadding;
      }
      PutBE16(var + addr_len, static_cast<std::uint16_t>(padding));
      static const std::uint8_t kZeros[kMaxPadding] = {};
      pieces[count++] = {var, addr_len + 2};
      if (padding != 0) pieces[count++] = {kZeros, padding};
      std::size_t room = 0xFFFF - addr_len - 2 - padding;
      std::size_t n = in.Take(std::min(budget, room), pieces, count, std::size(pieces));
      std::size_t var_len = addr_len + 2 + padding + n;
      fixed[0] = kClientStream;
      PutBE64(fixed + 1, UnixSeconds());
      PutBE16(fixed + 9, static_cast<std::uint16_t>(var_len));
      fixed_len = 11;
      enc_.Seal(enc_nonce_.bytes.data(), std::span<const std::uint8_t>(fixed, fixed_len), w + wlen_);
      enc_nonce_.Increment();
      wlen_ += fixed_len + kTagSize;
      SealChunk(w, std::span(pieces, count), var_len, false);
      return n;
    }
    // Server: type, timestamp, the request's salt, length of the first payload.
    std::size_t n = in.Take(std::min(budget, method_->MaxPayload()), pieces, count, std::size(pieces));
    fixed[0] = kServerStream;
    PutBE64(fixed + 1, UnixSeconds());
    std::memcpy(fixed + 9, request_salt_.data(), salt);
    PutBE16(fixed + 9 + salt, static_cast<std::uint16_t>(n));
    fixed_len = 9 + salt + 2;
    enc_.Seal(enc_nonce_.bytes.data(), std::span<const std::uint8_t>(fixed, fixed_len), w + wlen_);
    enc_nonce_.Increment();
    wlen_ += fixed_len + kTagSize;
    SealChunk(w, std::span(pieces, count), n, false);
    return n;
  }

  // A read before any write sends the request header alone.
  void FlushHeader() {
    if (writing_) return;
    writing_ = true;
    net::BufferList none;
    Seal(none);
    asio::async_write(*inner_, asio::buffer(wbuf_.data(), wlen_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec && !self->write_error_) self->write_error_ = ec;
      if (!self->write_parked_) return;
      self->write_parked_ = false;
      if (self->write_error_) return self->Complete(self->write_handler_, self->write_slot_, self->write_error_, 0);
      self->StartWrite();
    });
  }

  net::StreamPtr inner_;
  MethodPtr method_;
  bool client_;
  Socksaddr target_;
  std::array<std::uint8_t, 32> request_salt_{};

  // Reading: rbuf_[rbeg_, rend_) is read but not yet opened; opened payload
  // waits at rbuf_[plain_at_, +plain_len_).
  std::vector<std::uint8_t> rbuf_;
  std::size_t rbeg_ = 0, rend_ = 0;
  std::size_t plain_at_ = 0, plain_len_ = 0;
  std::size_t payload_len_ = 0;
  ReadState rstate_ = ReadState::Salt;
  AeadCipher dec_;
  CounterNonce dec_nonce_;
  error_code read_error_;
  asio::mutable_buffer read_out_;
  std::optional<net::IoHandler> read_handler_;
  asio::cancellation_slot read_slot_;
  HandlerMemory read_memory_;

  // Writing: wbuf_[wsent_, wlen_) is sealed and not yet sent.
  std::vector<std::uint8_t> wbuf_;
  std::size_t wlen_ = 0, wsent_ = 0;
  AeadCipher enc_;
  CounterNonce enc_nonce_, saved_nonce_;
  bool header_sent_ = false, saved_header_ = false;
  bool writing_ = false, write_parked_ = false;
  net::BufferList write_data_;
  std::size_t write_consumed_ = 0;
  asio::const_buffer write_pending_;
  std::optional<net::IoHandler> write_handler_;
  asio::cancellation_slot write_slot_;
  HandlerMemory write_memory_;
  error_code write_error_;
};

asio::awaitable<Result<Socksaddr>> AeadStream::ReadRequest() {
  const std::size_t salt = method_->SaltSize();
  if (error_code ec = co_await Fill(salt)) co_return StreamError(ec);
  std::memcpy(request_salt_.data(), rbuf_.data() + rbeg_, salt);
  if (error_code ec = StartOpening({rbuf_.data() + rbeg_, salt})) co_return StreamError(ec);
  rbeg_ += salt;

  std::size_t first_len = 0;
  if (method_->Is2022()) {
    constexpr std::size_t kFixed = 1 + 8 + 2 + kTagSize;
    if (error_code ec = co_await Fill(kFixed)) co_return StreamError(ec);
    std::uint8_t* p = rbuf_.data() + rbeg_;
    if (!dec_.Open(dec_nonce_.bytes.data(), {p, kFixed}, p)) co_return StreamError(make_error_code(Errc::bad_message));
    dec_nonce_.Increment();
    if (p[0] != kClientStream) co_return StreamError(make_error_code(Errc::bad_header));
    if (!TimestampOK(BE64(p + 1))) co_return StreamError(make_error_code(Errc::bad_timestamp));
    first_len = BE16(p + 9);
    rbeg_ += kFixed;
  } else {
    if (error_code ec = co_await Fill(kLengthChunk)) co_return StreamError(ec);
    std::uint8_t* p = rbuf_.data() + rbeg_;
    if (!dec_.Open(dec_nonce_.bytes.data(), {p, kLengthChunk}, p))
      co_return StreamError(make_error_code(Errc::bad_message));
    dec_nonce_.Increment();
    first_len = BE16(p);
    if (first_len > method_->MaxPayload()) co_return StreamError(make_error_code(Errc::bad_chunk_length));
    rbeg_ += kLengthChunk;
  }
  if (error_code ec = co_await Fill(first_len + kTagSize)) co_return StreamError(ec);
  std::uint8_t* p = rbuf_.data() + rbeg_;
  if (!dec_.Open(dec_nonce_.bytes.data(), {p, first_len + kTagSize}, p))
    co_return StreamError(make_error_code(Errc::bad_message));
  dec_nonce_.Increment();
  rbeg_ += first_len + kTagSize;
  rstate_ = ReadState::Length;

  auto addr = ParseSocksaddr({p, first_len});
  if (!addr) co_return StreamError(make_error_code(Errc::bad_header));
  std::size_t at = addr->second;
  if (method_->Is2022()) {
    if (first_len < at + 2) co_return StreamError(make_error_code(Errc::bad_header));
    std::size_t padding = BE16(p + at);
    at += 2 + padding;
    if (at > first_len) co_return StreamError(make_error_code(Errc::bad_header));
  }
  plain_at_ = static_cast<std::size_t>(p - rbuf_.data()) + at;
  plain_len_ = first_len - at;
  co_return std::move(addr->first);
}

}  // namespace

net::StreamPtr NewClientStream(net::StreamPtr inner, MethodPtr method, Socksaddr target) {
  return std::make_shared<AeadStream>(std::move(inner), std::move(method), true, std::move(target));
}

asio::awaitable<Result<std::pair<net::StreamPtr, Socksaddr>>> AcceptServerStream(net::StreamPtr inner,
                                                                                  MethodPtr method) {
  auto stream = std::make_shared<AeadStream>(std::move(inner), std::move(method), false, Socksaddr{});
  auto target = co_await stream->ReadRequest();
  if (!target) co_return target.error();
  co_return std::pair{net::StreamPtr(stream), std::move(target).value()};
}

}  // namespace vornik::shadowsocks
