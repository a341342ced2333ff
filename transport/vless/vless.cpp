/*
 * Puts the VLESS request on a stream and hides the server's response header from the reader.
 * Client writes the request and wraps the stream in a VlessConn without waiting for an answer.
 * Writes pass straight through; the first read is parked while ReadHeader and OnHeader take the
 * header off, and is then forwarded with the caller's own buffer and handler. After that, reads go
 * directly to the inner stream. ReadPacket and WritePacket work on top of the returned stream and
 * add the length framing that UDP needs.
 */
#include "transport/vless/vless.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/layered_stream.h"
#include "common/net/stream_helpers.h"

namespace vornik::vless {

namespace asio = boost::asio;
using net::error_code;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::uint8_t kVersion = 0;

class ErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vless"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::bad_response: return "vless: unexpected response version";
      case Errc::truncated_response: return "vless: server closed the connection before responding";
      case Errc::packet_too_large: return "vless: packet too large";
    }
    return "vless: unknown error";
  }
  // The server breaking the protocol, as callers that know no vless see it.
  // Ending before the response header is not: v2ray sends the header with
  // the first bytes of the answer, so a destination that closes without a
  // word ends the stream just so.
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    // Other codes keep a condition in this category, so they do not compare equal to a generic
    // protocol error.
    if (static_cast<Errc>(ev) != Errc::bad_response) return {ev, *this};
    return boost::system::errc::make_error_condition(boost::system::errc::protocol_error);
  }
};

// Passes bytes through once the response header (version, addon length,
// addons) is read off the front.
class VlessConn final : public net::LayeredStream, public std::enable_shared_from_this<VlessConn> {
 public:
  explicit VlessConn(net::StreamPtr inner) : LayeredStream(std::move(inner)) {}


  // Reads take one of three paths: forwarded once the header is gone, answered with the stored
  // error after a failure, or parked in out_ and handler_ while the header is read. There is one
  // parking place, so a second read must not start before the first completes.
  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (header_done_) return inner_->AsyncReadSome(buffer, std::move(handler));
    if (failed_) return net::PostCompletion(get_executor(), std::move(handler), failed_, 0);
    out_ = buffer;
    handler_.emplace(std::move(handler));
    ReadHeader();
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    inner_->AsyncWriteSome(buffers, std::move(handler));
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

 private:
  // Two bytes first, then as many more as the addon length says.
  std::size_t Needed() const { return have_ < 2 ? 2 : 2 + header_[1]; }

  void ReadHeader() {
    // The inner read carries the parked handler's cancellation slot, so cancelling the caller's
    // read also reaches the header read.
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    // Asks for no more than the header still lacks, so no body byte can land in header_. With 3
    // addon bytes, the first request is for 2 bytes; then Needed() is 5 and the next asks for 3.
    inner_->AsyncReadSome(asio::buffer(header_.data() + have_, Needed() - have_),
                          asio::bind_cancellation_slot(slot, [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->OnHeader(ec, n);
                          }));
  }

  void OnHeader(error_code ec, std::size_t n) {
    // Counted before the error is looked at, so bytes that came with a cancelled read are kept and
    // a later read goes on from there.
    have_ += n;
    if (ec == asio::error::eof) ec = Errc::truncated_response;
    if (!ec && header_[0] != kVersion) ec = Errc::bad_response;
    if (ec) {
      // A cancelled read leaves the connection usable. Other errors are stored, and later reads
      // get them without touching the inner stream.
      if (ec != asio::error::operation_aborted) failed_ = ec;
      return Finish(ec);
    }
    if (have_ < Needed()) return ReadHeader();
    header_done_ = true;
    // The handler is moved out and the slot emptied before the read is passed on, so this object
    // no longer holds it when it runs.
    net::IoHandler h(std::move(*handler_));
    handler_.reset();
    inner_->AsyncReadSome(out_, std::move(h));
  }

  void Finish(error_code ec) {
    // Emptied first, because dispatch may run the handler at once and that handler may park a new
    // read in handler_.
    net::IoHandler h(std::move(*handler_));
    handler_.reset();
    asio::dispatch(asio::append(std::move(h), ec, std::size_t{0}));
  }

