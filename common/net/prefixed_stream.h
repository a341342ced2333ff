// A stream that first serves bytes already read from it (what arrived behind
// a handshake's answer), then reads on.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "common/net/stream_helpers.h"

namespace vornik::net {

// Reads drain the stored prefix first and go to the inner stream once it is used up; everything
// else is forwarded. PassThroughSocket keeps its nullptr default, so a relay cannot splice past
// bytes still held here.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(StreamPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    // Checked here because the prefix is served without asking the inner stream, which alone would
    // not stop reads after Close.
    if (closed_) return PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    if (offset_ == prefix_.size()) return inner_->AsyncReadSome(buffer, std::move(handler));
    // Prefix and inner bytes never mix in one read: with 10 bytes held and a 4-byte buffer, reads
    // return 4, 4 and 2.
    std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::memcpy(buffer.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      // Swapping releases the memory, and offset 0 then equals the empty size, so later reads go
      // straight to the inner stream.
      std::string().swap(prefix_);
      offset_ = 0;
    }
    PostCompletion(get_executor(), std::move(handler), {}, n);
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, IoHandler handler) override {
    inner_->AsyncWriteSome(buffers, std::move(handler));
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override {
    closed_ = true;
    inner_->Close();
  }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }

 private:
  StreamPtr inner_;
  std::string prefix_;
  std::size_t offset_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace vornik::net
