#include "constant/adapters.h"

namespace vornik {

const Error ErrNotSupport = Error::New("not supported");

void Connection::AppendToChains(const ProxyAdapter& adapter) {
  chain_.push_back(adapter.Name());
  provider_chain_.push_back(adapter.ProxyInfo().ProviderName);
}

namespace {

class StreamConn final : public Conn {
 public:
  explicit StreamConn(net::StreamPtr s) : s_(std::move(s)) {}
  executor_type get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer b, net::IoHandler h) override { s_->AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(std::span<const boost::asio::const_buffer> b, net::IoHandler h) override {
    s_->AsyncWriteSome(b, std::move(h));
  }
  void ShutdownWrite() override { s_->ShutdownWrite(); }
  void Close() override { s_->Close(); }
  SocketAddr LocalAddr() const override { return s_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { s_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { s_->SetWriteDeadline(d); }
  net::SocketStream* PassThroughSocket() override { return s_->PassThroughSocket(); }

 private:
  net::StreamPtr s_;
};

}  // namespace

ConnPtr NewConn(net::StreamPtr stream, std::string remote_destination) {
  auto c = std::make_shared<StreamConn>(std::move(stream));
  c->SetRemoteDestination(std::move(remote_destination));
  return c;
}

}  // namespace vornik