  // Version, addon length and the longest addons a one-byte length allows.
  std::array<std::uint8_t, 2 + 255> header_{};
  std::size_t have_ = 0;
  std::atomic<bool> header_done_{false};
  error_code failed_;
  // The caller's buffer, kept until the header is off; the caller must keep its memory valid that
  // long.
  asio::mutable_buffer out_;
  std::optional<net::IoHandler> handler_;
};

}  // namespace

const boost::system::error_category& Category() {
  // Error codes compare their categories by address, so there has to be exactly one object.
  static const ErrorCategory category;
  return category;
}

// Found by argument-dependent lookup; with the trait in the header it lets an Errc be assigned to
// an error_code directly.
boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

// The request is version, user id, addon length, command, port and address. The stream comes back
// as soon as that is written; a refusal by the server shows up on a later read.
asio::awaitable<Result<net::StreamPtr>> Client(net::StreamPtr inner, const UserID& id, Command command,
                                               const Target& target) {
  std::string header;
  // Fixed fields up to the address type take 1 + 16 + 1 + 1 + 2 + 1 = 22 bytes. This is a hint: an
  // IPv6 target needs 38 and the string grows.
  header.reserve(22 + 2 + target.host.size());
  header.push_back(static_cast<char>(kVersion));
  header.append(reinterpret_cast<const char*>(id.data()), id.size());
  header.push_back(0);  // no addons: no flow
  header.push_back(static_cast<char>(command));
  // May fail with the port already appended, which does no harm as header is dropped here.
  if (!vmess::AppendPortThenAddress(target, header)) {
    inner->Close();
    co_return Errorf("vless: invalid destination");
  }
  auto [ec, n] = co_await asio::async_write(*inner, asio::buffer(header), kTok);
  if (ec) {
    inner->Close();
    co_return Errorf("vless: writing the request: %w", Error::FromCode(ec));
  }
  co_return net::StreamPtr(std::make_shared<VlessConn>(std::move(inner)));
}

asio::awaitable<std::tuple<net::error_code, std::size_t>> ReadPacket(net::Stream& stream, asio::mutable_buffer into) {
  std::array<std::uint8_t, 2> length;
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(length), kTok);
  if (ec) co_return std::tuple{ec, std::size_t{0}};
  // High byte first: 0x05 0xdc is 1500. A length of 0 is a valid empty datagram and returns 0 with
  // no error.
  std::size_t size = static_cast<std::size_t>(length[0] << 8 | length[1]);
  std::size_t keep = std::min(size, into.size());
  std::tie(ec, n) = co_await asio::async_read(stream, asio::buffer(into.data(), keep), kTok);
  if (ec) co_return std::tuple{ec, std::size_t{0}};
  // Drop what does not fit, as a socket would.
  std::array<std::uint8_t, 512> sink;
  // Reads on to the end of this datagram so that the next call starts at a length field.
  for (std::size_t rest = size - keep; rest != 0;) {
    auto [dec, dn] = co_await asio::async_read(stream, asio::buffer(sink.data(), std::min(rest, sink.size())), kTok);
    if (dec) co_return std::tuple{dec, std::size_t{0}};
    rest -= dn;
  }
  co_return std::tuple{error_code(), keep};
}

asio::awaitable<std::tuple<net::error_code, std::size_t>> WritePacket(net::Stream& stream,
                                                                      asio::const_buffer data) {
  // A longer datagram would have its length cut to 16 bits and put the receiver out of step.
  if (data.size() > 0xffff) co_return std::tuple{error_code(Errc::packet_too_large), std::size_t{0}};
  std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(data.size() >> 8),
                                     static_cast<std::uint8_t>(data.size())};
  std::array<asio::const_buffer, 2> datagram{asio::buffer(length), data};
  auto [ec, n] = co_await asio::async_write(stream, datagram, kTok);
  // The two length bytes are left out of the count, so a full write reports data.size().
  co_return std::tuple{ec, ec ? std::size_t{0} : data.size()};
}

}  // namespace vornik::vless
