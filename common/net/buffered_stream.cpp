#include "common/net/buffered_stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/stream_helpers.h"

namespace vornik::net {

namespace {
// Detection looks at a handful of bytes; reading a little more saves calls.
constexpr std::size_t kMinRead = 2048;
}  // namespace

BufferedStream::BufferedStream(StreamPtr inner) : inner_(std::move(inner)) {}

asio::awaitable<std::tuple<error_code, std::span<const std::uint8_t>>> BufferedStream::Peek(std::size_t n) {
  if (begin_ != 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  error_code ec;
  while (buf_.size() < n) {
    std::size_t have = buf_.size();
    std::size_t want = std::max(n - have, kMinRead);
    buf_.resize(have + want);
    auto [err, got] =
        co_await inner_->async_read_some(asio::buffer(buf_.data() + have, want), asio::as_tuple(asio::use_awaitable));
    buf_.resize(have + got);
    if (err) {
      ec = err;
      break;
    }
  }
  // A peek that found nothing (a deadline, eof) leaves no buffer behind on
  // a connection that may now sit idle for long.
  if (buf_.empty()) std::vector<std::uint8_t>().swap(buf_);
  co_return std::tuple{ec, std::span<const std::uint8_t>(buf_.data(), std::min(n, buf_.size()))};
}

void BufferedStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (begin_ == buf_.size()) return inner_->AsyncReadSome(buffer, std::move(handler));
  std::size_t n = std::min(buffer.size(), buf_.size() - begin_);
  std::memcpy(buffer.data(), buf_.data() + begin_, n);
  begin_ += n;
  if (begin_ == buf_.size()) {
    // Drained: the rest of a long-lived connection should not carry the buffer.
    std::vector<std::uint8_t>().swap(buf_);
    begin_ = 0;
  }
  PostCompletion(inner_->get_executor(), std::move(handler), {}, n);
}

}  // namespace vornik::net
