/*
 * Recycles fixed-size datagram buffers through one process-wide free list and sends replies on
 * sockets that other threads may close. A buffer from AcquireBuffer comes back through
 * BufferReturn when its PooledBuffer is released, on whatever thread that happens. SendReply holds
 * a socket's lock shared while Close takes it exclusively, so the descriptor stays open for the
 * whole send.
 */
#include "listener/udp_pool.h"

#include <sys/socket.h>

#include <cerrno>

namespace vornik::inbound {

namespace {

// Caps idle memory at 256 buffers of 65535 bytes, about 16 MiB; buffers in use are not counted.
constexpr std::size_t kMaxFree = 256;

struct FreeList {
  std::mutex mu;
  std::vector<std::uint8_t*> items;
};
FreeList& Free() {
  static FreeList* list = new FreeList();
  return *list;
}

}  // namespace

void BufferReturn::operator()(std::uint8_t* p) const {
  if (!p) return;
  FreeList& f = Free();
  {
    std::lock_guard lock(f.mu);
    if (f.items.size() < kMaxFree) {
      f.items.push_back(p);
      return;
    }
  }
  delete[] p;
}

PooledBuffer AcquireBuffer() {
  FreeList& f = Free();
  {
    std::lock_guard lock(f.mu);
    if (!f.items.empty()) {
      std::uint8_t* p = f.items.back();
      f.items.pop_back();
      return PooledBuffer(p);
    }
  }
  return PooledBuffer(new std::uint8_t[kUdpBufferSize]);
}

SocketAddr FromUdpEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  const auto& a = ep.address();
  if (a.is_v4()) return {IpAddr::V4(a.to_v4().to_bytes()), ep.port()};
  // An IPv4 client on a dual-stack socket arrives as an IPv4-mapped IPv6 address, which is what
  // Unmap is for.
  return {IpAddr::V6(a.to_v6().to_bytes()).Unmap(), ep.port()};
}

ReplySocket::ReplySocket(boost::asio::ip::udp::socket s) : socket(std::move(s)) {
  boost::system::error_code ec;
  auto ep = socket.local_endpoint(ec);
  if (!ec) local = FromUdpEndpoint(ep);
}

void ReplySocket::Close() {
  std::unique_lock lock(mu);
  if (closed) return;
  closed = true;
  boost::system::error_code ec;
  socket.close(ec);
}

bool ReplySocket::Closed() {
  std::shared_lock lock(mu);
  return closed;
}

Error SendReply(ReplySocket& s, const std::uint8_t* head, std::size_t head_len, std::span<const std::uint8_t> data,
                const boost::asio::ip::udp::endpoint& to) {
  std::shared_lock lock(s.mu);
  if (s.closed) return Error::New("use of closed network connection");
  // iovec has no const form, hence the casts; sendmsg only reads through them. A reply without a
  // header passes head_len 0, which adds nothing to the datagram.
  iovec iov[2] = {{const_cast<std::uint8_t*>(head), head_len},
                  {const_cast<std::uint8_t*>(data.data()), data.size()}};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  if (::sendmsg(s.socket.native_handle(), &msg, MSG_DONTWAIT) < 0)
    return Error::FromCode(std::error_code(errno, std::generic_category()), "write back");
  return {};
}

}  // namespace vornik::inbound
