/*
 * Joins two in-memory streams through a shared Core, so bytes written at one end are read at the
 * other. Each direction is a Channel with a bounded Ring and one waiting slot per side, so an end
 * may have at most one read and one write outstanding. An operation completes at once or is parked
 * until the other end, a deadline, a cancellation or a close finishes it. Core's mutex guards this
 * state, and handlers gathered in Completions are posted only after it is released.
 */
#include "common/net/pipe.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/stream_helpers.h"

namespace vornik::net {
namespace {

// The values also index End::deadlines.
enum Dir { kRead = 0, kWrite = 1 };

class Ring {
 public:
  // With no capacity, a write arriving before its read would stay parked, because Read takes bytes
  // only from the ring.
  explicit Ring(std::size_t capacity) : cap_(std::max<std::size_t>(capacity, 1)) {}

  std::size_t Size() const { return size_; }
  std::size_t Space() const { return cap_ - size_; }

  // Copies what fits from src and consumes it there.
  std::size_t Put(BufferList& src) {
    std::size_t total = 0;
    while (Space() != 0 && !src.Empty()) {
      if (!data_) data_ = std::make_unique<std::uint8_t[]>(cap_);
      // Free space may wrap, taking two passes. With capacity 8, head 6 and size 1, the tail is 7:
      // one byte goes there and up to six more start at 0.
      std::size_t tail = (head_ + size_) % cap_;
      std::size_t n = asio::buffer_copy(asio::buffer(data_.get() + tail, std::min(cap_ - tail, Space())), src);
      src.Consume(n);
      size_ += n;
      total += n;
    }
    return total;
  }

  std::size_t Take(asio::mutable_buffer dst) {
    std::size_t total = 0;
    while (size_ != 0 && dst.size() != 0) {
      std::size_t n = asio::buffer_copy(dst, asio::buffer(data_.get() + head_, std::min(cap_ - head_, size_)));
      dst += n;
      head_ = (head_ + n) % cap_;
      size_ -= n;
      total += n;
    }
    // Restarting at 0 lets the next bytes lie in one piece.
    if (size_ == 0) head_ = 0;
    return total;
  }

  void Release() {
    data_.reset();
    head_ = size_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;  // allocated on first need
  std::size_t cap_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// An operation waiting for the other end.
struct Pending {
  bool active = false;
  // Tells this operation from a later one in the same slot, so a late cancellation can't end the
  // wrong one.
  std::uint64_t id = 0;
  IoHandler handler;
  asio::any_completion_executor work;  // keeps the caller's executor running meanwhile
  // Refers to the caller's memory, which must stay valid until the operation completes. Readers
  // use this field and writers the next.
  asio::mutable_buffer read_buf;
  BufferList write_bufs;
};

struct Channel {
  explicit Channel(std::size_t cap) : ring(cap) {}
  Ring ring;
  bool shut = false;  // the writer is done: eof once drained
  Pending reader;
  Pending writer;
};

struct DeadlineState {
  Deadline deadline = kNoDeadline;
  // Raised whenever the deadline changes or the end closes, which voids timer waits begun earlier.
  std::uint64_t generation = 0;
  std::optional<asio::steady_timer> timer;
  bool Past() const { return deadline != kNoDeadline && Clock::now() >= deadline; }
};

struct End {
  asio::any_io_executor ex;
  SocketAddr local, remote;
  bool closed = false;
  DeadlineState deadlines[2];
};

// Handlers are collected under the lock and posted after it is released.
struct Completions {
  struct Item {
    IoHandler handler;
    asio::any_completion_executor work;
    asio::any_io_executor ex;
    error_code ec;
    std::size_t n = 0;
  };
  // Four is the most one call can add: Close may finish a read and a write at both ends. Add
  // doesn't check the bound.
  std::array<Item, 4> items;
  std::size_t count = 0;

  void Add(IoHandler h, const asio::any_io_executor& ex, error_code ec, std::size_t n,
           asio::any_completion_executor work = {}) {
    Item& it = items[count++];
    it.handler.swap(h);
    it.work = std::move(work);
    it.ex = ex;
    it.ec = ec;
    it.n = n;
  }
  // Users declare their Completions before the lock guard; destruction runs in reverse, so the
  // mutex is already free when this posts.
  ~Completions() {
    for (std::size_t i = 0; i < count; ++i) {
      auto& it = items[i];
      PostCompletion(it.ex, std::move(it.handler), it.ec, it.n);
    }
  }
};

// End e writes channel e and reads channel 1 - e.
struct Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex0, asio::any_io_executor ex1, const PipeOptions& o)
      : channels{Channel(o.buffer_size), Channel(o.buffer_size)} {
    ends[0].ex = std::move(ex0);
    ends[1].ex = std::move(ex1);
    // The addresses are crossed: one end's local address is the other's remote.
    ends[0].local = ends[1].remote = o.first_addr;
    ends[1].local = ends[0].remote = o.second_addr;
  }

