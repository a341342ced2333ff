/*
 * Runs an SSH client session over any stream by driving libssh2 in non-blocking mode, and offers
 * its forwarded TCP channels as streams of their own. The library never sees a socket: its
 * callbacks take input from one buffer and append output to another, while a read loop fills the
 * first and a flush step sends the second. Library calls that may have to wait go through one
 * retry loop, which sleeps until bytes arrive, another call makes progress, the deadline passes or
 * the caller cancels. Library state is touched on a single strand, so calls interleave only where
 * they wait. The handshake has to succeed before channels are opened, and each channel keeps its
 * session alive.
 */
#include "transport/ssh/ssh.h"

#include <libssh2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <tuple>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/stream_helpers.h"
#include "common/runtime.h"

namespace vornik::ssh {

namespace asio = boost::asio;
using net::error_code;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Outcomes of a wait, next to libssh2's own (negative) codes.
constexpr int kAborted = -1000;
constexpr int kTimedOut = -1001;
// Bytes from the server that wait for the library; beyond this the session
// stops reading (channel windows keep it small in practice).
constexpr std::size_t kMaxBacklog = 4 << 20;
constexpr std::size_t kMaxChannelWrite = 32768;
// One budget for the whole of Handshake, key exchange and both kinds of authentication together;
// OpenOnStrand uses the same figure for each channel.
constexpr auto kHandshakeBudget = std::chrono::seconds(20);
constexpr auto kCloseBudget = std::chrono::seconds(10);

// libssh2's global setup must not run twice at once, and several sessions may start on different
// threads.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// Returns an empty string for text that does not decode, which NamesKey relies on to pass over
// words that are not base64.
std::string Base64Decode(std::string_view in) {
  std::string out(3 * (in.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // A word such as "ssh-ed25519" has 11 characters, not a multiple of 4, and is turned down here.
  if (n < 0 || in.size() % 4 != 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" yields 3 bytes, and dropping one for the
  // "=" leaves "AB".
  for (std::size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// Whether entry names this key blob: the base64 alone, as in
// authorized_keys ("ssh-ed25519 AAAA... comment") or as in known_hosts
// ("host ssh-ed25519 AAAA...").
bool NamesKey(std::string_view entry, std::string_view blob) {
  for (std::size_t at = 0;;) {
    at = entry.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return false;
    // The last word has no blank after it; find_first_of then gives npos, which min turns into the
    // end of the entry.
    std::size_t end = std::min(entry.find_first_of(" \t", at), entry.size());
    if (Base64Decode(entry.substr(at, end - at)) == blob) return true;
    at = end;
  }
}

// One library call's wait for progress; touched on the session's strand only.
struct Op {
  explicit Op(const Strand& s) : timer(s) {}
  asio::steady_timer timer;
  bool cancelled = false;
};

// The caller's cancellation, delivered on the strand.
void Arm(asio::cancellation_slot slot, const Strand& strand, const std::shared_ptr<Op>& op) {
  // The handler may be cancelled from another thread, so the slot only dispatches to the strand,
  // where Op may be touched. Holding op by shared_ptr keeps it valid if the cancellation arrives
  // after the operation has ended.
  if (!slot.is_connected()) return;
  slot.assign([op, strand](asio::cancellation_type) {
    asio::dispatch(strand, [op] {
      op->cancelled = true;
      op->timer.cancel();
    });
  });
}

// Takes failures only. Read and Write deal with 0 themselves, since it would fall into the default
// here and come out as a protocol error.
error_code StreamCode(int rc) {
  switch (rc) {
    case kAborted: return asio::error::operation_aborted;
    case kTimedOut: return asio::error::timed_out;
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_SEND: return asio::error::connection_reset;
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT: return asio::error::broken_pipe;
    default: return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  }
}

// Relaxed order is enough, because the deadline stands alone and publishes no other data.
net::Deadline Load(const std::atomic<net::Clock::rep>& d) {
  return net::Deadline(net::Clock::duration(d.load(std::memory_order_relaxed)));
}

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  // The object must be owned by a shared_ptr, since Handshake and Flush call shared_from_this.
  explicit SessionImpl(net::StreamPtr inner)
      : strand_(asio::make_strand(inner->get_executor())), inner_(std::move(inner)), reader_wait_(strand_),
        rbuf_(32768) {}
  ~SessionImpl() override {
    // s_ is null if Handshake never got as far as creating it. The members still exist while this
    // body runs, so callbacks made by the library during the free can use them. Channels that were
    // not freed earlier go here too.
    if (s_) libssh2_session_free(s_);
  }

  const Strand& strand() const { return strand_; }
  LIBSSH2_SESSION* raw() const { return s_; }

  // config is taken by value so that its strings stay in the coroutine frame: the library calls
  // below point into them and are repeated with the same arguments after each wait.
  asio::awaitable<Error> Handshake(Config config) {
    auto op = std::make_shared<Op>(strand_);
    BridgeCancellation(co_await asio::this_coro::cancellation_state, op);
    net::Deadline deadline = net::Clock::now() + kHandshakeBudget;
    InitLibrary();
    // The last argument becomes the session's abstract pointer, from which the static callbacks
    // find their way back to this object.
    s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!s_) co_return Errorf("ssh: session init failed");
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&SendCallback));
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&RecvCallback));
    libssh2_session_set_blocking(s_, 0);
    // The preference counts only for a key exchange that has not begun, so it is set before the
    // handshake. The names are joined with commas, in the order of the config.
    if (!config.host_key_algorithms.empty()) {
      std::string prefs;
      for (const auto& a : config.host_key_algorithms) prefs += (prefs.empty() ? "" : ",") + a;
      if (libssh2_session_method_pref(s_, LIBSSH2_METHOD_HOSTKEY, prefs.c_str()) != 0)
        co_return Errorf("ssh: host-key-algorithms %s: %s", prefs, LastError());
    }
    // Must be running before the first Call that waits, since only this loop brings in the
    // server's bytes. It holds a reference to the session until the inner stream ends.
    asio::co_spawn(strand_, ReadLoop(shared_from_this()), asio::detached);

    // libssh2 is handed no socket: its bytes go through the callbacks. It
    // wants a descriptor all the same, and asks the kernel about it: one that
    // cannot be open (fcntl fails, and nothing is changed).
    constexpr libssh2_socket_t kNoSocket = INT_MAX - 1;
    int rc = co_await Call([&] { return libssh2_session_handshake(s_, kNoSocket); }, *op, deadline);
    if (rc != 0) co_return Failure("ssh: handshake", rc);

    // When keys are configured they are compared before any credential is sent, so a server with
    // another key never gets to see the password.
    if (!config.host_keys.empty()) {
      std::size_t len = 0;
      int type = 0;
      const char* key = libssh2_session_hostkey(s_, &len, &type);
      std::string_view offered(key ? key : "", key ? len : 0);
      // Has to come before the comparison: a word that does not decode gives an empty string,
      // which would equal an empty blob.
      if (offered.empty()) co_return Errorf("ssh: the server offered no host key");
      bool known = std::any_of(config.host_keys.begin(), config.host_keys.end(),
                               [&](const std::string& entry) { return NamesKey(entry, offered); });
      if (!known) co_return Errorf("ssh: the server's host key is not one of host-key");
    }

    const std::string& user = config.username;
    // Starting from a failure lets the password be tried when there is no private key, and makes a
    // config with neither end in an error.
    rc = LIBSSH2_ERROR_AUTHENTICATION_FAILED;
    if (!config.private_key.empty()) {
      const char* passphrase = config.passphrase.empty() ? nullptr : config.passphrase.c_str();
      rc = co_await Call(
          [&] {
            return libssh2_userauth_publickey_frommemory(s_, user.data(), user.size(), nullptr, 0,
                                                         config.private_key.data(), config.private_key.size(),
                                                         passphrase);
          },
          *op, deadline);
    }
    // The password is a second try after a key that was not accepted, within what is left of the
    // same deadline.
    if (rc != 0 && !config.password.empty()) {
      rc = co_await Call(
          [&] {
            return libssh2_userauth_password_ex(s_, user.data(), static_cast<unsigned>(user.size()),
                                                config.password.data(), static_cast<unsigned>(config.password.size()),
                                                nullptr);
          },
          *op, deadline);
    }
    if (rc != 0) co_return Failure("ssh: authentication", rc);
    co_return Error();
  }

