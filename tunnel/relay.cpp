#include "tunnel/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/buffered_stream.h"
#include "common/net/socket_stream.h"

namespace vornik::tunnel {
namespace {

namespace asio = boost::asio;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBufferSize = 32 * 1024;
constexpr std::size_t kSpliceChunk = 1 << 20;

// Relay buffers are recycled: a direction takes one when it starts and gives
// it back when it ends, so reads never allocate.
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
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 256;
  std::mutex mu_;
  std::vector<Buffer> free_;
};

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool;  // outlives late relays at exit
  return *pool;
}

enum class End { Clean, Failed };

// Where the copied bytes are counted: upload when written to the remote side,
// download when read from it.
struct Count {
  statistic::TCPTracker* tracker;
  bool upload;
};

asio::awaitable<End> CopyBuffered(net::Stream& src, net::Stream& dst) {
  auto buffer = Pool().Get();
  struct Return {
    BufferPool::Buffer& b;
    ~Return() { Pool().Put(std::move(b)); }
  } give_back{buffer};
  for (;;) {
    auto [rec, n] = co_await src.async_read_some(asio::buffer(*buffer), kTok);
    if (n != 0) {
      auto [wec, m] = co_await asio::async_write(dst, asio::buffer(buffer->data(), n), kTok);
      if (wec) co_return End::Failed;
    }
    if (rec) co_return rec == asio::error::eof ? End::Clean : End::Failed;
  }
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  bool ok() const { return fd[0] >= 0; }
};

// Socket → pipe → socket inside the kernel. Bytes sit in the pipe only until
// the destination takes them, so nothing is lost when a side ends.
asio::awaitable<End> CopySpliced(net::SocketStream& src, net::SocketStream& dst, Count count) {
  Pipe pipe;
  if (!pipe.ok()) co_return co_await CopyBuffered(src, dst);
  for (;;) {
    long n = src.SpliceToPipe(pipe.fd[1], kSpliceChunk);
    if (n == -EAGAIN) {
      auto [ec] = co_await src.async_wait(net::SocketStream::WaitType::wait_read, kTok);
      if (ec) co_return End::Failed;
      continue;
    }
    if (n == 0) co_return End::Clean;
    if (n < 0) co_return End::Failed;
    if (!count.upload) count.tracker->CountRead(n);
    for (long left = n; left > 0;) {
      long m = dst.SpliceFromPipe(pipe.fd[0], static_cast<std::size_t>(left));
      if (m == -EAGAIN) {
        auto [ec] = co_await dst.async_wait(net::SocketStream::WaitType::wait_write, kTok);
        if (ec) co_return End::Failed;
        continue;
      }
      if (m <= 0) co_return End::Failed;
      if (count.upload) count.tracker->CountWritten(m);
      left -= m;
    }
  }
}

asio::awaitable<void> Direction(net::StreamPtr src, net::StreamPtr dst, net::SocketStream* src_socket,
                                net::SocketStream* dst_socket, Count count) {
  End end = src_socket && dst_socket ? co_await CopySpliced(*src_socket, *dst_socket, count)
                                     : co_await CopyBuffered(*src, *dst);
  if (end == End::Clean) {
    dst->ShutdownWrite();
  } else {
    dst->Close();
  }
}

}  // namespace

asio::awaitable<void> Relay(net::StreamPtr inbound, std::shared_ptr<statistic::TCPTracker> outbound) {
  // What the client sent before the relay (peeked, not consumed) goes first,
  // so the rest may move in the kernel.
  if (auto* buffered = dynamic_cast<net::BufferedStream*>(inbound.get())) {
    auto early = buffered->Buffered();
    if (!early.empty()) {
      auto [ec, n] = co_await asio::async_write(*outbound, asio::buffer(early.data(), early.size()), kTok);
      if (ec) {
        inbound->Close();
        outbound->Close();
        co_return;
      }
      buffered->Discard(n);
    }
  }
  net::SocketStream* in_socket = inbound->PassThroughSocket();
  net::SocketStream* out_socket = outbound->Wrapped()->PassThroughSocket();

  using namespace asio::experimental::awaitable_operators;
  co_await (Direction(inbound, outbound, in_socket, out_socket, Count{outbound.get(), true}) &&
            Direction(outbound, inbound, out_socket, in_socket, Count{outbound.get(), false}));
  inbound->Close();
  outbound->Close();
}

}  // namespace vornik::tunnel
