#include "common/net/socket_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/version.hpp>

#include "common/net/stream_helpers.h"

namespace vornik::net {
namespace socket_detail {

enum Dir { kRead = 0, kWrite = 1 };

// Deadlines cancel only their own direction's operation, so each direction
// owns a cancellation signal that its operations are bound to.
struct Direction {
  asio::cancellation_signal signal;
  // Made on the first deadline: most streams never get one.
  std::unique_ptr<asio::steady_timer> timer;
  Deadline deadline = kNoDeadline;
  std::uint64_t generation = 0;  // bumped by every deadline change
  std::uint64_t op = 0;          // sequence of the pending operation
  bool pending = false;
  bool expired = false;

  bool PastDeadline() const { return expired || (deadline != kNoDeadline && Clock::now() >= deadline); }
};

bool IsIp(int family) { return family == asio::ip::tcp::v4().family() || family == asio::ip::tcp::v6().family(); }

SocketAddr ToSocketAddr(const asio::ip::tcp::endpoint& ip) {
  auto a = ip.address();
  if (a.is_v4()) return SocketAddr{IpAddr::V4(a.to_v4().to_bytes()), ip.port()};
  return SocketAddr{IpAddr::V6(a.to_v6().to_bytes()), ip.port()};
}

SocketAddr ToSocketAddr(const asio::generic::stream_protocol::endpoint& ep) {
  asio::ip::tcp::endpoint ip;
  if (!IsIp(ep.protocol().family()) || ep.size() > ip.capacity()) return SocketAddr{};
  std::memcpy(ip.data(), ep.data(), ep.size());
  ip.resize(ep.size());
  auto a = ip.address();
  if (a.is_v4()) return SocketAddr{IpAddr::V4(a.to_v4().to_bytes()), ip.port()};
  return SocketAddr{IpAddr::V6(a.to_v6().to_bytes()), ip.port()};
}

}  // namespace socket_detail

namespace socket_detail {

// asio takes every descriptor it adopts for one that may be shared and
// removes it from epoll by hand when closing it: one more system call per
// connection. A stream's socket is its own, so closing it is enough. The
// flag is private to Asio and checked against Boost 1.81 only; another
// version keeps the extra call.
class OwnedTcpSocket : public asio::ip::tcp::socket {
 public:
  explicit OwnedTcpSocket(asio::ip::tcp::socket s) : asio::ip::tcp::socket(std::move(s)) {
#if BOOST_VERSION == 108100
    impl_.get_implementation().state_ &= ~asio::detail::socket_ops::possible_dup;
#endif
  }
  OwnedTcpSocket(OwnedTcpSocket&&) = default;
};

}  // namespace socket_detail

struct SocketStream::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Socket s) : socket(std::move(s)) {}
  explicit Impl(asio::ip::tcp::socket s)
      : socket(std::in_place_type<socket_detail::OwnedTcpSocket>, std::move(s)) {}

  // TCP sockets stay what they were made as: handing a descriptor to another
  // socket object costs its reactor registration twice over.
  template <class F>
  decltype(auto) With(F&& f) {
    return std::visit(std::forward<F>(f), socket);
  }
  asio::any_io_executor Executor() {
    return With([](auto& s) { return asio::any_io_executor(s.get_executor()); });
  }
  int Fd() {
    return With([](auto& s) { return s.native_handle(); });
  }

  std::mutex mu;
  std::variant<Socket, socket_detail::OwnedTcpSocket> socket;
  socket_detail::Direction dirs[2];
  bool closed = false;
  // The peer's end of stream was read. Asio (1.81) takes a read that came
  // back short, eof included, as having drained the socket and waits for the
  // next readiness edge before reading again; after eof none comes, so a
  // second read would wait until the connection breaks. Answered here.
  bool read_eof = false;
  SocketAddr local, remote;

  // Called with mu held.
  void Rearm(int d) {
    auto& dir = dirs[d];
    ++dir.generation;
    dir.expired = false;
    if (dir.deadline == kNoDeadline) {
      if (dir.timer) dir.timer->cancel();
      return;
    }
    if (dir.deadline <= Clock::now()) {
      if (dir.timer) dir.timer->cancel();
      Expire(d);
      return;
    }
    if (!dir.timer) dir.timer = std::make_unique<asio::steady_timer>(Executor());
    dir.timer->expires_at(dir.deadline);
    dir.timer->async_wait([weak = weak_from_this(), d, gen = dir.generation](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu);
      if (self->dirs[d].generation == gen && !self->closed) self->Expire(d);
    });
  }

  void Expire(int d) {
    auto& dir = dirs[d];
    dir.expired = true;
    if (dir.pending) dir.signal.emit(asio::cancellation_type::total);
  }
};