  asio::awaitable<Result<net::StreamPtr>> Open(std::string host, std::uint16_t port) override;

  bool Alive() const override { return alive_.load(); }

  // Ends the transport only. The libssh2 session is freed in the destructor, because calls that
  // are still waiting may use it again; they are woken by ReadLoop when its read fails.
  void Close() override {
    alive_ = false;
    inner_->Close();
  }

  // Runs f, a library call, until it stops asking to be retried: after each
  // try what it wrote goes out, and it waits for bytes from the server (or
  // for another call to have taken some, which may be what it waits for).
  template <class F>
  asio::awaitable<int> Call(F f, Op& op, net::Deadline deadline) {
    for (;;) {
      if (op.cancelled) co_return kAborted;
      // f runs before the deadline is looked at, so data that is already buffered is returned even
      // when the deadline has passed.
      int rc = f();
      // Needed even after EAGAIN: the try may have queued a request whose answer it now waits for.
      Flush();
      // The library may have taken in a packet meant for another channel, whose reader would
      // otherwise sleep on. This call's own timer is not in waiters_ at this point, so only the
      // others are woken.
      if (consumed_) {
        consumed_ = false;
        WakeAll();
      }
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      if (!alive_) co_return LIBSSH2_ERROR_SOCKET_DISCONNECT;
      if (net::Clock::now() >= deadline) co_return kTimedOut;
      // One timer serves both purposes: running out means the deadline has come, and being
      // cancelled means it is time to try again.
      op.timer.expires_at(deadline);
      waiters_.push_back(&op.timer);
      // The empty slot keeps the wait from installing its own handler in the coroutine's slot,
      // which would replace the one set by BridgeCancellation.
      auto [ec] = co_await op.timer.async_wait(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      // The Op belongs to the caller and may be gone after the return, so its timer must not stay
      // in the list.
      std::erase(waiters_, &op.timer);
      if (!ec && !op.cancelled) co_return kTimedOut;
    }
  }

  void WakeAll() {
    // cancel() only queues the completions and resumes no coroutine from within, so waiters_ does
    // not change during the loop.
    for (auto* t : waiters_) t->cancel();
  }

  // Called on the strand of a coroutine whose cancellation should reach op.
  void BridgeCancellation(asio::cancellation_state state, const std::shared_ptr<Op>& op) {
    if (auto slot = state.slot(); slot.is_connected()) {
      slot.assign([op](asio::cancellation_type) {
        op->cancelled = true;
        op->timer.cancel();
      });
    }
  }

  std::string LastError() const {
    char* message = nullptr;
    int len = 0;
    libssh2_session_last_error(s_, &message, &len, 0);
    return message ? std::string(message, static_cast<std::size_t>(len)) : std::string("unknown error");
  }

  // The two codes of our own come first, since the library knows nothing of them and its last
  // message would be about something else. For a connection that died while reading, the stream's
  // error says more than the library's.
  Error Failure(std::string_view what, int rc) {
    if (rc == kAborted) return Errorf("%s: %w", what, Error::FromCode(error_code(asio::error::operation_aborted)));
    if (rc == kTimedOut) return Errorf("%s: %w", what, Error::FromCode(error_code(asio::error::timed_out)));
    if (!alive_ && read_error_) return Errorf("%s: %w", what, Error::FromCode(read_error_));
    return Errorf("%s: %s", what, LastError());
  }

 private:
  static ssize_t SendCallback(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract) {
    return static_cast<SessionImpl*>(*abstract)->OnSend(buffer, length);
  }
  static ssize_t RecvCallback(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
    return static_cast<SessionImpl*>(*abstract)->OnRecv(buffer, length);
  }

  // Takes the whole length at once and never asks for a retry, so a library call does not wait for
  // output to drain. The bytes leave with the next Flush.
  ssize_t OnSend(const void* buffer, std::size_t length) {
    if (write_broken_) return -EPIPE;
    auto p = static_cast<const std::uint8_t*>(buffer);
    out_.insert(out_.end(), p, p + length);
    return static_cast<ssize_t>(length);
  }

  ssize_t OnRecv(void* buffer, std::size_t length) {
    std::size_t have = in_.size() - in_pos_;
    // Buffered bytes are handed out before the end is reported, so what the server sent just
    // before closing still gets through. After that, 0 stands for an orderly end and a negative
    // errno for a failure.
    if (have == 0) {
      if (!read_ended_) return -EAGAIN;
      return read_error_ && read_error_ != asio::error::eof ? -ECONNRESET : 0;
    }
    std::size_t n = std::min(have, length);
    std::memcpy(buffer, in_.data() + in_pos_, n);
    in_pos_ += n;
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    }
    consumed_ = true;
    // Reading resumes below half the limit, 2 MiB, rather than right under it, so the loop does
    // not stop and start for each small read.
    if (in_.size() - in_pos_ < kMaxBacklog / 2) reader_wait_.cancel();
    return static_cast<ssize_t>(n);
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<SessionImpl> self) {
    for (;;) {
      // The limit is checked before a read, so the backlog can pass 4 MiB by up to one read of
      // 32768 bytes.
      while (self->in_.size() - self->in_pos_ >= kMaxBacklog) {
        self->reader_wait_.expires_at(net::Deadline::max());
        co_await self->reader_wait_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [ec, n] = co_await self->inner_->async_read_some(asio::buffer(self->rbuf_), asio::as_tuple(asio::use_awaitable));
      // Done before looking at ec, because a read may deliver its last bytes together with the
      // error.
      if (n != 0) self->in_.insert(self->in_.end(), self->rbuf_.begin(), self->rbuf_.begin() + static_cast<long>(n));
      if (ec) {
        self->read_ended_ = true;
        self->read_error_ = ec;
        self->alive_ = false;
        self->WakeAll();
        self->inner_->Close();
        co_return;
      }
      self->WakeAll();
    }
  }

  void Flush() {
    // Only one write may be under way on the stream, so output produced meanwhile gathers in out_
    // and is sent by the Flush in the completion handler.
    if (writing_ || out_.empty() || write_broken_) return;
    // flight_ is empty here, so out_ starts afresh. The buffer in flight must stay untouched until
    // the write completes, which is why OnSend appends to the other one.
    std::swap(out_, flight_);
    writing_ = true;
    asio::async_write(*inner_, asio::buffer(flight_),
                      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->flight_.clear();
                        if (ec) {
                          self->write_broken_ = true;
                          self->alive_ = false;
                          self->inner_->Close();
                          // Calls waiting for an answer would otherwise sleep until their
                          // deadline; woken, they find alive_ false and end.
                          self->WakeAll();
                          return;
                        }
                        self->Flush();
                      }));
  }

  // Must stay declared before inner_: the constructor takes the executor from the same pointer
  // that the initializer of inner_ then moves from.
  Strand strand_;
  net::StreamPtr inner_;
  LIBSSH2_SESSION* s_ = nullptr;
  std::atomic<bool> alive_{true};
  // Everything below is touched on the strand only.
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  bool consumed_ = false;
  bool read_ended_ = false;
  error_code read_error_;
  asio::steady_timer reader_wait_;
  std::vector<std::uint8_t> rbuf_;
  std::vector<std::uint8_t> out_, flight_;
  bool writing_ = false;
  bool write_broken_ = false;
  std::vector<asio::steady_timer*> waiters_;

 public:
  bool opening_ = false;  // libssh2 keeps one channel open in progress per session
};

