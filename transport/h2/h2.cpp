/*
 * Runs HTTP/2 client sessions over an arbitrary byte stream, with nghttp2 doing the framing and
 * each request exposed as a stream of its own. Start creates a SessionImpl, whose Pump feeds
 * received bytes to nghttp2; the callbacks pass headers, data and stream ends to the ExchangeImpl
 * found by stream id. Writes go the other way: an exchange parks its buffers, wakes its stream,
 * and nghttp2 pulls the bytes through ReadBody while WriteLoop drains the output. Session and
 * exchanges share one strand, which guards the nghttp2 state and most fields. Once a session has
 * failed, its exchanges no longer call into nghttp2.
 */
#include "transport/h2/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/protocol_error.h"
#include "common/net/stream_helpers.h"

namespace vornik::h2 {

namespace asio = boost::asio;
using net::error_code;

namespace {

class H2Category final : public net::ProtocolErrorCategory {
 public:
  const char* name() const noexcept override { return "h2"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::bad_status: return "h2: the server answered with an error status";
      case Errc::stream_reset: return "h2: the server reset the stream";
      case Errc::session_ended: return "h2: the server ended the connection";
      case Errc::protocol_error: return "h2: protocol error";
    }
    return "h2: unknown error";
  }
};

using Strand = asio::strand<asio::any_io_executor>;
constexpr std::size_t kReadChunk = 16 * 1024;
// A threshold, not a cap: it is tested before each block is added, so a batch can overshoot by one
// block.
constexpr std::size_t kWriteBatch = 32 * 1024;

class SessionImpl;

// Everything here runs on the session's strand; the Stream calls hop onto it.
class ExchangeImpl final : public Exchange, public std::enable_shared_from_this<ExchangeImpl> {
 public:
  // Both timers are built on the strand, so their handlers run there and may touch the pending
  // operations directly.
  ExchangeImpl(std::shared_ptr<SessionImpl> session, Strand strand)
      : session_(std::move(session)), strand_(std::move(strand)), read_timer_(strand_), write_timer_(strand_) {}
  ~ExchangeImpl() override;