namespace socket_detail {

// Wraps the caller's handler: binds the operation to the direction's signal
// and turns a deadline's cancellation into timed_out.
template <class Handler>
struct Op {
  std::shared_ptr<SocketStream::Impl> impl;
  int d;
  Handler handler;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return impl->dirs[d].signal.slot(); }

  template <class... Rest>
  void operator()(error_code ec, Rest... rest) {
    {
      std::lock_guard lock(impl->mu);
      auto& dir = impl->dirs[d];
      dir.pending = false;
      if (ec == asio::error::eof) impl->read_eof = true;
      if (ec == asio::error::operation_aborted && !impl->closed && dir.expired) ec = asio::error::timed_out;
      // The socket's cancellation hook for this operation would otherwise stay
      // allocated for as long as the connection sits idle.
      dir.signal.slot().clear();
    }
    impl.reset();
    std::move(handler)(ec, rest...);
  }
};

// An operation on a stream continues whatever started it: one that completes
// at once is queued on the thread that started it, instead of waking another
// thread to run the rest of the same chain.
template <class Handler>
bool asio_handler_is_continuation(Op<Handler>*) {
  return true;
}

// The caller's own cancellation (an awaitable race, a cancelled parent)
// reaches the socket through the direction's signal.
struct Forward {
  std::weak_ptr<SocketStream::Impl> impl;
  int d;
  std::uint64_t op;

  void operator()(asio::cancellation_type type) {
    auto self = impl.lock();
    if (!self) return;
    std::lock_guard lock(self->mu);
    auto& dir = self->dirs[d];
    if (dir.pending && dir.op == op) dir.signal.emit(type);
  }
};

template <class Handler>
void Fail(const asio::any_io_executor& ex, Handler handler, error_code ec) {
  if constexpr (std::is_same_v<Handler, IoHandler>) {
    PostCompletion(ex, std::move(handler), ec, 0);
  } else {
    asio::post(ex, asio::append(std::move(handler), ec));
  }
}

// Starts one operation on direction d; initiate(op) issues the socket call.
template <class Handler, class Initiate>
void Start(const std::shared_ptr<SocketStream::Impl>& impl, int d, Handler handler, Initiate&& initiate) {
  std::lock_guard lock(impl->mu);
  auto& dir = impl->dirs[d];
  if (impl->closed) return Fail(impl->Executor(), std::move(handler), asio::error::operation_aborted);
  if (dir.PastDeadline()) return Fail(impl->Executor(), std::move(handler), asio::error::timed_out);
  dir.pending = true;
  ++dir.op;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<Forward>(Forward{impl, d, dir.op});
  initiate(Op<Handler>{impl, d, std::move(handler)});
}

}  // namespace socket_detail
}  // namespace vornik::net

// The wrapper runs where the caller's handler wants to run.
template <class Handler, class Candidate>
struct boost::asio::associated_executor<vornik::net::socket_detail::Op<Handler>, Candidate> {
  using type = associated_executor_t<Handler, Candidate>;
  static type get(const vornik::net::socket_detail::Op<Handler>& op, const Candidate& c = Candidate()) noexcept {
    return boost::asio::get_associated_executor(op.handler, c);
  }
};

namespace vornik::net {

using namespace socket_detail;

namespace {

SocketStream::Socket FromLocal(asio::local::stream_protocol::socket s) {
  auto ex = s.get_executor();
  if (!s.is_open()) return SocketStream::Socket(ex);
  error_code ec;
  auto fd = s.release(ec);
  if (ec) return SocketStream::Socket(ex);
  return SocketStream::Socket(ex, asio::generic::stream_protocol(asio::local::stream_protocol()), fd);
}

}  // namespace

SocketStream::SocketStream(asio::ip::tcp::socket socket) : impl_(std::make_shared<Impl>(std::move(socket))) { Init(); }

SocketStream::SocketStream(asio::local::stream_protocol::socket socket) : SocketStream(FromLocal(std::move(socket))) {}

SocketStream::SocketStream(Socket socket) : impl_(std::make_shared<Impl>(std::move(socket))) { Init(); }

SocketStream::SocketStream(asio::ip::tcp::socket socket, const SocketAddr& local, const SocketAddr& remote)
    : impl_(std::make_shared<Impl>(std::move(socket))) {
  impl_->local = local;
  impl_->remote = remote;
  impl_->With([&](auto& s) {
    if (!s.is_open()) {
      impl_->closed = true;
      return;
    }
    error_code ec;
    if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
  });
}

void SocketStream::Init() {
  impl_->With([&](auto& s) {
    if (!s.is_open()) {
      impl_->closed = true;
      return;
    }
    error_code ec;
    auto local = s.local_endpoint(ec);
    if (!ec) impl_->local = ToSocketAddr(local);
    auto remote = s.remote_endpoint(ec);
    if (!ec) impl_->remote = ToSocketAddr(remote);
    if (IsIp(local.protocol().family())) s.set_option(asio::ip::tcp::no_delay(true), ec);
    // The transfers without a handler (splice, ReadNow, WriteNow) must never
    // block; asio would switch this on at the first operation anyway.
    if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
  });
}

SocketStream::~SocketStream() { Close(); }

Stream::executor_type SocketStream::get_executor() { return impl_->Executor(); }

void SocketStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->read_eof && !impl_->closed) return Fail(impl_->Executor(), std::move(handler), asio::error::eof);
  }
  Start(impl_, kRead, std::move(handler),
        [&](auto op) { impl_->With([&](auto& s) { s.async_read_some(buffer, std::move(op)); }); });
}