// What a channel stream's operations share; they may outlive the stream.
struct ChannelCore {
  std::shared_ptr<SessionImpl> session;
  LIBSSH2_CHANNEL* channel = nullptr;  // on the strand only
  // Atomic because Close may set it from any thread, ahead of the cleanup on the strand.
  std::atomic<bool> closed{false};
  bool eof_sent = false;
  std::atomic<net::Clock::rep> read_deadline{net::kNoDeadline.time_since_epoch().count()};
  std::atomic<net::Clock::rep> write_deadline{net::kNoDeadline.time_since_epoch().count()};

  static asio::awaitable<std::tuple<error_code, std::size_t>> Read(std::shared_ptr<ChannelCore> self,
                                                                   asio::mutable_buffer into, std::shared_ptr<Op> op) {
    // The result travels as an int, so a single read is kept within its range.
    std::size_t size = std::min<std::size_t>(into.size(), INT_MAX);
    int rc = co_await self->session->Call(
        [&] {
          // Tested on each try and not just once, since the channel may be closed and freed while
          // the call waits.
          if (self->closed) return kAborted;
          return static_cast<int>(libssh2_channel_read(self->channel, static_cast<char*>(into.data()), size));
        },
        *op, Load(self->read_deadline));
    if (rc > 0) co_return std::tuple{error_code(), static_cast<std::size_t>(rc)};
    if (rc == 0) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
    co_return std::tuple{StreamCode(rc), std::size_t{0}};
  }

