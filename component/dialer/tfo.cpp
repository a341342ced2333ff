/*
 * Presents a socket whose connect is still pending as an ordinary stream. LazyStream passes its
 * work to the inner socket stream but, until the connection is known to exist, caps both deadlines
 * at the connect deadline and sends writes through FirstWrite. A successful write or a read that
 * brings data calls Established, which puts the caller's own deadlines in force. The mutex guards
 * the established flag and the saved deadlines, since reads, writes and deadline changes all touch
 * them.
 */
#include "component/dialer/tfo.h"

#include <algorithm>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/error.hpp>

#include "common/net/stream_helpers.h"

namespace vornik::dialer::detail {

namespace {

// Inner completions keep the caller's executor and cancellation.
struct Binder {
  asio::cancellation_slot slot;
  asio::any_completion_executor ex;

  // Build this before the handler is moved from: the slot and executor are read out of it here.
  template <class Handler>
  Binder(const Handler& h, const asio::any_io_executor& fallback)
      : slot(asio::get_associated_cancellation_slot(h)), ex(asio::get_associated_executor(h, fallback)) {}

  template <class F>
  auto operator()(F f) const {
    return asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(f)));
  }
};

}  // namespace

LazyStream::LazyStream(std::shared_ptr<net::SocketStream> inner, SocketAddr remote, net::Deadline connect_deadline)
    : inner_(std::move(inner)), remote_(remote), connect_deadline_(connect_deadline) {
  // Only the inner stream gets the cap. The saved deadlines stay at "none", so Established lifts
  // the cap if the caller sets nothing.
  inner_->SetReadDeadline(connect_deadline_);
  inner_->SetWriteDeadline(connect_deadline_);
}

SocketAddr LazyStream::LocalAddr() const { return inner_->LocalAddr(); }

void LazyStream::Established() {
  std::lock_guard lock(mu_);
  // Both a read and a write can get here; the second call changes nothing.
  if (established_) return;
  established_ = true;
  inner_->SetReadDeadline(read_deadline_);
  inner_->SetWriteDeadline(write_deadline_);
}

bool LazyStream::PastConnectDeadline() const {
  std::lock_guard lock(mu_);
  // Tells whose deadline ran out. With a connect limit of 5 seconds, a caller's deadline of 2
  // seconds stays a timeout, while one of 30 seconds means that the connect limit struck first.
  return !established_ && read_deadline_ > connect_deadline_;
}

void LazyStream::SetReadDeadline(net::Deadline d) {
  std::lock_guard lock(mu_);
  // The full wish is saved even while the earlier connect deadline is the one applied, so that
  // Established can restore it.
  read_deadline_ = d;
  inner_->SetReadDeadline(established_ ? d : std::min(d, connect_deadline_));
}

void LazyStream::SetWriteDeadline(net::Deadline d) {
  std::lock_guard lock(mu_);
  write_deadline_ = d;
  inner_->SetWriteDeadline(established_ ? d : std::min(d, connect_deadline_));
}

void LazyStream::AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) {
  Binder bind(handler, get_executor());
  inner_->AsyncReadSome(buffer, net::IoHandler(bind([self = shared_from_this(), h = std::move(handler)](
                                                       net::error_code ec, std::size_t n) mutable {
    // Received bytes prove that the peer answered; an empty read proves nothing and leaves the cap
    // in place.
    if (!ec && n > 0) {
      self->Established();
    } else if (ec == asio::error::timed_out && self->PastConnectDeadline()) {
      // Nothing was ever written, so no connection came to be.
      ec = asio::error::eof;
    }
    std::move(h)(ec, n);
  })));
}

// The first write starts the handshake. Without a Fast Open cookie the
// kernel sends a bare SYN and reports EINPROGRESS: wait until the socket is
// writable (connected or failed) and send again.
struct LazyStream::FirstWrite : std::enable_shared_from_this<FirstWrite> {
  std::shared_ptr<LazyStream> stream;
  net::BufferList buffers;
  net::IoHandler handler;
  // Declared after stream and handler because its initialiser reads both, and members are
  // initialised in declaration order.
  Binder bind;

  FirstWrite(std::shared_ptr<LazyStream> s, std::span<const asio::const_buffer> bs, net::IoHandler h)
      : stream(std::move(s)), buffers(bs), handler(std::move(h)), bind(handler, stream->get_executor()) {}

  void Send() {
    std::span<const asio::const_buffer> span(buffers.begin(), buffers.end());
    // The captured shared pointer keeps this operation alive, as nobody else holds it once
    // AsyncWriteSome has returned.
    stream->inner_->AsyncWriteSome(span, net::IoHandler(bind([op = shared_from_this()](net::error_code ec,
                                                                                     std::size_t n) {
      op->Sent(ec, n);
    })));
  }

  void Sent(net::error_code ec, std::size_t n) {
    if (ec == asio::error::in_progress || ec == asio::error::would_block) {
      stream->inner_->AsyncWait(net::SocketStream::WaitType::wait_write,
                                net::SocketStream::WaitHandler(bind([op = shared_from_this()](net::error_code ec) {
                                  // A failed wait, such as a cancellation or an expired deadline,
                                  // ends the write with no bytes sent.
                                  if (ec) return op->Finish(ec, 0);
                                  op->Send();
                                })));
      return;
    }
    if (!ec) stream->Established();
    Finish(ec, n);
  }

  void Finish(net::error_code ec, std::size_t n) {
    // The handler is moved out first, so the operation no longer holds it while it runs. Finish
    // may run only once.
    auto h = std::move(handler);
    std::move(h)(ec, n);
  }
};

void LazyStream::AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) {
  bool established;
  {
    // The lock covers just the flag; it is released before the write starts, because completing
    // that write may call Established, which takes it again.
    std::lock_guard lock(mu_);
    established = established_;
  }
  if (established) return inner_->AsyncWriteSome(buffers, std::move(handler));
  std::make_shared<FirstWrite>(shared_from_this(), buffers, std::move(handler))->Send();
}

}  // namespace vornik::dialer::detail
