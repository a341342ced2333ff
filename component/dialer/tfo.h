// A TCP Fast Open connection handed out before it exists: the socket's
// connect was deferred (TCP_FASTOPEN_CONNECT), so the first write sends the
// SYN carrying its bytes. Until then a 5-second deadline from creation bounds
// both directions; a read that runs into it ends with eof.
#pragma once

#include <memory>
#include <mutex>

#include "common/net/socket_stream.h"

namespace vornik::dialer::detail {

namespace asio = boost::asio;

class LazyStream final : public net::Stream, public std::enable_shared_from_this<LazyStream> {
 public:
  // remote: the deferred socket cannot name its peer yet.
  LazyStream(std::shared_ptr<net::SocketStream> inner, SocketAddr remote, net::Deadline connect_deadline);

  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override;
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override;
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  SocketAddr LocalAddr() const override;
  SocketAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(net::Deadline d) override;
  void SetWriteDeadline(net::Deadline d) override;

 private:
  struct FirstWrite;
  void Established();
  bool PastConnectDeadline() const;

  std::shared_ptr<net::SocketStream> inner_;
  SocketAddr remote_;
  net::Deadline connect_deadline_;
  mutable std::mutex mu_;
  bool established_ = false;
  net::Deadline read_deadline_ = net::kNoDeadline;
  net::Deadline write_deadline_ = net::kNoDeadline;
};

}  // namespace vornik::dialer::detail