  static asio::awaitable<std::tuple<error_code, std::size_t>> Write(std::shared_ptr<ChannelCore> self,
                                                                    asio::const_buffer data, std::shared_ptr<Op> op) {
    // Writes may be short: of a 100000-byte buffer at most 32768 bytes go out, and the caller
    // continues with the rest. The size is fixed outside the lambda so that a retry repeats the
    // same request.
    std::size_t size = std::min(data.size(), kMaxChannelWrite);
    int rc = co_await self->session->Call(
        [&] {
          if (self->closed) return kAborted;
          if (self->eof_sent) return static_cast<int>(LIBSSH2_ERROR_CHANNEL_EOF_SENT);
          return static_cast<int>(libssh2_channel_write(self->channel, static_cast<const char*>(data.data()), size));
        },
        *op, Load(self->write_deadline));
    if (rc > 0) co_return std::tuple{error_code(), static_cast<std::size_t>(rc)};
    co_return std::tuple{rc == 0 ? error_code(asio::error::broken_pipe) : StreamCode(rc), std::size_t{0}};
  }

  static asio::awaitable<void> SendEof(std::shared_ptr<ChannelCore> self) {
    // A plain local is enough here, as no cancellation slot refers to it; the deadline bounds the
    // wait.
    Op op(self->session->strand());
    if (self->closed || self->eof_sent) co_return;
    // Set before the call, so writes that start while the EOF is still waiting are refused and a
    // second SendEof does nothing.
    self->eof_sent = true;
    co_await self->session->Call([&] { return self->closed ? 0 : libssh2_channel_send_eof(self->channel); }, op,
                                 net::Clock::now() + kCloseBudget);
  }

