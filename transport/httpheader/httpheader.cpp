/*
 * Wraps a stream so that the first write is preceded by a request head and the first read strips a
 * response head. Client builds the head text once, and HeaderStream keeps it in request_ until a
 * write has carried it out. The first read runs the ReadFirst coroutine, which collects the
 * answer's head and keeps the bytes behind it in leftover_. Once request_ is empty, and leftover_
 * is used up, calls go straight to the inner stream. Reading and writing keep separate state, so
 * either may come first.
 */
#include "transport/httpheader/httpheader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <tuple>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/layered_stream.h"
#include "common/net/protocol_error.h"
#include "common/net/stream_helpers.h"

namespace vornik::httpheader {

namespace asio = boost::asio;
using net::error_code;

namespace {

// Tested before each read and not after, so up to 16384 + 4096 bytes can be gathered, and a head
// whose end arrives in that last piece is still accepted.
constexpr std::size_t kMaxResponseHead = 16 * 1024;

class HeaderCategory final : public net::ProtocolErrorCategory {
 public:
  const char* name() const noexcept override { return "httpheader"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::not_http: return "http header: the server's answer is not HTTP";
      case Errc::head_too_long: return "http header: the server's answer head is too long";
    }
    return "http header: unknown error";
  }
};

// The list must not be empty: size() - 1 would wrap round and the index would run past the end.
// RequestHead checks this before both calls. The generator is per thread, so no lock is needed.
const std::string& Pick(const std::vector<std::string>& values) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng)];
}

// Setting bit 0x20 folds ASCII case: 'H' is 0x48 and becomes 0x68, 'h'. Some punctuation folds
// together too, but against "host" only the same letters in either case can match.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

std::string RequestHead(const Config& c) {
  std::string path = c.paths.empty() ? "/" : Pick(c.paths);
  // A picked "a" becomes "/a", and a picked empty string becomes "/".
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  std::string head = (c.method.empty() ? "GET" : c.method) + " " + path + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [name, values] : c.headers) {
    // A header without values is left out before the host test, so a Host entry with an empty list
    // still gets c.host below.
    if (values.empty()) continue;
    host = host || SameName(name, "host");
    head += name + ": " + Pick(values) + "\r\n";
  }
  if (!host) head += "Host: " + c.host + "\r\n";
  return head + "\r\n";
}

class HeaderStream final : public net::LayeredStream, public std::enable_shared_from_this<HeaderStream> {
 public:
  HeaderStream(net::StreamPtr inner, std::string head) : LayeredStream(std::move(inner)), request_(std::move(head)) {}


  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    // Both conditions are needed: before the head is read, offset_ and leftover_.size() are both 0
    // and would look like used-up leftovers.
    if (head_read_ && offset_ == leftover_.size()) return inner_->AsyncReadSome(buffer, std::move(handler));
    // Fetched before the handler is moved into the lambda. Binding it to the coroutine lets a
    // cancelled read reach the inner read it is waiting in.
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(get_executor(), ReadFirst(shared_from_this(), buffer),
                   asio::bind_cancellation_slot(
                       slot, [h = std::move(handler)](std::exception_ptr e, std::tuple<error_code, std::size_t> r) mutable {
                         auto [ec, n] = r;
                         if (e) ec = asio::error::operation_aborted;
                         asio::dispatch(asio::append(std::move(h), ec, n));
                       }));
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    if (closed_) return net::PostCompletion(get_executor(), std::move(handler), asio::error::operation_aborted, 0);
    if (request_.empty()) return inner_->AsyncWriteSome(buffers, std::move(handler));
    // The head and the first bytes leave together, as one segment when they fit.
    std::array<asio::const_buffer, net::BufferList::kMax + 1> all;
    std::size_t k = 0, n = 0;
    all[k++] = asio::buffer(request_);
    for (const auto& b : buffers) {
      // Buffers beyond the array are not sent, and n leaves them out, so the caller learns how
      // much is still to be written.
      if (k == all.size()) break;
      all[k++] = b;
      n += b.size();
    }
    std::vector<asio::const_buffer> seq(all.begin(), all.begin() + k);
    asio::async_write(*inner_, seq,
                      [self = shared_from_this(), h = std::move(handler), n](error_code ec, std::size_t) mutable {
                        // An empty request_ marks the head as sent. It can be released only here,
                        // because the write refers to its memory until it completes; the swap also
                        // frees that memory.
                        if (!ec) std::string().swap(self->request_);
                        // The head's bytes are not counted: the caller is told only of its own.
                        asio::dispatch(asio::append(std::move(h), ec, ec ? 0 : n));
                      });
  }

  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override {
    closed_ = true;
    inner_->Close();
  }

 private:
  static asio::awaitable<std::tuple<error_code, std::size_t>> ReadFirst(std::shared_ptr<HeaderStream> self,
                                                                        asio::mutable_buffer out) {
    auto& s = *self;
    if (!s.head_read_) {
      std::string head;
      std::array<char, 4096> buf;
      std::size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > kMaxResponseHead) co_return std::tuple{error_code(Errc::head_too_long), std::size_t{0}};
        auto [ec, n] = co_await s.inner_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::tuple{ec, std::size_t{0}};
        head.append(buf.data(), n);
        // Fewer than five bytes decide nothing yet; from five on, a wrong start fails without
        // waiting for the size limit. The status code is not looked at.
        if (head.size() >= 5 && head.compare(0, 5, "HTTP/") != 0)
          co_return std::tuple{error_code(Errc::not_http), std::size_t{0}};
      }
      // With "HTTP/1.1 200 OK", a blank line and then "abc", end is 15 and the leftover starts at
      // 19.
      s.leftover_ = head.substr(end + 4);
      s.head_read_ = true;
      // Nothing to hand over yet, so the read goes on into the caller's buffer instead of
      // completing with zero bytes.
      if (s.leftover_.empty()) {
        auto [ec, n] = co_await s.inner_->async_read_some(out, asio::as_tuple(asio::use_awaitable));
        co_return std::tuple{ec, n};
      }
    }
    // A small buffer takes part of the leftover; offset_ remembers where the next read continues.
    std::size_t n = std::min(out.size(), s.leftover_.size() - s.offset_);
    std::memcpy(out.data(), s.leftover_.data() + s.offset_, n);
    s.offset_ += n;
    co_return std::tuple{error_code(), n};
  }

  std::string request_;  // until it is written
  bool head_read_ = false;
  std::string leftover_;  // what came behind the response head
  std::size_t offset_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

const boost::system::error_category& Category() {
  // One object for the whole program, since error categories are compared by address.
  static const HeaderCategory category;
  return category;
}

net::StreamPtr Client(net::StreamPtr inner, const Config& config) {
  return std::make_shared<HeaderStream>(std::move(inner), RequestHead(config));
}

}  // namespace vornik::httpheader
