// Stream helpers shared by the inbound servers.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/stream_helpers.h"
#include "common/net/sweep.h"
#include "listener/inbound.h"

namespace vornik::inbound {

namespace {

// Hands out bytes that were already taken off the connection before reading from it again. With a
// 5-byte prefix and 3-byte buffers, reads give 3, then 2, then whatever inner_ delivers; prefix
// and fresh data are not mixed in one read.
class PrefixedStream final : public net::Stream {
 public:
  PrefixedStream(net::StreamPtr inner, std::span<const std::uint8_t> prefix)
      : inner_(std::move(inner)), prefix_(prefix.begin(), prefix.end()) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (at_ == prefix_.size()) return inner_->AsyncReadSome(buffer, std::move(handler));
    std::size_t n = std::min(buffer.size(), prefix_.size() - at_);
    std::memcpy(buffer.data(), prefix_.data() + at_, n);
    at_ += n;
    if (at_ == prefix_.size()) {
      // Swapping frees the memory, which clear() would keep for the life of the connection. at_
      // has to return to 0 with it, or the test at the top would no longer see the prefix as used
      // up.
      std::vector<std::uint8_t>().swap(prefix_);
      at_ = 0;
    }
    net::PostCompletion(inner_->get_executor(), std::move(handler), {}, n);
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    inner_->AsyncWriteSome(buffers, std::move(handler));
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }

 private:
  net::StreamPtr inner_;
  std::vector<std::uint8_t> prefix_;
  std::size_t at_ = 0;
};

// A quiet upgraded connection (a WebSocket waiting for messages) keeps only
// the small buffer; the big one is there while reads keep filling it.
asio::awaitable<void> Copy(net::StreamPtr from, net::StreamPtr to) {
  constexpr std::size_t kSmall = 512, kBig = 16 * 1024;
  std::array<std::uint8_t, kSmall> small;
  std::unique_ptr<std::uint8_t[]> big;
  for (;;) {
    asio::mutable_buffer into = big ? asio::buffer(big.get(), kBig) : asio::buffer(small);
    auto [ec, n] = co_await from->async_read_some(into, asio::as_tuple(asio::use_awaitable));
    // Bytes can arrive together with an error, so they are written out before ec is looked at.
    if (n != 0) {
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(into.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        from->Close();
        to->Close();
        co_return;
      }
    }
    // The end of one direction only closes the write side of to; the opposite Copy may still be
    // carrying data. Other errors close both streams, which also ends the opposite Copy.
    if (ec == asio::error::eof) {
      to->ShutdownWrite();
      co_return;
    }
    if (ec) {
      from->Close();
      to->Close();
      co_return;
    }
    // A completely filled small buffer suggests more is waiting, so the next read gets 16 KiB.
    // That buffer stays while reads bring 512 bytes or more; one of 300 bytes frees it again.
    if (!big && n == kSmall) {
      big = std::make_unique<std::uint8_t[]>(kBig);
    } else if (big && n < kSmall) {
      big.reset();
    }
  }
}

}  // namespace

// The sweep shares this entry with HandshakeDeadline, so it holds the connection weakly and does
// not prolong its life. over is checked again in Fire because the handshake may finish after Check
// has given its verdict.
struct HandshakeDeadline::Watch final : net::Sweep::Entry {
  Watch(const net::StreamPtr& c, net::Deadline d) : conn(c), deadline(d) {}
  std::weak_ptr<net::Stream> conn;
  net::Deadline deadline;
  std::atomic<bool> over{false};
  net::Sweep::Verdict Check(net::Clock::time_point now) override {
    if (over.load(std::memory_order_acquire)) return net::Sweep::Verdict::Drop;
    return now >= deadline ? net::Sweep::Verdict::Fire : net::Sweep::Verdict::Keep;
  }
  void Fire() override {
    if (over.load(std::memory_order_acquire)) return;
    if (auto c = conn.lock()) c->Close();
  }
};

namespace {
net::Sweep& HandshakeSweep() {
  static auto* sweep = new net::Sweep(std::chrono::milliseconds(250));  // outlives late connections
  return *sweep;
}
}  // namespace

HandshakeDeadline::HandshakeDeadline(const net::StreamPtr& conn, std::chrono::milliseconds limit)
    : watch_(std::make_shared<Watch>(conn, net::Clock::now() + limit)) {
  HandshakeSweep().Add(watch_);
}

// Nothing is removed from the sweep here; the flag makes the next Check drop the entry.
HandshakeDeadline::~HandshakeDeadline() { watch_->over.store(true, std::memory_order_release); }

// The prefix is copied, so the caller's bytes need not outlive the call.
net::StreamPtr WithPrefix(net::StreamPtr inner, std::span<const std::uint8_t> prefix) {
  if (prefix.empty()) return inner;
  return std::make_shared<PrefixedStream>(std::move(inner), prefix);
}

asio::awaitable<void> Relay(net::StreamPtr a, net::StreamPtr b) {
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions, so a half-closed connection keeps relaying the other way. The
  // closes come after it because a plain end of stream has only shut down the write sides.
  co_await (Copy(a, b) && Copy(b, a));
  a->Close();
  b->Close();
}

}  // namespace vornik::inbound