void SocketStream::AsyncWriteSome(std::span<const asio::const_buffer> buffers, IoHandler handler) {
  Start(impl_, kWrite, std::move(handler),
        [&](auto op) { impl_->With([&](auto& s) { s.async_write_some(BufferList(buffers), std::move(op)); }); });
}

void SocketStream::AsyncWait(WaitType what, WaitHandler handler) {
  if (what == WaitType::wait_read) {
    std::lock_guard lock(impl_->mu);
    // Readable for good: the next read says eof.
    if (impl_->read_eof && !impl_->closed) return Fail(impl_->Executor(), std::move(handler), error_code{});
  }
  Start(impl_, what == WaitType::wait_write ? kWrite : kRead, std::move(handler),
        [&](auto op) { impl_->With([&](auto& s) { s.async_wait(what, std::move(op)); }); });
}

void SocketStream::AsyncWaitReady(WaitType what, std::shared_ptr<ReadyCallback> callback) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) {
    asio::post(impl_->Executor(), [callback = std::move(callback)] { callback->Ready(asio::error::operation_aborted); });
    return;
  }
  if (what == WaitType::wait_read && impl_->read_eof) {
    asio::post(impl_->Executor(), [callback = std::move(callback)] { callback->Ready({}); });
    return;
  }
  impl_->With([&](auto& s) {
    s.async_wait(what, [callback = std::move(callback)](error_code ec) { callback->Ready(ec); });
  });
}

// Under the lock: Close cannot release the descriptor (and let it be reused)
// between the check and the call.
long SocketStream::SpliceToPipe(int pipe_write_end, std::size_t max) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return -EBADF;
  long n = ::splice(impl_->Fd(), nullptr, pipe_write_end, nullptr, max,
                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  return n < 0 ? -errno : n;
}

// splice has no MSG_NOSIGNAL: a destination whose peer has gone raises
// SIGPIPE, which would end the process. A thread that splices keeps it
// blocked; the failure still comes back as EPIPE.
namespace {
void BlockSigpipe() {
  thread_local bool blocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return true;
  }();
  (void)blocked;
}
}  // namespace

long SocketStream::SpliceFromPipe(int pipe_read_end, std::size_t n) {
  BlockSigpipe();
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return -EBADF;
  long m = ::splice(pipe_read_end, nullptr, impl_->Fd(), nullptr, n,
                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  return m < 0 ? -errno : m;
}

long SocketStream::ReadNow(void* data, std::size_t n) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return -EBADF;
  long got = ::recv(impl_->Fd(), data, n, MSG_DONTWAIT);
  return got < 0 ? -errno : got;
}

long SocketStream::WriteNow(const void* data, std::size_t n) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return -EBADF;
  long put = ::send(impl_->Fd(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  return put < 0 ? -errno : put;
}

void SocketStream::ShutdownWrite() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  error_code ec;
  impl_->With([&](auto& s) { s.shutdown(asio::socket_base::shutdown_send, ec); });
}

void SocketStream::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  error_code ec;
  impl_->With([&](auto& s) { s.close(ec); });
  for (auto& dir : impl_->dirs) {
    ++dir.generation;
    if (dir.timer) dir.timer->cancel();
  }
}

SocketAddr SocketStream::LocalAddr() const { return impl_->local; }
SocketAddr SocketStream::RemoteAddr() const { return impl_->remote; }

void SocketStream::SetReadDeadline(Deadline d) {
  std::lock_guard lock(impl_->mu);
  impl_->dirs[kRead].deadline = d;
  if (!impl_->closed) impl_->Rearm(kRead);
}

void SocketStream::SetWriteDeadline(Deadline d) {
  std::lock_guard lock(impl_->mu);
  impl_->dirs[kWrite].deadline = d;
  if (!impl_->closed) impl_->Rearm(kWrite);
}

int SocketStream::native_handle() {
  std::lock_guard lock(impl_->mu);
  return impl_->With([](auto& s) { return s.is_open() ? s.native_handle() : -1; });
}

}  // namespace vornik::net
