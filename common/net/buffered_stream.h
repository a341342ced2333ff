// A Stream that can look at its first bytes before anyone consumes them, so a
// listener can tell protocols apart on one port.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/stream.h"

namespace vornik::net {

class BufferedStream final : public Stream {
 public:
  explicit BufferedStream(StreamPtr inner);

  // The first n bytes, read as needed and left for the next reads. Fewer come
  // back only with an error (eof included) explaining why. The span stays
  // valid until the next call on this stream.
  asio::awaitable<std::tuple<error_code, std::span<const std::uint8_t>>> Peek(std::size_t n);
  // What is read but not yet consumed.
  std::span<const std::uint8_t> Buffered() const { return {buf_.data() + begin_, buf_.size() - begin_}; }
  // Drops n bytes of what Buffered shows (they were passed on elsewhere).
  void Discard(std::size_t n) {
    begin_ += std::min(n, buf_.size() - begin_);
    if (begin_ == buf_.size()) {
      std::vector<std::uint8_t>().swap(buf_);
      begin_ = 0;
    }
  }
  const StreamPtr& Inner() const { return inner_; }

  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, IoHandler handler) override {
    inner_->AsyncWriteSome(buffers, std::move(handler));
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  // Only once everything peeked has been consumed.
  SocketStream* PassThroughSocket() override { return Buffered().empty() ? inner_->PassThroughSocket() : nullptr; }

 private:
  StreamPtr inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // consumed prefix of buf_
};

}  // namespace vornik::net