  executor_type get_executor() override { return strand_; }
  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    // dispatch runs inline when the caller is already on the strand. The caller's buffer must stay
    // valid until the handler is called.
    asio::dispatch(strand_, [self = shared_from_this(), buffer, h = std::move(handler)]() mutable {
      self->StartRead(buffer, std::move(h));
    });
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    // The span is turned into a BufferList before the hop, as the caller's array may be gone by
    // the time the lambda runs.
    asio::dispatch(strand_, [self = shared_from_this(), list = net::BufferList(buffers), h = std::move(handler)]() mutable {
      self->StartWrite(list, std::move(h));
    });
  }
  void ShutdownWrite() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->EndRequest(); });
  }
  void Close() override;
  SocketAddr LocalAddr() const override;
  SocketAddr RemoteAddr() const override;
  void SetReadDeadline(net::Deadline d) override;
  void SetWriteDeadline(net::Deadline d) override;

  int Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::vector<Header> ResponseHeaders() const override {
    std::lock_guard lock(mu_);
    return headers_;
  }
  std::vector<Header> Trailers() const override {
    std::lock_guard lock(mu_);
    return trailers_;
  }

  // ---- called by the session, on the strand ----
  void Attach(std::int32_t id) { id_ = id; }
  std::int32_t Id() const { return id_; }
  void OnHeader(std::string_view name, std::string_view value) {
    std::lock_guard lock(mu_);
    // A header block that arrives after the final response headers is the trailers.
    if (final_headers_) {
      trailers_.push_back({std::string(name), std::string(value)});
      return;
    }
    if (name == ":status") {
      int status = 0;
      // Text that is not a number leaves status at 0, which OnHeadersDone then treats as a bad
      // status.
      std::from_chars(value.data(), value.data() + value.size(), status);
      status_ = status;
      return;
    }
    headers_.push_back({std::string(name), std::string(value)});
  }
  void OnHeadersDone(bool end_stream) {
    {
      std::lock_guard lock(mu_);
      // A 103 followed by a 200 passes here twice: the first block is wiped, and the second sets
      // final_headers_.
      if (!final_headers_ && status_ >= 100 && status_ < 200) {  // informational: the real answer follows
        status_ = 0;
        headers_.clear();
      } else {
        final_headers_ = true;
      }
      // Also runs for trailers, harmlessly, since status_ still holds the final answer's value. An
      // error recorded earlier is kept.
      if (final_headers_ && (status_ < 200 || status_ > 299) && !error_) error_ = Errc::bad_status;
    }
    if (end_stream) remote_ended_ = true;
    // Lets a waiting read fail at once on a bad status, without waiting for a body.
    TryRead();
  }
  void OnData(const std::uint8_t* data, std::size_t n) {
    received_.append(reinterpret_cast<const char*>(data), n);
    TryRead();
  }
  void OnRemoteEnd() {
    remote_ended_ = true;
    TryRead();
  }
  // nghttp2 reports the received frame before it closes the stream, so OnClosed already finds this
  // flag set.
  void OnReset() { reset_by_server_ = true; }
  void OnClosed(std::uint32_t code) {
    id_closed_ = true;
    // Not reset by the server: closed by our own RST_STREAM or GOAWAY over
    // something the server sent.
    if (code != NGHTTP2_NO_ERROR && !remote_ended_ && !error_)
      error_ = reset_by_server_ ? Errc::stream_reset : Errc::protocol_error;
    // Covers a close with no error code but no END_STREAM either: a body cut short must not read
    // as a normal eof.
    if (!remote_ended_ && !error_) error_ = Errc::session_ended;
    TryRead();
    // The response may have ended properly while a write was still waiting; that write gets
    // broken_pipe.
    FailWrite(error_ ? error_ : error_code(asio::error::broken_pipe));
  }
  void Fail(error_code ec) {
    // A response that has ended and been read to the last byte keeps its eof. Otherwise the error
    // is stored, and TryRead reports it after the bytes still buffered.
    if (!error_ && !(remote_ended_ && received_.size() == read_offset_)) error_ = ec;
    id_closed_ = true;
    TryRead();
    FailWrite(ec);
  }
  // The data provider: copies what the writer waits with.
  ssize_t Provide(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    // Completes the write after the first copy, even a short one: with 40000 bytes waiting and a
    // length of 16384, the writer is told 16384 and must write the rest again. The handler is
    // posted, so it cannot start another write from inside nghttp2's callback.
    if (pending_write_) {
      std::size_t n = 0;
      while (n < length && !pending_write_->buffers.Empty()) {
        const auto& b = *pending_write_->buffers.begin();
        std::size_t take = std::min(length - n, b.size());
        std::memcpy(buf + n, b.data(), take);
        pending_write_->buffers.Consume(take);
        n += take;
      }
      CompleteWrite({}, n);
      return static_cast<ssize_t>(n);
    }
    // Tested after the pending write, so the last bytes go out before the stream is ended.
    if (write_shut_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // nghttp2 leaves the stream alone after this until nghttp2_session_resume_data, which
    // StartWrite and EndRequest call.
    return NGHTTP2_ERR_DEFERRED;
  }

 private:
  struct PendingRead {
    asio::mutable_buffer buffer;
    net::IoHandler handler;
    asio::cancellation_slot slot;
  };
  struct PendingWrite {
    net::BufferList buffers;
    net::IoHandler handler;
    asio::cancellation_slot slot;
  };

  void StartRead(asio::mutable_buffer buffer, net::IoHandler handler);
  void StartWrite(net::BufferList buffers, net::IoHandler handler);
  void EndRequest();
  void TryRead();
  // A deadline is this request's own: the window, not the connection, may be
  // what holds a write.
  void ArmRead() {
    // Invalidates any earlier wait, even when no new one is armed, so clearing the deadline
    // disarms the timer.
    ++read_gen_;
    if (!pending_read_ || read_deadline_ == net::kNoDeadline) return;
    if (read_deadline_ <= net::Clock::now()) return CompleteRead(asio::error::timed_out, 0);
    // Moving the expiry cancels a wait in progress, but a handler already queued as successful
    // still runs; the generation check stops that one.
    read_timer_.expires_at(read_deadline_);
    // Holds a weak pointer so that a distant deadline does not keep a dropped exchange alive.
    read_timer_.async_wait([weak = weak_from_this(), gen = read_gen_](error_code ec) {
      auto self = weak.lock();
      if (!ec && self && gen == self->read_gen_ && self->pending_read_) self->CompleteRead(asio::error::timed_out, 0);
    });
  }
  // Works as ArmRead does. A write that times out has had none of its bytes taken, because Provide
  // completes a write as soon as it copies from it.
  void ArmWrite() {
    ++write_gen_;
    if (!pending_write_ || write_deadline_ == net::kNoDeadline) return;
    if (write_deadline_ <= net::Clock::now()) return CompleteWrite(asio::error::timed_out, 0);
    write_timer_.expires_at(write_deadline_);
    write_timer_.async_wait([weak = weak_from_this(), gen = write_gen_](error_code ec) {
      auto self = weak.lock();
      if (!ec && self && gen == self->write_gen_ && self->pending_write_) self->CompleteWrite(asio::error::timed_out, 0);
    });
  }
  // Needs a pending read; callers check first. The operation is moved out and the slot emptied
  // before the handler is posted, so the handler can start the next read and a late timer or
  // cancellation finds nothing of this one.
  void CompleteRead(error_code ec, std::size_t n) {
    ++read_gen_;
    auto p = std::move(*pending_read_);
    pending_read_.reset();
    if (p.slot.is_connected()) p.slot.clear();
    net::PostCompletion(strand_, std::move(p.handler), ec, n);
  }
  // The write counterpart of CompleteRead, with the same precondition.
  void CompleteWrite(error_code ec, std::size_t n) {
    ++write_gen_;
    auto p = std::move(*pending_write_);
    pending_write_.reset();
    if (p.slot.is_connected()) p.slot.clear();
    net::PostCompletion(strand_, std::move(p.handler), ec, n);
  }
  void FailWrite(error_code ec) {
    if (pending_write_) CompleteWrite(ec, 0);
  }

  // Keeps the session alive as long as the exchange. The session holds its exchanges weakly, so
  // there is no cycle.
  std::shared_ptr<SessionImpl> session_;
  Strand strand_;
  // Stays -1 until Attach; the destructor takes a negative id to mean that no stream was opened.
  std::int32_t id_ = -1;
  // Set once the stream is closed or has failed. After that no reset is sent for it, and reads
  // return window to the connection alone.
  bool id_closed_ = false;
  // Atomic because Close sets it on the caller's thread, before hopping to the strand.
  std::atomic<bool> closed_{false};
  bool write_shut_ = false;
  bool remote_ended_ = false;
  bool reset_by_server_ = false;
  error_code error_;
  // Body bytes as they arrived; those before read_offset_ have already been handed out.
  std::string received_;
  std::size_t read_offset_ = 0;
  std::optional<PendingRead> pending_read_;
  std::optional<PendingWrite> pending_write_;
  asio::steady_timer read_timer_, write_timer_;
  net::Deadline read_deadline_ = net::kNoDeadline, write_deadline_ = net::kNoDeadline;
  std::uint64_t read_gen_ = 0, write_gen_ = 0;  // a timer that fires for an older operation does nothing

  mutable std::mutex mu_;  // what the accessors read from other threads
  int status_ = 0;
  bool final_headers_ = false;
  std::vector<Header> headers_;
  std::vector<Header> trailers_;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  // The strand wraps the inner stream's executor, so the session runs on the same context as its
  // transport.
  SessionImpl(net::StreamPtr inner, const SessionOptions& options)
      : inner_(std::move(inner)), strand_(asio::make_strand(inner_->get_executor())), options_(options) {}
  ~SessionImpl() override {
    if (session_) nghttp2_session_del(session_);
  }

  // Runs before anything else can reach the session.
  void Begin() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &SessionImpl::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &SessionImpl::OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &SessionImpl::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &SessionImpl::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &SessionImpl::OnFrameSent);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The reader's pace opens the window, so a slow reader holds at most one window.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // nghttp2 copies the callbacks and options, so both are freed below. The raw this comes back
    // as the user pointer of each callback.
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    // The window setting here applies to each stream. Push is off because nothing here handles
    // pushed streams.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.window},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // SETTINGS cannot change the connection's own window, so stream 0 is set separately; left at
    // the protocol's default of 65535 it would hold back all streams together.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(options_.window));
    Flush();
    // Pump owns a reference to the session, so dropping the last outside pointer does not end it;
    // Close or a failure does.
    asio::co_spawn(strand_, Pump(shared_from_this()), asio::detached);
  }

  asio::awaitable<Result<ExchangePtr>> Open(Request request) override {
    auto self = shared_from_this();
    // DoOpen runs on the strand because it touches nghttp2 and the exchange map, while the caller
    // resumes on its own executor.
    co_return co_await asio::co_spawn(strand_, DoOpen(self, std::move(request)), asio::use_awaitable);
  }

  void Close() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->Fail(asio::error::operation_aborted); });
  }

  // ---- for the exchanges, on the strand ----
  nghttp2_session* Raw() { return session_; }
  bool Failed() const { return static_cast<bool>(failed_); }
  error_code FailedWith() const { return failed_; }
  bool SingleRequest() const { return options_.single_request; }
  net::Stream& Inner() { return *inner_; }
  void Forget(std::int32_t id) { exchanges_.erase(id); }

  void Flush() {
    // One loop at a time. A loop already running keeps asking nghttp2 for output until there is
    // none, so frames queued meanwhile need no second loop.
    if (writing_ || failed_) return;
    writing_ = true;
    asio::co_spawn(strand_, WriteLoop(shared_from_this()), asio::detached);
  }

  void Fail(error_code ec) {
    if (failed_) return;
    // Set first, so a nested Fail returns at once and the exchanges see a failed session while
    // they are told. The first error is the one kept.
    failed_ = ec;
    // The loop walks a local map, so nothing it triggers can alter the container under it.
    auto exchanges = std::move(exchanges_);
    exchanges_.clear();
    for (auto& [id, weak] : exchanges)
      if (auto e = weak.lock()) e->Fail(ec);
    // Ends the read Pump is waiting in; Pump then sees failed_ and returns, releasing its
    // reference.
    inner_->Close();
  }

 private:
  static asio::awaitable<Result<ExchangePtr>> DoOpen(std::shared_ptr<SessionImpl> self, Request request) {
    if (self->failed_) co_return Error::FromCode(self->failed_, "h2: " + self->failed_.message());
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& name, const std::string& value) {
      // The entries point into the strings, which must live until nghttp2_submit_request has
      // copied them. That is why the pseudo-header names below are locals and the headers are
      // lowercased in place.
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    const std::string method = ":method", scheme = ":scheme", authority = ":authority", path = ":path";
    // HTTP/2 requires pseudo-headers to come before regular ones.
    add(method, request.method);
    add(scheme, request.scheme);
    add(authority, request.authority);
    add(path, request.path);
    for (auto& h : request.headers) {
      // HTTP/2 field names must be lowercase; an uppercase letter makes the request malformed.
      std::transform(h.name.begin(), h.name.end(), h.name.begin(), [](unsigned char c) { return std::tolower(c); });
      add(h.name, h.value);
    }
    // Created before the submit. If that fails, the id is still -1 and the destructor sends no
    // reset.
    auto exchange = std::make_shared<ExchangeImpl>(self, self->strand_);
    nghttp2_data_provider provider{};
    provider.read_callback = &SessionImpl::ReadBody;
    // Without a provider the HEADERS frame itself ends the request. With one, nghttp2 asks
    // ReadBody for the body.
    std::int32_t id = nghttp2_submit_request(self->session_, nullptr, nva.data(), nva.size(),
                                             request.body ? &provider : nullptr, nullptr);
    if (id < 0) co_return Errorf("h2: cannot open a stream: %s", nghttp2_strerror(id));
    exchange->Attach(id);
    // No answer can arrive before this entry exists: the request is merely queued until Flush, and
    // callbacks need this same strand.
    self->exchanges_[id] = exchange;
    self->Flush();
    co_return ExchangePtr(std::move(exchange));
  }

  static asio::awaitable<void> Pump(std::shared_ptr<SessionImpl> self) {
    std::vector<std::uint8_t> buf(kReadChunk);
    for (;;) {
      auto [ec, n] = co_await self->inner_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Checked before ec, since Fail closes the inner stream and the resulting read error is not
      // news.
      if (self->failed_) co_return;
      if (ec) {
        self->Fail(ec == asio::error::eof ? error_code(Errc::session_ended) : ec);
        co_return;
      }
      // Calls the callbacks below before it returns, so the exchanges have their headers and data
      // by the next line.
      ssize_t rv = nghttp2_session_mem_recv(self->session_, buf.data(), n);
      if (rv < 0) {
        self->Fail(Errc::protocol_error);
        co_return;
      }
      // Parsing can queue replies of nghttp2's own, such as SETTINGS and PING acknowledgements.
      self->Flush();
      // nghttp2 wants neither direction once the connection is finished, for example after a
      // GOAWAY with no streams left.
      if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
        self->Fail(self->peer_broke_protocol_ ? Errc::protocol_error : Errc::session_ended);
        co_return;
      }
    }
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<SessionImpl> self) {
    for (;;) {
      self->out_.clear();
      while (self->out_.size() < kWriteBatch && !self->failed_) {
        const std::uint8_t* data = nullptr;
        // The returned block is valid just until the next call, so it is copied; this also joins
        // small frames into one write.
        ssize_t n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) {
          self->writing_ = false;
          self->Fail(Errc::protocol_error);
          co_return;
        }
        if (n == 0) break;
        self->out_.insert(self->out_.end(), data, data + n);
      }
      // Reached with nothing left to send, so a GOAWAY queued earlier has been written out before
      // the session is failed below.
      if (self->out_.empty() || self->failed_) {
        self->writing_ = false;
        // Our GOAWAY is out, or theirs was: nothing more will come.
        if (!self->failed_ && (self->goaway_sent_ || (!nghttp2_session_want_read(self->session_) &&
                                                      !nghttp2_session_want_write(self->session_))))
          self->Fail(self->peer_broke_protocol_ ? Errc::protocol_error : Errc::session_ended);
        co_return;
      }
      // out_ must not change during this wait. writing_ stays true throughout, which keeps Flush
      // from starting a loop that would clear it.
      auto [ec, n] = co_await asio::async_write(*self->inner_, asio::buffer(self->out_), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->writing_ = false;
        self->Fail(ec);
        co_return;
      }
    }
  }

  // Null both for an unknown id and for an exchange its user has dropped, so callbacks treat the
  // two alike.
  std::shared_ptr<ExchangeImpl> Find(std::int32_t id) {
    auto it = exchanges_.find(id);
    return it == exchanges_.end() ? nullptr : it->second.lock();
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    // Headers of other frame types, such as PUSH_PROMISE, do not belong to a response.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (auto e = self->Find(frame->hd.stream_id))
      e->OnHeader({reinterpret_cast<const char*>(name), namelen}, {reinterpret_cast<const char*>(value), valuelen});
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    // The same bit means ACK on SETTINGS and PING, so it is used just for the HEADERS and DATA
    // cases.
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (auto e = self->Find(frame->hd.stream_id)) e->OnHeadersDone(end);
        break;
      case NGHTTP2_DATA:
        // The payload has already gone through OnData; the finished frame matters only for its end
        // flag.
        if (end)
          if (auto e = self->Find(frame->hd.stream_id)) e->OnRemoteEnd();
        break;
      case NGHTTP2_RST_STREAM:
        if (auto e = self->Find(frame->hd.stream_id)) e->OnReset();
        break;
      case NGHTTP2_GOAWAY:
        // Streams above the last one the server took will never be served.
        for (auto& [id, weak] : self->exchanges_)
          if (id > frame->goaway.last_stream_id)
            if (auto e = weak.lock()) e->Fail(Errc::session_ended);
        break;
      default: break;
    }
    return 0;
  }
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    // The window is not returned here for a live exchange: TryRead does that as the reader takes
    // the bytes, so a slow reader slows the server.
    if (auto e = self->Find(id)) {
      e->OnData(data, len);
    } else {
      // Nobody reads it: give the window back.
      nghttp2_session_consume(self->session_, id, len);
    }
    return 0;
  }
  // A GOAWAY or RST_STREAM of ours with an error code: the server broke the
  // protocol, on the connection or on a stream.
  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // WriteLoop ends the session on this flag, but not before its output is empty, so the GOAWAY
      // itself still goes out.
      self->goaway_sent_ = true;
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) self->peer_broke_protocol_ = true;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code != NGHTTP2_CANCEL) {
      if (auto e = self->Find(frame->hd.stream_id)) e->Fail(Errc::protocol_error);
    }
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    // The exchange keeps its buffered bytes after the entry is erased, so its reader can still
    // drain them.
    if (auto e = self->Find(id)) e->OnClosed(code);
    self->exchanges_.erase(id);
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    auto e = self->Find(id);
    // Makes nghttp2 reset this stream alone, leaving the session running.
    if (!e) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return e->Provide(buf, length, flags);
  }

  net::StreamPtr inner_;
  Strand strand_;
  SessionOptions options_;
  nghttp2_session* session_ = nullptr;
  // Weak, so that dropping an exchange runs its destructor, which cancels the stream.
  std::map<std::int32_t, std::weak_ptr<ExchangeImpl>> exchanges_;
  std::vector<std::uint8_t> out_;
  bool writing_ = false;
  bool peer_broke_protocol_ = false;
  bool goaway_sent_ = false;
  // Empty while the session is usable; set once, by Fail.
  error_code failed_;
};

