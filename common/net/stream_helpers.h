// Pieces every Stream implementation needs: completing a handler the way an
// asynchronous operation must, and keeping a gathered write's buffers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/version.hpp>

#include "common/net/stream.h"

namespace vornik::net {

// Never move-assign an IoHandler: Boost 1.81's assignment wraps the source in
// a new handler that wraps it again, without end. Move-construct or swap.

// Never inline from the initiating call (callers may hold locks or recurse):
// queued on ex, then run on the handler's own executor. Queued as a
// continuation, so it stays on this thread rather than waking another.
inline void PostCompletion(const asio::any_io_executor& ex, IoHandler handler, error_code ec, std::size_t n) {
  asio::defer(ex, asio::append(std::move(handler), ec, n));
}

// Coroutine frames come from a small per-thread cache of freed blocks, and a
// cached block is handed out for any frame it can hold. A frame that lives as
// long as a connection would then keep the block of some larger frame that
// lived briefly (a handshake's, a dial's). Called before such frames are
// made, this empties the cache so they get blocks of their own size.
// Reaches into Asio's private frame cache, whose layout is Boost 1.81's:
// another version builds without it (frames then share the cache blocks).
inline void ReleaseCachedFrames() {
#if BOOST_VERSION == 108100
  using Info = asio::detail::thread_info_base;
  Info* info = asio::detail::thread_context::top_of_thread_call_stack();
  if (!info) return;
  for (int i = Info::awaitable_frame_tag::begin_mem_index; i < Info::awaitable_frame_tag::end_mem_index; ++i) {
    void* block = Info::allocate(Info::awaitable_frame_tag(), info, 1);
    asio::aligned_delete(block);
  }
#endif
}

// The buffers of a gathered write, copied out of the caller's span so a
// pending operation can keep them. A ConstBufferSequence.
class BufferList {
 public:
  static constexpr std::size_t kMax = 16;

  BufferList() = default;
  explicit BufferList(std::span<const asio::const_buffer> buffers) {
    for (const auto& b : buffers) {
      if (n_ == kMax) break;
      if (b.size() != 0) items_[n_++] = b;
    }
  }

  const asio::const_buffer* begin() const { return items_.data() + first_; }
  const asio::const_buffer* end() const { return items_.data() + n_; }
  bool Empty() const { return first_ == n_; }
  std::size_t Bytes() const {
    std::size_t total = 0;
    for (auto* b = begin(); b != end(); ++b) total += b->size();
    return total;
  }
  // Drops the first k bytes.
  void Consume(std::size_t k) {
    while (k != 0 && first_ != n_) {
      std::size_t take = std::min(k, items_[first_].size());
      items_[first_] += take;
      k -= take;
      if (items_[first_].size() == 0) ++first_;
    }
  }

 private:
  std::array<asio::const_buffer, kMax> items_{};
  std::size_t first_ = 0;
  std::size_t n_ = 0;
};

}  // namespace vornik::net
