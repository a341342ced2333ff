#include "tunnel/relay.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/buffered_stream.h"
#include "common/net/socket_stream.h"
#include "common/net/sweep.h"

namespace vornik::tunnel {
namespace {

namespace asio = boost::asio;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// ---- relays that stop moving -----------------------------------------------------------------
//
// One coarse sweep over every running relay instead of a timer per
// connection: the tracker's counters say whether bytes moved since the last
// look, so the relay's hot path pays nothing for it.

struct Watched final : net::Sweep::Entry {
  Watched(const net::StreamPtr& in, const std::shared_ptr<statistic::TCPTracker>& out) : inbound(in), outbound(out) {}
  std::weak_ptr<net::Stream> inbound;
  std::weak_ptr<statistic::TCPTracker> outbound;
  std::atomic<bool> one_ended{false};
  std::atomic<bool> finished{false};
  // The sweep's own.
  std::int64_t moved = -1;
  net::Clock::time_point since{};

  net::Sweep::Verdict Check(net::Clock::time_point now) override;
  void Fire() override {
    // Closing both ends finishes the relay's waits on either side.
    if (auto in = inbound.lock()) in->Close();
    if (auto out = outbound.lock()) out->Close();
  }
};
using WatchedPtr = std::shared_ptr<Watched>;

class Watchdog {
 public:
  static Watchdog& Get() {
    static auto* dog = new Watchdog();  // outlives late relays at exit
    return *dog;
  }

  WatchedPtr Watch(const net::StreamPtr& in, const std::shared_ptr<statistic::TCPTracker>& out) {
    auto w = std::make_shared<Watched>(in, out);
    sweep_.Add(w);
    return w;
  }

  void Set(RelayTimeouts t) {
    drain_ = t.drain;
    idle_ = t.idle;
    sweep_.SetTick(Tick(t));
  }
  std::chrono::milliseconds Drain() const { return drain_; }
  std::chrono::milliseconds Idle() const { return idle_; }

 private:
  static std::chrono::milliseconds Tick(RelayTimeouts t) {
    return std::clamp(std::min(t.drain, t.idle) / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  }
  Watchdog() : sweep_(Tick(RelayTimeouts{})) {}

  std::atomic<std::chrono::milliseconds> drain_{RelayTimeouts{}.drain};
  std::atomic<std::chrono::milliseconds> idle_{RelayTimeouts{}.idle};
  net::Sweep sweep_;
};

net::Sweep::Verdict Watched::Check(net::Clock::time_point now) {
  if (finished.load(std::memory_order_acquire)) return net::Sweep::Verdict::Drop;
  auto out = outbound.lock();
  if (!out) return net::Sweep::Verdict::Drop;
  std::int64_t total = out->UploadTotal() + out->DownloadTotal();
  if (total != moved) {
    moved = total;
    since = now;
    return net::Sweep::Verdict::Keep;
  }
  auto quiet = now - since;
  auto& dog = Watchdog::Get();
  if (quiet >= dog.Idle() || (one_ended.load(std::memory_order_acquire) && quiet >= dog.Drain()))
    return net::Sweep::Verdict::Fire;
  return net::Sweep::Verdict::Keep;
}

// Marks the relay finished when the relay's frame ends, however it ends.
struct WatchEnd {
  WatchedPtr w;
  ~WatchEnd() { w->finished.store(true, std::memory_order_release); }
};

// ---- between two kernel sockets ------------------------------------------------------------
//
// No coroutine and no buffer while a connection waits: each direction is a
// readiness wait on its source. When the source is readable, bytes go
// through a per-thread scratch buffer (short exchanges cost a recv and a
// send); a read that fills the scratch buffer marks a bulk flow, which from
// then on moves through a pipe inside the kernel (splice). Bytes the
// destination cannot take at once are kept in a buffer of their own until it
// can.

constexpr std::size_t kScratch = 64 * 1024;
constexpr int kPipeSize = 1 << 20;         // asked for; the kernel may give less
constexpr std::size_t kSpliceMax = 1 << 20;
constexpr int kRoundsPerTurn = 16;         // then other connections get the thread

std::uint8_t* Scratch() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kScratch]);
  return buffer.get();
}

class SocketRelay : public std::enable_shared_from_this<SocketRelay> {
 public:
  using Done = asio::any_completion_handler<void(RelayEnd)>;