ExchangeImpl::~ExchangeImpl() {
  // Dropped without Close: the server must not keep sending.
  if (closed_ || id_ < 0) return;
  // Captures the session and id rather than this, because the object is gone if the lambda runs
  // later.
  asio::dispatch(strand_, [session = session_, id = id_] {
    if (session->Failed()) return;
    session->Forget(id);
    // A connection that serves one request has no further use, so it is closed instead of
    // resetting the stream.
    if (session->SingleRequest()) return session->Fail(asio::error::operation_aborted);
    nghttp2_submit_rst_stream(session->Raw(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    session->Flush();
  });
}

void ExchangeImpl::Close() {
  // The exchange lets just the first call through, whichever thread it comes from.
  if (closed_.exchange(true)) return;
  asio::dispatch(strand_, [self = shared_from_this()] {
    // Waiting operations are completed before the session is touched, so they report
    // operation_aborted as a result of this close.
    if (self->pending_read_) self->CompleteRead(asio::error::operation_aborted, 0);
    self->FailWrite(asio::error::operation_aborted);
    auto& session = *self->session_;
    if (session.Failed()) return;
    if (session.SingleRequest()) return session.Fail(asio::error::operation_aborted);
    if (!self->id_closed_) {
      nghttp2_submit_rst_stream(session.Raw(), NGHTTP2_FLAG_NONE, self->id_, NGHTTP2_CANCEL);
      session.Forget(self->id_);
      session.Flush();
    }
  });
}

SocketAddr ExchangeImpl::LocalAddr() const { return session_->Inner().LocalAddr(); }
SocketAddr ExchangeImpl::RemoteAddr() const { return session_->Inner().RemoteAddr(); }
void ExchangeImpl::SetReadDeadline(net::Deadline d) {
  asio::dispatch(strand_, [self = shared_from_this(), d] {
    // The deadline stays in force for later reads until it is replaced; ArmRead applies it to the
    // one waiting now, if any.
    self->read_deadline_ = d;
    self->ArmRead();
  });
}
void ExchangeImpl::SetWriteDeadline(net::Deadline d) {
  asio::dispatch(strand_, [self = shared_from_this(), d] {
    self->write_deadline_ = d;
    self->ArmWrite();
  });
}

void ExchangeImpl::StartRead(asio::mutable_buffer buffer, net::IoHandler handler) {
  if (closed_) return net::PostCompletion(strand_, std::move(handler), asio::error::operation_aborted, 0);
  // There is one slot for a waiting read, so a second is refused rather than queued.
  if (pending_read_) return net::PostCompletion(strand_, std::move(handler), asio::error::in_progress, 0);
  auto slot = asio::get_associated_cancellation_slot(handler);
  pending_read_.emplace(PendingRead{buffer, std::move(handler), slot});
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), strand = strand_](asio::cancellation_type) {
      asio::dispatch(strand, [weak] {
        if (auto self = weak.lock(); self && self->pending_read_) self->CompleteRead(asio::error::operation_aborted, 0);
      });
    });
  }
  // Tried before the deadline is armed, so bytes already buffered are delivered even when the
  // deadline has passed.
  TryRead();
  if (pending_read_) ArmRead();
}

