// The one stream abstraction every protocol layer implements (TCP, local
// sockets, TLS, WebSocket, proxy protocols), so layers stack freely.
//
// A Stream is an Asio AsyncReadStream/AsyncWriteStream: asio::ssl::stream,
// Beast and asio's composed operations run over any implementation, and any
// completion token works (co_await s.async_read_some(buf, asio::as_tuple(asio::use_awaitable))).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "common/net/addr.h"

namespace vornik::net {

class SocketStream;

namespace asio = boost::asio;
using boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using Clock = std::chrono::steady_clock;
// Deadlines are absolute; Clock::time_point::max() means none.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = Stream;

  virtual ~Stream() = default;

  virtual executor_type get_executor() = 0;
  Stream& lowest_layer() { return *this; }

  // Reads at least one byte unless the buffer is empty; eof at end of stream.
  // An operation that passes its deadline fails with timed_out. Operations
  // honour their handler's cancellation slot (an awaitable race, a cancelled
  // parent); a cancelled operation has transferred nothing.
  virtual void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  // Writes at least one byte of the buffers (gathered where the layer can).
  // The span itself lives only during the call; the bytes stay valid until
  // the handler runs.
  virtual void AsyncWriteSome(std::span<const asio::const_buffer> buffers, IoHandler handler) = 0;

  // Half-close: the peer reads end of stream, reading here goes on; writing
  // here fails with broken_pipe.
  virtual void ShutdownWrite() = 0;
  // Closes both directions; pending and later operations complete with
  // operation_aborted. The peer reads what was already sent, then eof.
  virtual void Close() = 0;

  virtual SocketAddr LocalAddr() const = 0;
  virtual SocketAddr RemoteAddr() const = 0;

  // Applies to pending and future operations of that direction; a deadline
  // already past fails them at once, a new one replaces the old.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  // The kernel socket that carries exactly this stream's bytes, when the layer
  // adds nothing and holds nothing back, so a relay may move data between
  // sockets in the kernel (splice). nullptr otherwise.
  virtual SocketStream* PassThroughSocket() { return nullptr; }

  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first = asio::buffer_sequence_begin(buffers) == asio::buffer_sequence_end(buffers)
                                     ? asio::mutable_buffer()
                                     : FirstNonEmpty<asio::mutable_buffer>(buffers);
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { AsyncReadSome(b, IoHandler(std::move(handler))); }, token,
        first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bs) {
          GatherBuffers gathered(bs);
          AsyncWriteSome(gathered.span(), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer FirstNonEmpty(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // Up to 16 buffers are passed on; a write may legally take a prefix.
  struct GatherBuffers {
    template <class Buffers>
    explicit GatherBuffers(const Buffers& bs) {
      for (auto it = asio::buffer_sequence_begin(bs); it != asio::buffer_sequence_end(bs) && n < 16; ++it) {
        asio::const_buffer b(*it);
        if (b.size() != 0) items[n++] = b;
      }
    }
    std::span<const asio::const_buffer> span() const { return {items, n}; }
    asio::const_buffer items[16];
    std::size_t n = 0;
  };
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace vornik::net