  SocketRelay(net::StreamPtr inbound, std::shared_ptr<statistic::TCPTracker> outbound, net::SocketStream& in,
              net::SocketStream& out, std::vector<std::uint8_t> early, WatchedPtr watched)
      : inbound_(std::move(inbound)), outbound_(std::move(outbound)), watched_(std::move(watched)) {
    for (int i = 0; i < 2; ++i) {
      flows_[i].relay = this;
      flows_[i].index = i;
    }
    flows_[0].src = &in;
    flows_[0].dst = &out;
    flows_[0].upload = true;
    flows_[1].src = &out;
    flows_[1].dst = &in;
    if (!early.empty()) {
      flows_[0].held_len = early.size();
      flows_[0].held = std::make_unique<std::uint8_t[]>(early.size());
      std::memcpy(flows_[0].held.get(), early.data(), early.size());
    }
  }

  ~SocketRelay() {
    for (auto& f : flows_) f.ClosePipe();
    watched_->finished.store(true, std::memory_order_release);
  }

  void Start(Done done) {
    slot_ = asio::get_associated_cancellation_slot(done);
    done_.swap(done);  // Boost 1.81 any_completion_handler: never move-assign
    if (slot_.is_connected()) {
      slot_.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->Abort();
      });
    }
    Pump(0);
    // The remote has been sent nothing yet: it is waited for rather than
    // read at once (the wait still sees what a speaking server already sent).
    Wait(1, *flows_[1].src, net::SocketStream::WaitType::wait_read);
  }

 private:
  struct Flow final : net::SocketStream::ReadyCallback {
    SocketRelay* relay = nullptr;
    int index = 0;
    void Ready(net::error_code ec) override {
      if (ec) return relay->Finish(index, false);
      relay->Pump(index);
    }

    net::SocketStream* src = nullptr;
    net::SocketStream* dst = nullptr;
    bool upload = false;  // towards the remote side
    bool bulk = false;
    int pipe_r = -1, pipe_w = -1;
    std::size_t piped = 0;  // bytes waiting in the pipe
    std::unique_ptr<std::uint8_t[]> held;
    std::size_t held_at = 0, held_len = 0;
    int read_errno = 0;  // why reading the source failed, when it did

    bool OpenPipe() {
      int fd[2];
      if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return false;
      ::fcntl(fd[1], F_SETPIPE_SZ, kPipeSize);
      pipe_r = fd[0];
      pipe_w = fd[1];
      return true;
    }
    void ClosePipe() {
      if (pipe_r >= 0) ::close(pipe_r);
      if (pipe_w >= 0) ::close(pipe_w);
      pipe_r = pipe_w = -1;
    }
  };

  enum class Step { Again, WaitRead, WaitWrite, Clean, Failed };

  void Count(const Flow& f, long n, bool written) {
    if (written == f.upload) {
      if (written) {
        outbound_->CountWritten(n);
      } else {
        outbound_->CountRead(n);
      }
    }
  }

  static Step ReadFailed(Flow& f, long n) {
    f.read_errno = static_cast<int>(-n);
    return Step::Failed;
  }

  // Moves what can move now without waiting.
  Step Move(Flow& f) {
    if (f.held_len != 0) {
      long m = f.dst->WriteNow(f.held.get() + f.held_at, f.held_len);
      if (m == -EAGAIN) return Step::WaitWrite;
      if (m <= 0) return Step::Failed;
      Count(f, m, true);
      f.held_at += static_cast<std::size_t>(m);
      f.held_len -= static_cast<std::size_t>(m);
      if (f.held_len == 0) {
        f.held.reset();
        f.held_at = 0;
      }
      return Step::Again;
    }
    if (f.piped != 0) {
      long m = f.dst->SpliceFromPipe(f.pipe_r, f.piped);
      if (m == -EAGAIN) return Step::WaitWrite;
      if (m <= 0) return Step::Failed;
      Count(f, m, true);
      f.piped -= static_cast<std::size_t>(m);
      return Step::Again;
    }
    if (f.bulk) {
      long n = f.src->SpliceToPipe(f.pipe_w, kSpliceMax);
      if (n == -EAGAIN) return Step::WaitRead;
      if (n == 0) return Step::Clean;
      if (n < 0) return ReadFailed(f, n);
      Count(f, n, false);
      f.piped = static_cast<std::size_t>(n);
      return Step::Again;
    }
    std::uint8_t* buf = Scratch();
    long n = f.src->ReadNow(buf, kScratch);
    if (n == -EAGAIN) return Step::WaitRead;
    if (n == 0) return Step::Clean;
    if (n < 0) return ReadFailed(f, n);
    Count(f, n, false);
    long m = f.dst->WriteNow(buf, static_cast<std::size_t>(n));
    if (m == -EAGAIN) {
      m = 0;
    } else if (m < 0) {
      return Step::Failed;
    }
    Count(f, m, true);
    if (m < n) {
      f.held_len = static_cast<std::size_t>(n - m);
      f.held = std::make_unique<std::uint8_t[]>(f.held_len);
      std::memcpy(f.held.get(), buf + m, f.held_len);
      return Step::Again;
    }
    if (static_cast<std::size_t>(n) == kScratch) {
      f.bulk = f.OpenPipe();
      return Step::Again;
    }
    // A read that left room drained the socket; asking again would only be
    // told so. The wait re-arms readiness, so nothing that came since is lost.
    return Step::WaitRead;
  }

  void Pump(int i) {
    Flow& f = flows_[i];
    for (int round = 0;; ++round) {
      if (round == kRoundsPerTurn) {
        asio::post(inbound_->get_executor(), [self = shared_from_this(), i] { self->Pump(i); });
        return;
      }
      switch (Move(f)) {
        case Step::Again: continue;
        case Step::WaitRead: return Wait(i, *f.src, net::SocketStream::WaitType::wait_read);
        case Step::WaitWrite: return Wait(i, *f.dst, net::SocketStream::WaitType::wait_write);
        case Step::Clean: return Finish(i, true);
        case Step::Failed: return Finish(i, false);
      }
    }
  }

  // The flow itself is the callback, kept alive through the relay.
  void Wait(int i, net::SocketStream& s, net::SocketStream::WaitType what) {
    s.AsyncWaitReady(what, std::shared_ptr<net::SocketStream::ReadyCallback>(shared_from_this(), &flows_[i]));
  }

  // A clean end passes the half-close on; a failure closes the destination,
  // which also ends the other direction's wait on it. The last direction to
  // end closes both, which says the same.
  void Finish(int i, bool clean) {
    Flow& f = flows_[i];
    f.held.reset();
    f.held_len = 0;
    f.ClosePipe();
    // Only an end its own reading saw (a failed wait is the relay closing),
    // while the client is still there. Noted before counting down, so the
    // direction that ends last sees it.
    if (!f.upload && (clean || f.read_errno != 0) && outbound_->DownloadTotal() == 0 &&
        running_.load(std::memory_order_acquire) == 2) {
      end_.unanswered = clean ? net::error_code(asio::error::eof)
                              : net::error_code(f.read_errno, boost::system::system_category());
    }
    if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      watched_->one_ended.store(true, std::memory_order_release);
      if (clean) {
        f.dst->ShutdownWrite();
      } else {
        Stream(f.dst).Close();
      }
      return;
    }
    inbound_->Close();
    outbound_->Close();
    if (slot_.is_connected()) slot_.clear();
    Done done;
    done.swap(done_);
    // The awaiting coroutine goes on from here: a continuation, not new work.
    asio::defer(inbound_->get_executor(), asio::append(std::move(done), end_));
  }

  // The stream layer the socket belongs to, so closing goes through it.
  net::Stream& Stream(net::SocketStream* s) {
    if (s == flows_[0].src) return *inbound_;
    return *outbound_;
  }

  void Abort() {
    inbound_->Close();
    outbound_->Close();
  }

  net::StreamPtr inbound_;
  std::shared_ptr<statistic::TCPTracker> outbound_;
  Flow flows_[2];
  std::atomic<int> running_{2};
  RelayEnd end_;  // written by the remote's direction before it counts down
  WatchedPtr watched_;
  Done done_;
  asio::cancellation_slot slot_;
};

