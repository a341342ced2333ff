/*
 * Asks one time server for the clock offset over a datagram stream. Query dials, sends a single
 * 48-byte request, then reads answers until one passes Parse, a read fails or the deadline ends
 * the wait; it does not send again. One deadline, set at the start, is given to the dialer and
 * bounds the reads. Parse ties an answer to its request by the cookie and turns four timestamps,
 * two local and two from the server, into offset and delay.
 */
#include "ntp/client.h"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/socket_stream.h"

namespace vornik::ntp {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using udp = asio::ip::udp;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kPacketSize = 48;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kUnixToNtpSeconds = 2'208'988'800;  // 1900-01-01 to 1970-01-01

// 32.32 fixed-point seconds since 1900, wrapping every era; differences of two
// such stamps stay right across an era change as long as they are < 68 years.
std::uint64_t ToNtpTime(system_clock::time_point t) {
  std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / kNanosPerSecond, rem = ns % kNanosPerSecond;
  // Division truncates towards zero, so times before 1970 need a borrow to keep the fraction
  // positive: -0.25 s gives sec 0 and rem -250,000,000, which become -1 and 750,000,000.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --sec;
  }
  auto whole = static_cast<std::uint32_t>(sec + kUnixToNtpSeconds);
  // rem is below 2^30, so the shift stays within 64 bits. Half a second gives 2^31, the top bit of
  // the fraction.
  auto frac = static_cast<std::uint32_t>((static_cast<std::uint64_t>(rem) << 32) / kNanosPerSecond);
  return (static_cast<std::uint64_t>(whole) << 32) | frac;
}

// a - b as signed 32.32 fixed point.
__int128 NtpDiff(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b); }

// The product can exceed 64 bits, hence __int128. Half a second is 2^31; times 10^9 and shifted
// right by 32 it gives 500,000,000 ns.
nanoseconds FixedToNanos(__int128 fixed) { return nanoseconds(static_cast<std::int64_t>((fixed * kNanosPerSecond) >> 32)); }

std::uint64_t ReadU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void WriteU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// The transmit field of a request carries a random cookie instead of the
// client's time: the server echoes it as origin, so an answer that matches it
// is the answer to this request, and an off-path sender cannot guess it.
std::uint64_t NewCookie() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t v;
  // Zero is left out so that an answer whose origin field was left unset cannot match.
  do v = rng();
  while (v == 0);
  return v;
}

// Checks one received datagram against the request; fills the response from
// the four timestamps or returns the reason to discard it.
Error Parse(std::span<const std::uint8_t> p, std::uint64_t cookie, std::uint64_t t1, std::uint64_t t4,
            Response& out) {
  if (p.size() < kPacketSize) return Errorf("short answer (%d bytes)", p.size());
  // Leap, version and mode share the first byte as 2, 3 and 3 bits: 0x24 is leap 0, version 4,
  // mode 4.
  int leap = p[0] >> 6, version = (p[0] >> 3) & 7, mode = p[0] & 7;
  if (mode != 4) return Errorf("not a server answer (mode %d)", mode);
  if (version < 1 || version > 4) return Errorf("unsupported version %d", version);
  // Checked ahead of the stratum, so an unrelated datagram is not reported as the server's
  // refusal.
  if (ReadU64(&p[24]) != cookie) return Error::New("origin timestamp mismatch");
  int stratum = p[1];
  if (stratum == 0) {
    std::string code;
    for (int i = 12; i < 16; ++i)
      if (p[i] >= 0x20 && p[i] < 0x7f) code.push_back(static_cast<char>(p[i]));
    return Errorf("kiss of death %q", code);
  }
  if (leap == 3 || stratum >= 16) return Error::New("server clock not synchronised");
  std::uint64_t t2 = ReadU64(&p[32]), t3 = ReadU64(&p[40]);
  if (t3 == 0) return Error::New("zero transmit timestamp");
  out.stratum = stratum;
  // In seconds, with t1=10, t2=15, t3=16 and t4=13, the offset is (5 + 3) / 2 = 4, the server
  // being ahead, and the delay is 3 - 1 = 2, the round trip without the server's own second. The
  // offset is exact only if both directions take equally long.
  out.offset = FixedToNanos((NtpDiff(t2, t1) + NtpDiff(t3, t4)) / 2);
  out.delay = FixedToNanos(NtpDiff(t4, t1) - NtpDiff(t3, t2));
  return {};
}

// "[a:b]:123" gives host "a:b" and port "123". Without brackets exactly one colon is allowed,
// since "a:b:123" would leave open where the host ends. An empty host or port fails.
bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
  std::size_t colon;
  if (!address.empty() && address[0] == '[') {
    std::size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string::npos || address.find(':') != colon) return false;
    host = address.substr(0, colon);
  }
  port = address.substr(colon + 1);
  return !host.empty() && !port.empty();
}

Error CodeError(std::string_view context, boost::system::error_code ec) {
  return Errorf("%s: %w", context, Error::FromCode(ec));
}

}  // namespace