void ExchangeImpl::TryRead() {
  if (!pending_read_) return;
  std::size_t buffered = received_.size() - read_offset_;
  // Comes before the buffered bytes: the body of an error response is never handed out as stream
  // data.
  if (error_ == Errc::bad_status) return CompleteRead(error_, 0);
  if (buffered != 0) {
    std::size_t n = std::min(buffered, pending_read_->buffer.size());
    std::memcpy(pending_read_->buffer.data(), received_.data() + read_offset_, n);
    read_offset_ += n;
    // Bytes handed out stay at the front until the buffer is drained, which spares a shift on each
    // read. With 40000 buffered, a read of 16384 leaves the offset at 16384 and 23616 to go.
    if (read_offset_ == received_.size()) {
      // A burst the size of the window is not kept for the connection's life.
      if (received_.capacity() > 256 * 1024) {
        std::string().swap(received_);
      } else {
        received_.clear();
      }
      read_offset_ = 0;
    }
    if (!session_->Failed()) {
      // A closed stream's bytes still hold the connection's window.
      if (id_closed_) {
        nghttp2_session_consume_connection(session_->Raw(), n);
      } else {
        // Reports the bytes as consumed on the stream and the connection, letting nghttp2 queue
        // WINDOW_UPDATE frames; the Flush below sends them.
        nghttp2_session_consume(session_->Raw(), id_, n);
      }
      session_->Flush();
    }
    return CompleteRead({}, n);
  }
  if (pending_read_->buffer.size() == 0 && !error_) return CompleteRead({}, 0);
  // Reached with nothing buffered, so errors and eof follow the data that came before them. With
  // neither, the read stays pending until the next event calls TryRead.
  if (error_) return CompleteRead(error_, 0);
  if (remote_ended_) return CompleteRead(asio::error::eof, 0);
}

