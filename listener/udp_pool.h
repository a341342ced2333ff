// Pooled datagram buffers and packet objects for the UDP inbounds, so a
// steady flow of datagrams allocates nothing per datagram.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "constant/tunnel.h"

namespace vornik::inbound {

inline constexpr std::size_t kUdpBufferSize = 65535;

struct BufferReturn {
  void operator()(std::uint8_t* p) const;
};
// Goes back to the pool when released.
using PooledBuffer = std::unique_ptr<std::uint8_t[], BufferReturn>;
PooledBuffer AcquireBuffer();

SocketAddr FromUdpEndpoint(const boost::asio::ip::udp::endpoint& ep);

// A datagram socket as replies see it: closed under the lock, so a late reply
// never writes to a descriptor number that was reused.
struct ReplySocket {
  std::shared_mutex mu;
  boost::asio::ip::udp::socket socket;
  bool closed = false;
  SocketAddr local;
  explicit ReplySocket(boost::asio::ip::udp::socket s);
  void Close();
  bool Closed();

  // The read loop's receive. It starts under the lock: Close comes from other
  // threads, and an asio socket must not be closed while an operation on it
  // is being started. After Close it fails with operation_aborted.
  template <class Token>
  auto AsyncReceive(boost::asio::mutable_buffer buffer, boost::asio::ip::udp::endpoint& from, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffer, &from](auto handler) {
          std::shared_lock lock(mu);
          if (closed) {
            boost::asio::post(socket.get_executor(),
                              boost::asio::append(std::move(handler), boost::asio::error::operation_aborted,
                                                  std::size_t{0}));
            return;
          }
          socket.async_receive_from(buffer, from, std::move(handler));
        },
        token);
  }
};
// Sends head and data as one datagram without waiting: a full socket buffer
// drops it, as a lossy link would.
Error SendReply(ReplySocket& s, const std::uint8_t* head, std::size_t head_len, std::span<const std::uint8_t> data,
                const boost::asio::ip::udp::endpoint& to);

// A packet whose payload lies in a pooled buffer; Drop hands it back.
class PooledPacket : public UDPPacket {
 public:
  void Fill(PooledBuffer buf, std::size_t offset, std::size_t len, SocketAddr client) {
    std::lock_guard lock(mu_);
    buf_ = std::move(buf);
    offset_ = offset;
    len_ = len;
    client_ = client;
  }
  std::span<const std::uint8_t> Data() const override {
    std::lock_guard lock(mu_);
    return buf_ ? std::span<const std::uint8_t>(buf_.get() + offset_, len_) : std::span<const std::uint8_t>();
  }
  void Drop() override {
    PooledBuffer released;
    std::lock_guard lock(mu_);
    released = std::move(buf_);
    len_ = 0;
  }
  SocketAddr LocalAddr() const override { return client_; }

 private:
  mutable std::mutex mu_;
  PooledBuffer buf_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
  SocketAddr client_;
};

// Packet objects reused once nobody but the pool holds them. The tunnel may
// keep a packet as a flow's reply path for long; the pool then grows.
template <class T>
class PacketPool {
 public:
  std::shared_ptr<T> Acquire() {
    std::size_t n = items_.size();
    for (std::size_t i = 0; i < n && i < kScan; ++i) {
      std::size_t at = (cursor_ + i) % n;
      if (items_[at].use_count() == 1) {
        cursor_ = at + 1;
        return items_[at];
      }
    }
    auto fresh = std::make_shared<T>();
    if (items_.size() < kMaxPooled) items_.push_back(fresh);
    return fresh;
  }

 private:
  static constexpr std::size_t kScan = 16;
  static constexpr std::size_t kMaxPooled = 1024;
  std::vector<std::shared_ptr<T>> items_;
  std::size_t cursor_ = 0;
};

}  // namespace vornik::inbound