  std::mutex mu;
  Channel channels[2];
  End ends[2];
  std::uint64_t next_id = 0;

  // A read waits in the channel the other end writes, so end 0 reads through channels[1].reader
  // and writes through channels[0].writer.
  Pending& Op(int e, int dir) { return dir == kRead ? channels[1 - e].reader : channels[e].writer; }

  // Needs the mutex held. It does nothing when no operation is waiting, so callers needn't check,
  // and clearing active ensures a single completion.
  void Finish(int e, int dir, error_code ec, std::size_t n, Completions& done) {
    Pending& p = Op(e, dir);
    if (!p.active) return;
    p.active = false;
    done.Add(std::move(p.handler), ends[e].ex, ec, n, std::move(p.work));
  }

  void Park(int e, int dir, IoHandler handler) {
    Pending& p = Op(e, dir);
    p.active = true;
    p.id = ++next_id;
    p.work = asio::prefer(asio::get_associated_executor(handler, ends[e].ex),
                          asio::execution::outstanding_work.tracked);
    // The slot must be fetched before the swap below takes the handler away.
    auto slot = asio::get_associated_cancellation_slot(handler);
    p.handler.swap(handler);
    if (slot.is_connected()) {
      // Holds Core weakly, so a cancellation slot that outlives the pipe doesn't keep it alive.
      slot.assign([weak = weak_from_this(), e, dir, id = p.id](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        Completions done;
        std::lock_guard lock(self->mu);
        Pending& p = self->Op(e, dir);
        if (p.active && p.id == id) self->Finish(e, dir, asio::error::operation_aborted, 0, done);
      });
    }
  }

  // After a read made room: a waiting writer moves in.
  void Refill(int writer_end, Completions& done) {
    Channel& ch = channels[writer_end];
    if (!ch.writer.active) return;
    // A partial move completes the write. With capacity 4 and ten bytes parked, a read that drains
    // the ring lets four in, and the writer is told 4.
    std::size_t n = ch.ring.Put(ch.writer.write_bufs);
    if (n != 0) Finish(writer_end, kWrite, {}, n, done);
  }

  void Read(int e, asio::mutable_buffer buf, IoHandler handler) {
    Completions done;
    std::lock_guard lock(mu);
    End& me = ends[e];
    Channel& in = channels[1 - e];
    if (me.closed) return done.Add(std::move(handler), me.ex, asio::error::operation_aborted, 0);
    if (me.deadlines[kRead].Past()) return done.Add(std::move(handler), me.ex, asio::error::timed_out, 0);
    if (buf.size() == 0) return done.Add(std::move(handler), me.ex, {}, 0);
    // Buffered bytes are tested before shut, so data sent ahead of a shutdown still arrives before
    // eof. Taking them must precede Refill, which needs the room.
    if (in.ring.Size() != 0) {
      done.Add(std::move(handler), me.ex, {}, in.ring.Take(buf));
      return Refill(1 - e, done);
    }
    if (in.shut) return done.Add(std::move(handler), me.ex, asio::error::eof, 0);
    // Reached only with an empty ring. No writer can be waiting then, since writers park only on a
    // full ring and Refill serves them after each take.
    in.reader.read_buf = buf;
    Park(e, kRead, std::move(handler));
  }

  void Write(int e, std::span<const asio::const_buffer> bufs, IoHandler handler) {
    Completions done;
    std::lock_guard lock(mu);
    End& me = ends[e];
    Channel& out = channels[e];
    if (me.closed) return done.Add(std::move(handler), me.ex, asio::error::operation_aborted, 0);
    if (me.deadlines[kWrite].Past()) return done.Add(std::move(handler), me.ex, asio::error::timed_out, 0);
    if (out.shut || ends[1 - e].closed) return done.Add(std::move(handler), me.ex, asio::error::broken_pipe, 0);
    BufferList src(bufs);
    std::size_t total = 0;
    // An empty write must not wake the reader, which would then complete with zero bytes.
    if (out.reader.active && !src.Empty()) {
      // A waiting reader means an empty buffer: hand the bytes straight over.
      std::size_t n = asio::buffer_copy(out.reader.read_buf, src);
      src.Consume(n);
      total += n;
      Finish(1 - e, kRead, {}, n, done);
    }
    // What the reader didn't take goes to the ring. Ten bytes against a 3-byte reader and capacity
    // 4 report 7, leaving the last three to the caller.
    total += out.ring.Put(src);
    if (total != 0 || src.Empty()) return done.Add(std::move(handler), me.ex, {}, total);
    out.writer.write_bufs = src;
    Park(e, kWrite, std::move(handler));
  }

