/*
 * Carries one byte stream as a single session of length-prefixed frames over an inner stream.
 * Writes are cut into frames and sent from wbuf_; the first frame names the destination and later
 * ones only the session. Reads gather carrier bytes in raw_, where ContinueRead alternates between
 * ParseFrame, handing payload to the caller, and ReadMore. The end frame is held back while a data
 * write is running, so frames never interleave. One read and one write may be pending at a time,
 * as each direction has a single set of buffers.
 */
#include "transport/muxcool/muxcool.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include "common/net/layered_stream.h"
#include "common/net/stream_helpers.h"

namespace vornik::muxcool {
namespace {

using net::error_code;
namespace asio = boost::asio;

constexpr std::uint16_t kSession = 1;
enum Status : std::uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
constexpr std::uint8_t kHasData = 1;
constexpr std::size_t kFramePayload = 16 * 1024;
// With 16 KiB frames this caps one write at 65536 bytes; the caller is told how much was taken and
// sends the rest itself.
constexpr std::size_t kBatchFrames = 4;
// Bounds what ParseFrame waits for: a frame head is at most 2 + 512 + 2 = 516 bytes, well within
// the read buffer.
constexpr std::size_t kMaxMeta = 512;

void PutU16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// The metadata of a session's first frame: network TCP and the destination.
std::vector<std::uint8_t> NewMeta(const Target& t) {
  // Session id (two bytes), status, option and network. AppendMeta patches the option at index 3,
  // so this order must stay.
  std::vector<std::uint8_t> m{0, 0, kNew, 0, 1};
  m[0] = kSession >> 8;
  m[1] = kSession & 0xff;
  PutU16(m, t.port);
  error_code ec;
  // The literal test picks the address form: type 1 with 4 bytes, type 3 with 16 bytes, otherwise
  // type 2 with a length byte and the name. For "example.com" the metadata is 5 + 2 + 1 + 1 + 11 =
  // 20 bytes.
  auto ip = asio::ip::make_address(t.host, ec);
  if (!ec && ip.is_v4()) {
    m.push_back(1);
    auto b = ip.to_v4().to_bytes();
    m.insert(m.end(), b.begin(), b.end());
  } else if (!ec) {
    m.push_back(3);
    auto b = ip.to_v6().to_bytes();
    m.insert(m.end(), b.begin(), b.end());
  } else {
    m.push_back(2);
    // The length byte and the copy below use the same limit of 255, so the frame stays consistent
    // for a longer name.
    m.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(t.host.size(), 255)));
    m.insert(m.end(), t.host.begin(), t.host.begin() + std::min<std::size_t>(t.host.size(), 255));
  }
  return m;
}