void ExchangeImpl::StartWrite(net::BufferList buffers, net::IoHandler handler) {
  if (closed_) return net::PostCompletion(strand_, std::move(handler), asio::error::operation_aborted, 0);
  if (write_shut_) return net::PostCompletion(strand_, std::move(handler), asio::error::broken_pipe, 0);
  if (error_ || id_closed_ || session_->Failed()) {
    // The exchange's own error is the most specific, then the session's; broken_pipe is left for a
    // stream that closed normally.
    error_code ec = error_ ? error_ : session_->Failed() ? session_->FailedWith() : error_code(asio::error::broken_pipe);
    return net::PostCompletion(strand_, std::move(handler), ec, 0);
  }
  if (buffers.Empty()) return net::PostCompletion(strand_, std::move(handler), {}, 0);
  if (pending_write_) return net::PostCompletion(strand_, std::move(handler), asio::error::in_progress, 0);
  auto slot = asio::get_associated_cancellation_slot(handler);
  pending_write_.emplace(PendingWrite{buffers, std::move(handler), slot});
  if (slot.is_connected()) {
    // Nothing has been copied while it is still pending.
    slot.assign([weak = weak_from_this(), strand = strand_](asio::cancellation_type) {
      asio::dispatch(strand, [weak] {
        if (auto self = weak.lock(); self && self->pending_write_) self->CompleteWrite(asio::error::operation_aborted, 0);
      });
    });
  }
  // May complete the write at once if the deadline has passed. Waking the stream is then harmless,
  // as Provide finds nothing and defers again.
  ArmWrite();
  nghttp2_session_resume_data(session_->Raw(), id_);
  session_->Flush();
}

void ExchangeImpl::EndRequest() {
  if (write_shut_) return;
  // Refuses later writes but leaves a pending one alone: Provide sends that first, then signals
  // the end.
  write_shut_ = true;
  if (id_closed_ || session_->Failed()) return;
  nghttp2_session_resume_data(session_->Raw(), id_);
  session_->Flush();
}

}  // namespace

const boost::system::error_category& Category() {
  static const H2Category category;
  return category;
}

SessionPtr Start(net::StreamPtr inner, const SessionOptions& options) {
  auto session = std::make_shared<SessionImpl>(std::move(inner), options);
  // Separate from the constructor because Begin uses shared_from_this, which works only once a
  // shared_ptr owns the object.
  session->Begin();
  return session;
}

}  // namespace vornik::h2
