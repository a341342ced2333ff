// A protocol layered on another stream: its executor, addresses and
// deadlines are the inner stream's.
#pragma once

#include <utility>

#include "common/net/stream.h"

namespace vornik::net {

class LayeredStream : public Stream {
 public:
  explicit LayeredStream(StreamPtr inner) : inner_(std::move(inner)) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }

 protected:
  StreamPtr inner_;
};

}  // namespace vornik::net