struct StartSocketRelay {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<SocketRelay> relay) const {
    relay->Start(SocketRelay::Done(std::forward<Handler>(handler)));
  }
};

// ---- any other streams -------------------------------------------------------------------

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kSmall = 512;

// Relay buffers are recycled: a direction takes one while data keeps coming
// and gives it back when the flow slows down, so reads never allocate and a
// quiet connection keeps only its small buffer.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::array<std::uint8_t, kBufferSize>>;
  Buffer Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<std::array<std::uint8_t, kBufferSize>>();
  }
  void Put(Buffer b) {
    if (!b) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 64;
  std::mutex mu_;
  std::vector<Buffer> free_;
};

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool;  // outlives late relays at exit
  return *pool;
}

enum class End { Clean, Failed };
struct Copied {
  End end;
  net::error_code read_error;  // eof included; unset when writing failed
};

asio::awaitable<Copied> CopyBuffered(net::Stream& src, net::Stream& dst) {
  std::array<std::uint8_t, kSmall> small;
  BufferPool::Buffer big;
  struct Return {
    BufferPool::Buffer& b;
    ~Return() { Pool().Put(std::move(b)); }
  } give_back{big};
  for (;;) {
    asio::mutable_buffer into = big ? asio::buffer(*big) : asio::buffer(small);
    auto [rec, n] = co_await src.async_read_some(into, kTok);
    if (n != 0) {
      auto [wec, m] = co_await asio::async_write(dst, asio::buffer(into.data(), n), kTok);
      if (wec) co_return Copied{End::Failed, {}};
    }
    if (rec) co_return Copied{rec == asio::error::eof ? End::Clean : End::Failed, rec};
    // Full small reads mean a flow worth a big buffer; a short read means it
    // has slowed down, and the wait for the next bytes should not hold one.
    if (!big && n == small.size()) {
      big = Pool().Get();
    } else if (big && n < small.size()) {
      Pool().Put(std::move(big));
    }
  }
}