  static asio::awaitable<void> Shutdown(std::shared_ptr<ChannelCore> self) {
    Op op(self->session->strand());
    self->session->WakeAll();  // pending operations see closed and end
    if (!self->channel) co_return;
    auto deadline = net::Clock::now() + kCloseBudget;
    co_await self->session->Call([&] { return libssh2_channel_close(self->channel); }, op, deadline);
    // Tried whatever the close returned, with the time that is left of the same ten seconds.
    int rc = co_await self->session->Call([&] { return libssh2_channel_free(self->channel); }, op, deadline);
    // A channel not freed in time goes with the session.
    if (rc == 0) self->channel = nullptr;
  }
};

// co_spawn's completion, without its cancellation forwarding (Arm does that).
auto Completion(net::IoHandler handler) {
  return [h = std::move(handler)](std::exception_ptr e, std::tuple<error_code, std::size_t> r) mutable {
    auto [ec, n] = r;
    if (e) ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    asio::dispatch(asio::append(std::move(h), ec, n));
  };
}

class ChannelStream final : public net::Stream {
 public:
  explicit ChannelStream(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  // The cleanup outlives the stream, since the spawned Shutdown holds the core, and through it the
  // session.
  ~ChannelStream() override { Close(); }

  executor_type get_executor() override { return core_->session->strand(); }

  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (core_->closed) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    // An empty read must not reach the library, where a result of 0 is taken for end of stream.
    if (buffer.size() == 0) return net::PostCompletion(get_executor(), std::move(handler), {}, 0);
    auto op = std::make_shared<Op>(core_->session->strand());
    // The slot is looked up before the handler is moved into Completion on the next line.
    Arm(asio::get_associated_cancellation_slot(handler), core_->session->strand(), op);
    asio::co_spawn(core_->session->strand(), ChannelCore::Read(core_, buffer, op), Completion(std::move(handler)));
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    if (core_->closed) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    // One call sends from a single buffer, the first that is not empty. With nothing to send it
    // succeeds with 0 here, because Write would turn a result of 0 into broken_pipe.
    auto first = std::find_if(buffers.begin(), buffers.end(), [](const auto& b) { return b.size() != 0; });
    if (first == buffers.end()) return net::PostCompletion(get_executor(), std::move(handler), {}, 0);
    auto op = std::make_shared<Op>(core_->session->strand());
    Arm(asio::get_associated_cancellation_slot(handler), core_->session->strand(), op);
    asio::co_spawn(core_->session->strand(), ChannelCore::Write(core_, *first, op), Completion(std::move(handler)));
  }

