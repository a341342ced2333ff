// A Stream over a connected stream socket, TCP or Unix-domain alike.
//
// Safe to share between threads: one read and one write may be pending at a
// time (as with any Asio stream), while Close, ShutdownWrite and the deadline
// setters may be called from anywhere.
#pragma once

#include <memory>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/stream.h"

namespace vornik::net {

class SocketStream final : public Stream {
 public:
  using Socket = asio::generic::stream_protocol::socket;
  using WaitHandler = asio::any_completion_handler<void(error_code)>;
  using WaitType = asio::socket_base::wait_type;

  // TCP sockets get TCP_NODELAY: the layers above write whole records and
  // want them sent at once.
  explicit SocketStream(asio::ip::tcp::socket socket);
  explicit SocketStream(asio::local::stream_protocol::socket socket);
  explicit SocketStream(Socket socket);
  // A socket whose addresses the caller already knows (accept reports the
  // peer, the listener its own address) and whose TCP_NODELAY it has seen to
  // (accepted sockets inherit it from their listener): nothing to ask the
  // kernel again.
  SocketStream(asio::ip::tcp::socket socket, const SocketAddr& local, const SocketAddr& remote);
  ~SocketStream() override;

  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  executor_type get_executor() override;
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, IoHandler handler) override;
  void ShutdownWrite() override;
  void Close() override;
  // Unix-domain sockets have no IP address: both are invalid there.
  SocketAddr LocalAddr() const override;
  SocketAddr RemoteAddr() const override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  SocketStream* PassThroughSocket() override { return this; }

  // The descriptor, for transfers the caller does itself (splice). Pair it
  // with async_wait so deadlines and Close still apply.
  int native_handle();

  // Moves up to max bytes from this socket into a pipe, or n bytes from a
  // pipe into this socket, without blocking and without copying them through
  // user space. Returns the count, 0 at end of stream, or -errno (-EAGAIN:
  // wait first; -EBADF once closed). Safe against a concurrent Close.
  long SpliceToPipe(int pipe_write_end, std::size_t max);
  long SpliceFromPipe(int pipe_read_end, std::size_t n);
  // One recv or send that never blocks, with the same results. For callers
  // that wait with async_wait and move bytes themselves.
  long ReadNow(void* data, std::size_t n);
  long WriteNow(const void* data, std::size_t n);

  // Waits until the socket is readable (wait_read, wait_error) or writable
  // (wait_write), under that direction's deadline.
  void AsyncWait(WaitType what, WaitHandler handler);

  // The same wait for a caller that keeps its own state (a relay waiting on
  // many idle connections): no deadline and no cancellation apply, and it
  // costs nothing beyond asio's own wait. Ready runs on the socket's
  // executor, with operation_aborted once the stream is closed.
  class ReadyCallback {
   public:
    virtual void Ready(error_code ec) = 0;

   protected:
    ~ReadyCallback() = default;
  };
  void AsyncWaitReady(WaitType what, std::shared_ptr<ReadyCallback> callback);
  template <class Token>
  auto async_wait(WaitType what, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, WaitType w) { AsyncWait(w, WaitHandler(std::move(handler))); }, token, what);
  }

  struct Impl;

 private:
  void Init();
  std::shared_ptr<Impl> impl_;
};

}  // namespace vornik::net