  // Bytes already in the ring stay for the peer. A parked reader means there are none, so it can
  // get eof at once.
  void ShutdownWrite(int e) {
    Completions done;
    std::lock_guard lock(mu);
    Channel& out = channels[e];
    if (ends[e].closed || out.shut) return;
    out.shut = true;
    Finish(1 - e, kRead, asio::error::eof, 0, done);
    Finish(e, kWrite, asio::error::broken_pipe, 0, done);
  }

  void Close(int e) {
    Completions done;
    std::lock_guard lock(mu);
    End& me = ends[e];
    // Makes a second call harmless; the destructor calls Close even after an explicit one.
    if (me.closed) return;
    me.closed = true;
    Finish(e, kRead, asio::error::operation_aborted, 0, done);
    Finish(e, kWrite, asio::error::operation_aborted, 0, done);
    // This end's outgoing ring is kept, so the peer can drain it before seeing eof.
    channels[e].shut = true;
    Finish(1 - e, kRead, asio::error::eof, 0, done);
    // Nobody will read what the peer sent here.
    Finish(1 - e, kWrite, asio::error::broken_pipe, 0, done);
    channels[1 - e].ring.Release();
    for (auto& d : me.deadlines) {
      // Cancelling can't recall a timer handler that is already queued; the changed generation
      // makes it do nothing.
      ++d.generation;
      if (d.timer) d.timer->cancel();
    }
  }

  void SetDeadline(int e, int dir, Deadline deadline) {
    Completions done;
    std::lock_guard lock(mu);
    End& me = ends[e];
    DeadlineState& d = me.deadlines[dir];
    d.deadline = deadline;
    // Raised before either return, so an earlier timer can't expire under the new setting.
    std::uint64_t gen = ++d.generation;
    if (me.closed) return;
    // A deadline already past fails the parked operation here; later ones are refused by the Past
    // checks in Read and Write.
    if (deadline == kNoDeadline || d.Past()) {
      if (d.timer) d.timer->cancel();
      if (deadline != kNoDeadline) Finish(e, dir, asio::error::timed_out, 0, done);
      return;
    }
    if (!d.timer) d.timer.emplace(me.ex);
    d.timer->expires_at(deadline);
    // The timer belongs to Core, so a strong pointer in its handler would keep Core alive until
    // the deadline.
    d.timer->async_wait([weak = weak_from_this(), e, dir, gen](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      Completions done;
      std::lock_guard lock(self->mu);
      if (self->ends[e].deadlines[dir].generation == gen) self->Finish(e, dir, asio::error::timed_out, 0, done);
    });
  }
};

// A thin handle naming one side of Core. Destroying it closes only that side, and Core lives on
// while the other end holds it.
class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Core> core, int e) : core_(std::move(core)), e_(e) {}
  ~PipeEnd() override { core_->Close(e_); }

  // Read without the lock, as are the addresses, because they don't change after construction.
  executor_type get_executor() override { return core_->ends[e_].ex; }
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    core_->Read(e_, buffer, std::move(handler));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, IoHandler handler) override {
    core_->Write(e_, buffers, std::move(handler));
  }
  void ShutdownWrite() override { core_->ShutdownWrite(e_); }
  void Close() override { core_->Close(e_); }
  SocketAddr LocalAddr() const override { return core_->ends[e_].local; }
  SocketAddr RemoteAddr() const override { return core_->ends[e_].remote; }
  void SetReadDeadline(Deadline d) override { core_->SetDeadline(e_, kRead, d); }
  void SetWriteDeadline(Deadline d) override { core_->SetDeadline(e_, kWrite, d); }

 private:
  std::shared_ptr<Core> core_;
  int e_;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> MakePipe(asio::any_io_executor ex, const PipeOptions& options) {
  return MakePipe(ex, ex, options);
}

std::pair<StreamPtr, StreamPtr> MakePipe(asio::any_io_executor first_ex, asio::any_io_executor second_ex,
                                         const PipeOptions& options) {
  // The first stream returned is end 0, with first_ex and first_addr; the second is end 1.
  auto core = std::make_shared<Core>(std::move(first_ex), std::move(second_ex), options);
  return {std::make_shared<PipeEnd>(core, 0), std::make_shared<PipeEnd>(core, 1)};
}

}  // namespace vornik::net