Dialer DirectDialer() {
  return [](const std::string& address, net::Deadline deadline) -> asio::awaitable<Result<net::StreamPtr>> {
    std::string host, port;
    if (!SplitAddress(address, host, port)) co_return Errorf("invalid server address %q", address);
    auto ex = co_await asio::this_coro::executor;
    // The look-up runs on the resolver's own thread; the deadline abandons it.
    auto resolver = std::make_shared<udp::resolver>(ex);
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    // The handler shares ownership of the resolver because it may still run after this coroutine
    // has finished. The timer.cancel() below normally makes it see an error and do nothing.
    timer.async_wait([resolver](boost::system::error_code ec) {
      if (!ec) resolver->cancel();
    });
    auto [ec, results] = co_await resolver->async_resolve(host, port, udp::resolver::numeric_service, kUse);
    timer.cancel();
    if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    if (ec) co_return CodeError(Sprintf("resolve %s", host), ec);
    std::vector<Error> errors;
    for (const auto& entry : results) {
      udp::socket sock(ex);
      boost::system::error_code err;
      sock.open(entry.endpoint().protocol(), err);
      // Connecting a datagram socket sends nothing; it fixes the peer and fails if there is no
      // route, and then the next address is tried. Success does not mean that a server answers.
      if (!err) sock.connect(entry.endpoint(), err);
      if (!err) {
        // A connected datagram socket reads and writes whole datagrams through the stream calls.
        auto protocol = asio::generic::stream_protocol(entry.endpoint().protocol().family(), IPPROTO_UDP);
        net::SocketStream::Socket stream_socket(ex);
        stream_socket.assign(protocol, sock.release(), err);
        if (!err) co_return net::StreamPtr(std::make_shared<net::SocketStream>(std::move(stream_socket)));
      }
      errors.push_back(CodeError(Sprintf("connect %s", entry.endpoint().address().to_string()), err));
    }
    if (errors.empty()) co_return Errorf("resolve %s: no address", host);
    co_return Error::Join(std::move(errors));
  };
}

asio::awaitable<Result<Response>> Query(const Dialer& dial, const std::string& address,
                                        std::chrono::milliseconds timeout) {
  const net::Deadline deadline = net::Clock::now() + timeout;
  auto dialed = co_await dial(address, deadline);
  if (!dialed) co_return Errorf("dial %s: %w", address, dialed.error());
  net::StreamPtr stream = std::move(dialed.value());
  // The stream's deadline bounds every wait below, whatever carries the datagrams.
  stream->SetDeadline(deadline);
  // Closes the stream on each way out from here on. Declared after stream, it is destroyed first,
  // while the reference is still valid.
  struct Closer {
    net::Stream& s;
    ~Closer() { s.Close(); }
  } closer{*stream};

  std::array<std::uint8_t, kPacketSize> request{};
  request[0] = (4 << 3) | 3;  // no leap warning, version 4, client
  const std::uint64_t cookie = NewCookie();
  WriteU64(&request[40], cookie);
  // Taken right before the write, and t4 right after the read, so that other work here adds little
  // to the measured delay.
  const std::uint64_t t1 = ToNtpTime(system_clock::now());
  auto [send_ec, sent] = co_await stream->async_write_some(asio::buffer(request), kUse);
  if (send_ec) co_return CodeError(Sprintf("write %s", address), send_ec);

  std::array<std::uint8_t, 1024> buf;
  Error rejected;
  for (;;) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), kUse);
    const std::uint64_t t4 = ToNtpTime(system_clock::now());
    if (ec == asio::error::timed_out) {
      std::string text = rejected ? Sprintf("invalid answer from %s: %s", address, rejected)
                                  : Sprintf("no answer from %s within %s", address, FormatDuration(timeout));
      co_return Error::FromCode(std::make_error_code(std::errc::timed_out), std::move(text));
    }
    // On this socket a zero-length datagram looks like the end of a stream. With n = 0 Parse
    // rejects it as short and the loop goes on.
    if (ec == asio::error::eof) n = 0;  // an empty datagram
    else if (ec) co_return CodeError(Sprintf("read %s", address), ec);
    Response response;
    // A rejected datagram does not end the query, as a stray one may come before the real answer.
    // Only the latest reason is kept, for the time-out text.
    rejected = Parse(std::span<const std::uint8_t>(buf.data(), n), cookie, t1, t4, response);
    if (!rejected) co_return response;
  }
}

std::string FormatDuration(nanoseconds d) {
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  // Magnitude as unsigned so the most negative value has one too.
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string out = v < 0 ? "-" : "";
  // Pads to the full width before trimming zeros: 1005 ns leaves the value 5, which becomes "005"
  // and prints as "1.005µs".
  auto fraction = [](std::uint64_t value, int digits) {
    std::string f = std::to_string(value);
    f.insert(0, digits - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? f : "." + f;
  };
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) return out + std::to_string(u / 1000) + fraction(u % 1000, 3) + "µs";
  if (u < 1'000'000'000) return out + std::to_string(u / 1'000'000) + fraction(u % 1'000'000, 6) + "ms";
  std::uint64_t sec = u / 1'000'000'000;
  if (sec >= 3600) out += std::to_string(sec / 3600) + "h";
  // Tests the total, not the minutes, so 3600 s prints as "1h0m0s".
  if (sec >= 60) out += std::to_string(sec / 60 % 60) + "m";
  return out + std::to_string(sec % 60) + fraction(u % 1'000'000'000, 9) + "s";
}

}  // namespace vornik::ntp