void PassOn(End end, net::Stream& dst) {
  if (end == End::Clean) {
    dst.ShutdownWrite();
  } else {
    dst.Close();
  }
}

// Lives in the relay's frame while both directions run.
struct Ends {
  std::atomic<bool> client_ended{false};
  RelayEnd relay;
  Watched* watched = nullptr;
};

void PassOn(End end, net::Stream& dst, Ends& ends) {
  ends.watched->one_ended.store(true, std::memory_order_release);
  PassOn(end, dst);
}

asio::awaitable<void> Upload(net::StreamPtr client, std::shared_ptr<statistic::TCPTracker> remote, Ends& ends) {
  Copied c = co_await CopyBuffered(*client, *remote);
  if (c.read_error) ends.client_ended.store(true, std::memory_order_release);
  PassOn(c.end, *remote, ends);
}

asio::awaitable<void> Download(std::shared_ptr<statistic::TCPTracker> remote, net::StreamPtr client, Ends& ends) {
  Copied c = co_await CopyBuffered(*remote, *client);
  // operation_aborted: the relay closed the remote itself.
  if (c.read_error && c.read_error != asio::error::operation_aborted && remote->DownloadTotal() == 0 &&
      !ends.client_ended.load(std::memory_order_acquire)) {
    ends.relay.unanswered = c.read_error;
  }
  PassOn(c.end, *client, ends);
}

asio::awaitable<RelayEnd> RelayBuffered(net::StreamPtr inbound, std::shared_ptr<statistic::TCPTracker> outbound) {
  WatchEnd watch{Watchdog::Get().Watch(inbound, outbound)};
  // What the client sent before the relay (peeked, not consumed) goes first.
  if (auto* buffered = dynamic_cast<net::BufferedStream*>(inbound.get())) {
    auto early = buffered->Buffered();
    if (!early.empty()) {
      auto [ec, n] = co_await asio::async_write(*outbound, asio::buffer(early.data(), early.size()), kTok);
      if (ec) {
        inbound->Close();
        outbound->Close();
        co_return RelayEnd{};
      }
      buffered->Discard(n);
    }
  }
  using namespace asio::experimental::awaitable_operators;
  Ends ends;
  ends.watched = watch.w.get();
  co_await (Upload(inbound, outbound, ends) && Download(outbound, inbound, ends));
  inbound->Close();
  outbound->Close();
  co_return ends.relay;
}

}  // namespace

asio::awaitable<RelayEnd> Relay(net::StreamPtr inbound, std::shared_ptr<statistic::TCPTracker> outbound) {
  net::SocketStream* out_socket = outbound->Wrapped()->PassThroughSocket();
  net::SocketStream* in_socket = out_socket ? inbound->PassThroughSocket() : nullptr;
  std::vector<std::uint8_t> early;
  if (out_socket && !in_socket) {
    // Bytes peeked from the client but not consumed lead the upload; past
    // them the socket under the buffered layer is the stream.
    if (auto* buffered = dynamic_cast<net::BufferedStream*>(inbound.get())) {
      if ((in_socket = buffered->Inner()->PassThroughSocket())) {
        auto bytes = buffered->Buffered();
        early.assign(bytes.begin(), bytes.end());
        buffered->Discard(bytes.size());
      }
    }
  }
  if (!in_socket) return RelayBuffered(std::move(inbound), std::move(outbound));
  auto watched = Watchdog::Get().Watch(inbound, outbound);
  auto relay = std::make_shared<SocketRelay>(std::move(inbound), std::move(outbound), *in_socket, *out_socket,
                                             std::move(early), std::move(watched));
  return asio::async_initiate<decltype(asio::use_awaitable), void(RelayEnd)>(StartSocketRelay{}, asio::use_awaitable,
                                                                              std::move(relay));
}

void SetRelayTimeouts(RelayTimeouts timeouts) { Watchdog::Get().Set(timeouts); }

}  // namespace vornik::tunnel