  void ShutdownWrite() override {
    asio::co_spawn(core_->session->strand(), ChannelCore::SendEof(core_), asio::detached);
  }
  void Close() override {
    // exchange lets only the first caller start Shutdown, so an explicit Close followed by the
    // destructor frees the channel once.
    if (core_->closed.exchange(true)) return;
    asio::co_spawn(core_->session->strand(), ChannelCore::Shutdown(core_), asio::detached);
  }
  SocketAddr LocalAddr() const override { return SocketAddr{}; }
  SocketAddr RemoteAddr() const override { return SocketAddr{}; }
  // Read loads the deadline once, as it starts its Call, so a new value applies to reads that
  // start later.
  void SetReadDeadline(net::Deadline d) override { core_->read_deadline = d.time_since_epoch().count(); }
  void SetWriteDeadline(net::Deadline d) override { core_->write_deadline = d.time_since_epoch().count(); }

 private:
  std::shared_ptr<ChannelCore> core_;
};

asio::awaitable<Result<net::StreamPtr>> OpenOnStrand(std::shared_ptr<SessionImpl> self, std::string host,
                                                     std::uint16_t port) {
  auto op = std::make_shared<Op>(self->strand());
  self->BridgeCancellation(co_await asio::this_coro::cancellation_state, op);
  LIBSSH2_CHANNEL* channel = nullptr;
  bool mine = false;
  auto deadline = net::Clock::now() + kHandshakeBudget;
  int rc = co_await self->Call(
      [&] {
        if (!mine) {
          // Another open is in progress. EAGAIN makes Call wait, and the WakeAll after that open
          // ends gives this one its next try.
          if (self->opening_) return LIBSSH2_ERROR_EAGAIN;
          self->opening_ = mine = true;
        }
        channel = libssh2_channel_direct_tcpip_ex(self->raw(), host.c_str(), port, "127.0.0.1", 0);
        return channel ? 0 : libssh2_session_last_errno(self->raw());
      },
      *op, deadline);
  // Only the holder clears the flag. An open that was cancelled or timed out while still queued
  // never reached the library, so it leaves both flag and session alone.
  if (mine) {
    self->opening_ = false;
    // An open broken off half-way would be finished by the next one, for
    // its own destination: the session goes instead.
    if (rc == kAborted || rc == kTimedOut) self->Close();
    self->WakeAll();
  }
  // channel is checked as well, in case the library returns none and yet reports error number 0.
  if (rc != 0 || !channel) co_return self->Failure("ssh: open channel to " + host + ":" + std::to_string(port), rc);
  auto core = std::make_shared<ChannelCore>();
  core->session = self;
  core->channel = channel;
  co_return net::StreamPtr(std::make_shared<ChannelStream>(std::move(core)));
}

asio::awaitable<Result<net::StreamPtr>> SessionImpl::Open(std::string host, std::uint16_t port) {
  // alive_ is atomic and can be read before moving to the strand, which spares a dead session the
  // trip.
  if (!alive_) co_return Errorf("ssh: the session has ended");
  co_return co_await RunOn(strand_, OpenOnStrand(shared_from_this(), std::move(host), port));
}

}  // namespace

asio::awaitable<Result<SessionPtr>> Connect(net::StreamPtr inner, Config config) {
  auto session = std::make_shared<SessionImpl>(std::move(inner));
  Error err = co_await RunOn(session->strand(), session->Handshake(std::move(config)));
  if (err) {
    // Closing the stream ends ReadLoop if it was started, which lets go of its reference so that
    // the failed session can be destroyed.
    session->Close();
    co_return err;
  }
  co_return SessionPtr(std::move(session));
}

}  // namespace vornik::ssh