class MuxConn final : public net::LayeredStream, public std::enable_shared_from_this<MuxConn> {
 public:
  MuxConn(net::StreamPtr inner, Target target) : LayeredStream(std::move(inner)), new_meta_(NewMeta(target)) {}


  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    if (buffer.size() == 0) return net::PostCompletion(get_executor(), std::move(handler), {}, 0);
    out_ = buffer;
    read_handler_.emplace(std::move(handler));
    ContinueRead();
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    if (write_shut_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::broken_pipe, 0);
    net::BufferList input(buffers);
    std::size_t total = input.Bytes();
    if (total == 0) return net::PostCompletion(get_executor(), std::move(handler), {}, 0);
    wbuf_.clear();
    std::size_t consumed = 0;
    // A first write of 40000 bytes becomes a new frame of 16384 bytes and two keep frames of 16384
    // and 7232.
    for (std::size_t i = 0; i < kBatchFrames && consumed < total; ++i) {
      std::size_t take = std::min(kFramePayload, total - consumed);
      AppendMeta(wbuf_, opened_ ? kKeep : kNew, kHasData);
      opened_ = true;
      PutU16(wbuf_, take);
      for (std::size_t left = take; left != 0;) {
        const auto& b = *input.begin();
        std::size_t n = std::min(left, b.size());
        auto* p = static_cast<const std::uint8_t*>(b.data());
        wbuf_.insert(wbuf_.end(), p, p + n);
        input.Consume(n);
        left -= n;
      }
      consumed += take;
    }
    // Tells ShutdownWrite that wbuf_ is on its way, so that it leaves the end frame to the
    // completion below.
    writing_ = true;
    asio::async_write(*inner_, asio::buffer(wbuf_),
                      [self = shared_from_this(), h = std::move(handler), consumed](error_code ec, std::size_t) mutable {
                        self->writing_ = false;
                        asio::dispatch(asio::append(std::move(h), ec, ec ? 0 : consumed));
                        // The handler may already have run inside dispatch, but it cannot have
                        // started another data write: end_pending_ is only set together with
                        // write_shut_, which makes AsyncWriteSome refuse.
                        if (self->end_pending_) self->SendEnd();
                      });
  }

  // The end frame closes our side of the session; the server's answer
  // goes on until its own end frame.
  void ShutdownWrite() override {
    if (write_shut_) return;
    write_shut_ = true;
    if (writing_) {
      end_pending_ = true;
    } else {
      SendEnd();
    }
  }
  void Close() override {
    closed_ = true;
    inner_->Close();
  }

 private:
  void AppendMeta(std::vector<std::uint8_t>& out, Status status, std::uint8_t option) const {
    std::size_t at = out.size();
    // Room for the length, filled in at the end when the size is known. It is addressed by index
    // because the inserts may move the vector's memory.
    out.resize(at + 2);
    if (status == kNew) {
      out.insert(out.end(), new_meta_.begin(), new_meta_.end());
      out[at + 2 + 3] = option;
    } else {
      out.insert(out.end(), {kSession >> 8, kSession & 0xff, status, option});
    }
    // The length does not count its own two bytes: a keep frame with data starts 0, 4, 0, 1, 2, 1,
    // and the payload length follows.
    std::size_t len = out.size() - at - 2;
    out[at] = static_cast<std::uint8_t>(len >> 8);
    out[at + 1] = static_cast<std::uint8_t>(len & 0xff);
  }

  // The end frame (after the session's start when nothing was written), in
  // one write that never overlaps a data write: the end waits for it.
  void SendEnd() {
    end_pending_ = false;
    // Shared with the completion, which keeps the bytes alive until they are written; wbuf_ is not
    // touched.
    auto frames = std::make_shared<std::vector<std::uint8_t>>();
    if (!opened_) AppendMeta(*frames, kNew, 0);
    opened_ = true;
    AppendMeta(*frames, kEnd, 0);
    asio::async_write(*inner_, asio::buffer(*frames), [frames](error_code, std::size_t) {});
  }

  void Finish(error_code ec, std::size_t n) {
    // Moved out and cleared before completing, so the slot is free when the handler starts the
    // next read.
    net::IoHandler h(std::move(*read_handler_));
    read_handler_.reset();
    net::PostCompletion(get_executor(), std::move(h), ec, n);
  }

  void ContinueRead() {
    for (;;) {
      // Tested only once the payload is used up, so data attached to the end frame is skipped
      // before the reader sees eof.
      if (data_left_ == 0 && end_after_data_) session_ended_ = true;
      std::size_t avail = rend_ - rpos_;
      if (data_left_ != 0 && avail != 0) {
        std::size_t n = std::min(data_left_, avail);
        if (!discard_) n = std::min(n, out_.size());
        if (!discard_) std::memcpy(out_.data(), raw_.data() + rpos_, n);
        rpos_ += n;
        data_left_ -= n;
        // One read returns bytes of one frame at most; skipped payload loops on instead, as it
        // gives the caller nothing.
        if (!discard_) return Finish({}, n);
        continue;
      }
      // Buffered payload was served above, so errors and the end reach the reader after the data
      // that came before them.
      if (failed_) return Finish(failed_, 0);
      if (session_ended_) return Finish(asio::error::eof, 0);
      // Inside a payload any single byte is progress; between frames ParseFrame says how many
      // bytes the head still lacks.
      std::size_t need = data_left_ != 0 ? 1 : ParseFrame();
      if (need == 0) continue;
      // The carrier ended inside a frame, or before the session's end.
      if (ended_) return Finish(ended_, 0);
      return ReadMore(need);
    }
  }

  // Takes the next frame's head; the bytes it still needs, 0 on progress.
  std::size_t ParseFrame() {
    std::size_t avail = rend_ - rpos_;
    const std::uint8_t* p = raw_.data() + rpos_;
    if (avail < 2) return 2 - avail;
    std::size_t meta = static_cast<std::size_t>(p[0]) << 8 | p[1];
    // Four bytes are the id, status and option that are read below without further checks.
    if (meta < 4 || meta > kMaxMeta) {
      failed_ = asio::error::invalid_argument;
      return 0;
    }
    const std::uint8_t* m = p + 2;
    // The option byte is looked at only when the whole metadata is there. If it is not, has_data
    // is false but head still exceeds avail, so the function asks for more.
    bool has_data = avail >= 2 + meta && (m[3] & kHasData);
    std::size_t head = 2 + meta + (has_data ? 2 : 0);
    if (avail < head) return head - avail;
    std::uint16_t id = static_cast<std::uint16_t>(m[0] << 8 | m[1]);
    std::uint8_t status = m[2];
    // Nothing is consumed before the head is complete, so a short one is parsed again from its
    // start. For 0, 4, 0, 1, 2, 1, 0, 5 the head is 8 bytes and data_left_ becomes 5.
    rpos_ += head;
    data_left_ = has_data ? (static_cast<std::size_t>(p[2 + meta]) << 8 | p[3 + meta]) : 0;
    bool ours = id == kSession;
    // Payload of other sessions, keep-alives and end frames must still be counted through, or the
    // next head would be looked for in the wrong place.
    discard_ = !ours || status == kKeepAlive || status == kEnd;
    if (ours && status == kEnd) end_after_data_ = true;
    return 0;
  }

  void ReadMore(std::size_t need) {
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    // Unread bytes move to the front when the tail is too short. The vector starts empty, so the
    // first read also grows it to 32 KiB.
    if (raw_.size() - rend_ < need || raw_.size() < 32 * 1024) {
      std::memmove(raw_.data(), raw_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
      raw_.resize(std::max<std::size_t>({rend_ + need, 32 * 1024, raw_.size()}));
    }
    auto slot = asio::get_associated_cancellation_slot(*read_handler_);
    inner_->AsyncReadSome(asio::buffer(raw_.data() + rend_, raw_.size() - rend_),
                          asio::bind_cancellation_slot(slot, [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->rend_ += n;
                            if (ec) self->ended_ = ec;
                            // Eof goes on to ContinueRead, which first serves what is buffered and
                            // reports ended_ only when it needs more bytes.
                            if (ec && ec != asio::error::eof) return self->Finish(ec, 0);
                            self->ContinueRead();
                          }));
  }

  std::vector<std::uint8_t> new_meta_;
  std::vector<std::uint8_t> wbuf_;
  std::vector<std::uint8_t> raw_;
  // Unread carrier bytes are raw_[rpos_, rend_).
  std::size_t rpos_ = 0, rend_ = 0;
  // Payload of the current frame not yet delivered or skipped; 0 means a frame head comes next.
  std::size_t data_left_ = 0;
  bool discard_ = false;
  bool end_after_data_ = false;
  bool session_ended_ = false;
  asio::mutable_buffer out_;
  std::optional<net::IoHandler> read_handler_;
  // ended_ is how the carrier stopped, failed_ a frame that could not be parsed. Both stay set for
  // later reads.
  error_code ended_, failed_;
  bool opened_ = false, writing_ = false, write_shut_ = false, end_pending_ = false, closed_ = false;
};

}  // namespace

net::StreamPtr Client(net::StreamPtr inner, Target target) {
  // Sends nothing yet: the session's start leaves with the first non-empty write or with
  // ShutdownWrite.
  return std::make_shared<MuxConn>(std::move(inner), std::move(target));
}

}  // namespace vornik::muxcool
