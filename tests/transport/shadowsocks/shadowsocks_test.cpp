// The Shadowsocks outbound end to end: against shadowsocks-libev's ss-server
// for every AEAD cipher, against our own server for the 2022 ciphers and
// UDP-over-TCP, against servers that misbehave, and its primitives against
// published vectors.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/shadowsocks.h"
#include "tests/transport/shadowsocks/ss_peers.h"
#include "transport/shadowsocks/crypto.h"

namespace vornik {
// Lives in namespace vornik, beside Error, so that argument-dependent lookup finds it from inside
// gtest's own stream templates. Must() relies on it to print why an adapter was refused; an Error
// that tests false prints as <nil>.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.Message() : "<nil>"); }
}  // namespace vornik

namespace vornik::shadowsocks::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using outbound::test::StartScripted;
using outbound::test::StartTcpEcho;
using outbound::test::StartUdpEcho;
using tcp = asio::ip::tcp;
// With this token an operation hands back its error code as the first tuple element instead of
// throwing, so the coroutines below can turn a failure into text or simply stop.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Takes two digits at a time, so "0a1f" gives {0x0a, 0x1f}. An odd last digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// High nibble first, lower case: the byte 0xaf becomes "af". The expected strings in the vector
// tests are written the same way.
std::string ToHex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Runs the test coroutine on a private io_context; a hang fails the test.
template <class F>
void RunCo(F&& f, std::chrono::milliseconds limit = 20s) {
  // The coroutine factory may capture by reference, because it and the caller's locals outlive
  // this blocking call. A lambda coroutine reads its captures through the lambda object, which
  // therefore has to live until the run ends.
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  // The completion handler stops the context, so leftover timers or sockets do not hold the run
  // until the limit. The exception is kept and rethrown below, where gtest reports it against the
  // running test.
  asio::co_spawn(io, std::forward<F>(f)(), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  // Returns when stopped, when the limit passes, or early when no work is left. In the last two
  // cases done is still false and the test fails.
  io.run_for(limit);
  EXPECT_TRUE(done) << "the test coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
}

// ip has to be a valid address literal, since the parse result is dereferenced unchecked. Host is
// left alone, so the destination is named by its address and not by a domain.
Metadata Dest(const std::string& ip, std::uint16_t port, NetWork network = NetWork::TCP) {
  Metadata md;
  md.NetWork = network;
  md.DstIP = *IpAddr::Parse(ip);
  md.DstPort = port;
  return md;
}

// UDP is switched on for every adapter made here, so the same options serve both TcpEcho and
// UdpEcho. Tests that need a plugin or UDP over TCP set those fields on the returned copy.
outbound::ShadowSocksOption Option(std::uint16_t port, const std::string& cipher, const std::string& password) {
  outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = cipher;
  o.Password = password;
  o.UDP = true;
  return o;
}

// A refusal is recorded as a test failure but does not end the test, so the result may be nullptr.
// Callers that go on to use the adapter check it with ASSERT_TRUE first.
ProxyAdapterPtr Must(Result<ProxyAdapterPtr> r) {
  EXPECT_TRUE(r.ok()) << (r ? Error() : r.error());
  return r ? *r : nullptr;
}

// The step of 7 repeats after 26 bytes; adding i / 251 shifts it by one letter every 251 bytes, so
// blocks swapped at a distance of 26 still differ. For example s[0] is 'a', s[1] is 'h', and
// s[251] is 'q' where the plain step would give 'p'.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Sends message through a TCP dial to an echo origin and expects it back
// (written and read at once, so large messages do not stall); "" when it did.
std::string TcpEcho(const ProxyAdapterPtr& adapter, const Metadata& dest, const std::string& message) {
  // This text stays if the coroutine never reaches a verdict, so a run cut off by RunCo cannot be
  // taken for the empty string that means success.
  std::string result = "did not run";
  RunCo([&]() -> asio::awaitable<void> {
    Metadata md = dest;
    auto conn = co_await adapter->DialContext(md);
    if (!conn) {
      result = "dial: " + conn.error().Message();
      co_return;
    }
    ConnPtr c = *conn;
    // Shorter than RunCo's 20 s limit, so a stalled relay comes back as a read or write error with
    // a message, not just as a coroutine that did not finish.
    c->SetDeadline(net::Clock::now() + 10s);
    std::string back(message.size(), '\0');
    auto write = [&]() -> asio::awaitable<net::error_code> {
      auto [ec, n] = co_await asio::async_write(*c, asio::buffer(message), kTok);
      co_return ec;
    };
    auto read = [&]() -> asio::awaitable<net::error_code> {
      auto [ec, n] = co_await asio::async_read(*c, asio::buffer(back), kTok);
      co_return ec;
    };
    // Both lambdas return their error as a value and do not throw, so && waits for the two of them
    // and yields both codes. If the write fails, the read still ends by the deadline at the
    // latest. The write error is reported first.
    auto [wec, rec] = co_await (write() && read());
    c->Close();
    if (wec) result = "write: " + wec.message();
    else if (rec) result = "read: " + rec.message();
    else result = back == message ? "" : "echo differs";
  });
  return result;
}

// Two datagrams through a packet connection to a UDP echo origin.
std::string UdpEcho(const ProxyAdapterPtr& adapter, std::uint16_t echo_port) {
  std::string result = "did not run";
  RunCo([&]() -> asio::awaitable<void> {
    Metadata md = Dest("127.0.0.1", echo_port, NetWork::UDP);
    auto pc = co_await adapter->ListenPacketContext(md);
    if (!pc) {
      result = "listen: " + pc.error().Message();
      co_return;
    }
    PacketConnPtr conn = *pc;
    // A lost datagram is not sent again, so without this deadline the read would wait until RunCo
    // gives up and the result would not say which step failed.
    conn->SetReadDeadline(net::Clock::now() + 5s);
    SocketAddr to{*IpAddr::Parse("127.0.0.1"), echo_port};
    // Two sends over one connection show that its state survives the first exchange. The second,
    // at 1400 bytes, is near the size of a full Ethernet packet.
    for (std::string message : {std::string("first datagram"), Pattern(1400)}) {
      auto [wec, w] = co_await conn->WriteTo(asio::buffer(message), to);
      if (wec) {
        result = "write: " + wec.message();
        co_return;
      }
      // Larger than either message, so a reply with extra bytes shows up as a different length and
      // is not silently cut to the right one.
      std::string back(2048, '\0');
      auto [rec, n, from] = co_await conn->ReadFrom(asio::buffer(back));
      if (rec) {
        result = "read: " + rec.message();
        co_return;
      }
      back.resize(n);
      // The source address is checked too: the reply carries the origin's address inside the
      // sealed packet, and it must come back as the address the datagram was sent to.
      if (back != message || from != to) {
        result = "echo differs from " + from.String();
        co_return;
      }
    }
    conn->Close();
    result = "";
  });
  return result;
}

// ---- primitives ---------------------------------------------------------------------

TEST(ShadowsocksPrimitives, PublishedVectors) {
  std::array<std::uint8_t, 32> out;
  // BLAKE3 of the empty input.
  Blake3({}, out);
  EXPECT_EQ(ToHex(out), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  // HChaCha20, draft-irtf-cfrg-xchacha section 2.2.1, after another key
  // (each datagram re-keys the same context).
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = Hex("000000090000004a0000000031415927");
  // Sets the first byte to 7 and the rest to zero. The call with this key goes first, so a context
  // that kept its old key would give the wrong output for the vector that follows.
  std::array<std::uint8_t, 32> other_key{7};
  HChaCha20(other_key, std::span<const std::uint8_t, 16>(nonce.data(), 16), out);
  HChaCha20(std::span<const std::uint8_t, 32>(key.data(), 32), std::span<const std::uint8_t, 16>(nonce.data(), 16),
            out);
  EXPECT_EQ(ToHex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  // HKDF-SHA1, RFC 5869 test case 4.
  std::vector<std::uint8_t> okm(42);
  // The arguments are key material, salt, info and output. SHA-1 yields 20 bytes a round, so 42
  // bytes take three rounds (20 + 20 + 2) and cover chaining as well as a cut last block.
  HkdfSha1(Hex("0b0b0b0b0b0b0b0b0b0b0b"), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(ToHex(okm), "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

// Each row must be turned down by NewShadowSocks itself, with the exact text a user would see.
// Nothing is dialled, so port 1 needs no listener and matters just for the message prefix.
TEST(ShadowsocksOptions, RefusedAtParseTime) {
  struct Case {
    std::string cipher, password, plugin;
    int uot_version;
    std::string message;
  } cases[] = {
      {"rc4-md5", "x", "", 0, "ss 127.0.0.1:1 initialize error: cipher rc4-md5 not supported"},
      {"aes-128-gcm", "x", "", 3, "ss 127.0.0.1:1 initialize error: unknown udp over tcp protocol version: 3"},
      {"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", 0,
       "ss 127.0.0.1:1 initialize error: 2022-blake3-aes-128-gcm: bad key: 32 bytes, want 16"},
      {"2022-blake3-aes-256-gcm", "not base64!", "", 0,
       "ss 127.0.0.1:1 initialize error: 2022-blake3-aes-256-gcm: the password is not a base64 key"},
      {"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAA==:AAAAAAAAAAAAAAAAAAAAAA==", "", 0,
       "ss 127.0.0.1:1 initialize error: 2022-blake3-aes-128-gcm: multiple keys (identity headers) not supported"},
  };
  for (const auto& c : cases) {
    auto o = Option(1, c.cipher, c.password);
    o.Plugin = c.plugin;
    // A version of 0 in the table stands for UDP over TCP switched off; any other value switches
    // it on and asks for that version.
    o.UDPOverTCP = c.uot_version != 0;
    o.UDPOverTCPVersion = c.uot_version;
    auto r = outbound::NewShadowSocks(o);
    // Must be an ASSERT, because the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // A plugin loads with its mode, and without one says so.
  auto plugin = Option(1, "aes-128-gcm", "x");
  plugin.Plugin = "obfs";
  plugin.PluginOpts = YAML::Load("{mode: http}");
  EXPECT_TRUE(outbound::NewShadowSocks(plugin).ok());
  plugin.PluginOpts = YAML::Node();
  auto no_mode = outbound::NewShadowSocks(plugin);
  ASSERT_FALSE(no_mode.ok());
  EXPECT_EQ(no_mode.error().Message(), "ss 127.0.0.1:1 initialize error: '' has unset fields: mode");
  // Spellings of older clients are the same ciphers.
  EXPECT_TRUE(outbound::NewShadowSocks(Option(1, "AEAD_CHACHA20_POLY1305", "x")).ok());
}

// ---- ss-server ----------------------------------------------------------------------

class SsServerInterop : public ::testing::TestWithParam<const char*> {
 protected:
  // Members are initialised in declaration order and the origins below start on this loop, so it
  // has to come first. It is also destroyed last.
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  // Just the target is IPv6 here; the client still reaches ss-server over 127.0.0.1. This checks
  // how an IPv6 address is written into the request.
  std::uint16_t echo6 = StartTcpEcho(loop, "::1");
  std::uint16_t udp_echo = StartUdpEcho(loop, "127.0.0.1");
};

TEST_P(SsServerInterop, TcpAndUdpBothWays) {
  auto server = StartSsServer(GetParam(), "test password");
  // A non-empty error means the program was not found or did not listen after its retries. The
  // test is then skipped, so machines without ss-server still pass the suite.
  if (!server->error.empty()) GTEST_SKIP() << server->error;
  auto adapter = Must(outbound::NewShadowSocks(Option(server->port, GetParam(), "test password")));
  ASSERT_TRUE(adapter);
  EXPECT_EQ(TcpEcho(adapter, Dest("127.0.0.1", echo), "hello"), "");
  EXPECT_EQ(TcpEcho(adapter, Dest("::1", echo6), "hello over IPv6"), "");
  // Many chunks, some split across reads.
  EXPECT_EQ(TcpEcho(adapter, Dest("127.0.0.1", echo), Pattern(300000)), "");
  EXPECT_EQ(UdpEcho(adapter, udp_echo), "");
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SsServerInterop,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"));

// ---- our own server: 2022 and UDP over TCP --------------------------------------------

struct OwnCase {
  const char* cipher;
  const char* password;
};

// For the 2022 ciphers the password is the key itself in base64 and must decode to the cipher's
// key size: 16 bytes for aes-128, 32 for the other two. The last row is an older cipher with a
// free-form password, so our server is exercised with both protocol generations.
const OwnCase kOwnCases[] = {
    {"2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg=="},
    {"2022-blake3-aes-256-gcm", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
    {"2022-blake3-chacha20-poly1305", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
    {"aes-128-gcm", "own"},
};

class OwnServer : public ::testing::TestWithParam<OwnCase> {
 protected:
  // The order of these members matters: the origins and the server run on loop, and port is
  // initialised from method.
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  std::uint16_t udp_echo = StartUdpEcho(loop, "127.0.0.1");
  // The server is given the same cipher and password that the tests put into the client's options,
  // so both ends derive matching keys.
  MethodPtr method = *Method::New(GetParam().cipher, GetParam().password);
  std::uint16_t port = StartOwnServer(loop, method);
};

TEST_P(OwnServer, TcpUdpAndUdpOverTcp) {
  auto adapter = Must(outbound::NewShadowSocks(Option(port, GetParam().cipher, GetParam().password)));
  ASSERT_TRUE(adapter);
  EXPECT_EQ(TcpEcho(adapter, Dest("127.0.0.1", echo), "hello"), "");
  // A chunk's length field has two bytes, so a chunk holds at most 65535 bytes and 300000 bytes
  // need at least five. This exercises nonce counting and reassembly, which "hello" does not.
  EXPECT_EQ(TcpEcho(adapter, Dest("127.0.0.1", echo), Pattern(300000)), "");
  EXPECT_EQ(UdpEcho(adapter, udp_echo), "");
  // The versions open differently: for version 2 our server first reads a request from the stream,
  // while for version 1 packet headers follow at once. Both have to carry the same two datagrams.
  for (int version : {1, 2}) {
    SCOPED_TRACE("udp-over-tcp version " + std::to_string(version));
    auto o = Option(port, GetParam().cipher, GetParam().password);
    o.UDPOverTCP = true;
    o.UDPOverTCPVersion = version;
    auto uot = Must(outbound::NewShadowSocks(o));
    ASSERT_TRUE(uot);
    // The server takes plain UDP on the same port, so a successful echo alone would not tell which
    // way the datagrams went.
    EXPECT_TRUE(uot->SupportUOT());
    EXPECT_EQ(UdpEcho(uot, udp_echo), "");
  }
}

TEST_P(OwnServer, ServerFirstProtocol) {
  // The origin speaks first: a read before any write must still send the
  // request, or both ends wait for ever.
  std::uint16_t greeter = StartScripted(loop, [](tcp::socket& s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(std::string("220 ready\r\n")), kTok);
  });
  auto adapter = Must(outbound::NewShadowSocks(Option(port, GetParam().cipher, GetParam().password)));
  std::string got;
  RunCo([&]() -> asio::awaitable<void> {
    Metadata md = Dest("127.0.0.1", greeter);
    auto conn = co_await adapter->DialContext(md);
    if (!conn) co_return;
    (*conn)->SetDeadline(net::Clock::now() + 5s);
    // The greeting "220 ready\r\n" is 11 bytes long. async_read completes when the buffer is full,
    // so the test does not depend on when the origin closes. After a failed dial got stays empty
    // and the comparison fails.
    got.resize(11);
    auto [ec, n] = co_await asio::async_read(**conn, asio::buffer(got), kTok);
    if (ec) got = ec.message();
  });
  EXPECT_EQ(got, "220 ready\r\n");
}

INSTANTIATE_TEST_SUITE_P(Ciphers, OwnServer, ::testing::ValuesIn(kOwnCases),
                         [](const auto& info) {
                           // gtest accepts just letters, digits and underscores in parameter
                           // names, so "2022-blake3-aes-128-gcm" becomes
                           // "2022_blake3_aes_128_gcm". Names must also be unique, so a second row
                           // with the same cipher would need more than the cipher in its name.
                           std::string n = info.param.cipher;
                           for (auto& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// ---- the 2022 request as bytes ---------------------------------------------------------

// Opens one sealed chunk with OpenSSL directly, apart from the transport's code.
std::optional<std::vector<std::uint8_t>> OpenChunk(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key,
                                                   std::uint64_t counter, std::span<const std::uint8_t> sealed) {
  // A sealed chunk is the ciphertext followed by a 16-byte tag, so anything shorter cannot be one,
  // and the subtraction below would wrap.
  if (sealed.size() < 16) return std::nullopt;
  std::uint8_t nonce[12] = {};
  // The nonce is the chunk counter in little-endian order, padded with zeros to 12 bytes: counter
  // 1 gives 01 followed by eleven zero bytes.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::vector<std::uint8_t> out(sealed.size() - 16);
  // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer, while sealed is read-only.
  std::vector<std::uint8_t> tag(sealed.end() - 16, sealed.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, f = 0;
  // The tag has to be set before the final call, which is the step that compares it. Until that
  // returns 1 the bytes in out are unauthenticated, so they are returned just when the whole chain
  // succeeds.
  bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nonce) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(out.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

TEST(Shadowsocks2022, RequestLayoutOnTheWire) {
  // salt(16) | seal(type 0, timestamp, length) | seal(address, padding length, padding, data)
  PeerLoop loop;
  // Carries the captured bytes from the scripted peer to the test. It is set once the client has
  // closed, so the test sees the complete request however TCP split it.
  std::promise<std::vector<std::uint8_t>> captured;
  std::uint16_t port = StartScripted(loop, [&captured](tcp::socket& s) -> asio::awaitable<void> {
    std::vector<std::uint8_t> all, buf(4096);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
      if (ec) break;
      all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    captured.set_value(all);
  });
  const std::string psk_b64 = "MDEyMzQ1Njc4OWFiY2RlZg==";  // "0123456789abcdef"
  auto adapter = Must(outbound::NewShadowSocks(Option(port, "2022-blake3-aes-128-gcm", psk_b64)));
  // Taken before the dial, as a reference for the timestamp the client puts into its header.
  std::uint64_t sent_at = UnixSeconds();
  RunCo([&]() -> asio::awaitable<void> {
    Metadata md;
    // Host is set and no address is, so the request must carry the name itself and leave resolving
    // to the server.
    md.Host = "example.com";
    md.DstPort = 443;
    auto conn = co_await adapter->DialContext(md);
    if (!conn) co_return;
    // The peer never answers, so this also shows that the request leaves with the first write and
    // does not wait for the server.
    co_await asio::async_write(**conn, asio::buffer(std::string("hello")), kTok);
    (*conn)->Close();
  });
  auto future = captured.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  std::vector<std::uint8_t> wire = future.get();
  // 16 bytes of salt, then the fixed header: type 1 + timestamp 8 + length 2 = 11 bytes, plus a
  // 16-byte tag = 27. Checked first so that the spans below stay inside the buffer.
  ASSERT_GE(wire.size(), 16u + 27u);

  const std::string psk = "0123456789abcdef";
  std::array<std::uint8_t, 16> subkey;
  // The session key comes from the pre-shared key and the salt in the first 16 wire bytes, the
  // same two inputs a server has.
  SessionSubkey2022({reinterpret_cast<const std::uint8_t*>(psk.data()), 16}, {wire.data(), 16}, subkey);
  auto fixed = OpenChunk(EVP_aes_128_gcm(), subkey, 0, {wire.data() + 16, 27});
  ASSERT_TRUE(fixed) << "fixed header does not open";
  ASSERT_EQ(fixed->size(), 11u);
  EXPECT_EQ((*fixed)[0], 0);  // client stream
  std::uint64_t ts = BE64(fixed->data() + 1);
  // The values are unsigned, so the smaller is taken from the larger; a plain difference would
  // wrap if the two clocks read in the other order. Two seconds leave room for a slow run.
  EXPECT_LE(ts > sent_at ? ts - sent_at : sent_at - ts, 2u);
  std::size_t var_len = BE16(fixed->data() + 9);
  // Equality, not a lower bound: the request must end with the variable header's tag. Here var_len
  // is 22 (address 15, padding length 2, "hello" 5), so 16 + 27 + 22 + 16 = 81 bytes.
  ASSERT_EQ(wire.size(), 16u + 27u + var_len + 16u);
  // Starts at 43 = 16 + 27, right after the fixed header, and uses counter 1, since both chunks
  // share one key and the nonce moves on by one per chunk.
  auto var = OpenChunk(EVP_aes_128_gcm(), subkey, 1, {wire.data() + 43, var_len + 16});
  ASSERT_TRUE(var) << "variable header does not open";
  // 3 marks a domain name and 11 is the length of "example.com".
  std::vector<std::uint8_t> want = {3, 11};
  for (char c : std::string("example.com")) want.push_back(static_cast<std::uint8_t>(c));
  // Port 443 is 0x01bb, high byte first. Then comes a padding length of 0, as the request already
  // carries data, and the data itself.
  for (int b : {0x01, 0xbb, 0x00, 0x00, int('h'), int('e'), int('l'), int('l'), int('o')}) want.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(ToHex(*var), ToHex(want));
}

// ---- servers that misbehave ------------------------------------------------------------

// Dials, writes, and reads once under a 3 s deadline; the failure text.
std::string FirstReadFailure(const ProxyAdapterPtr& adapter, const Metadata& dest) {
  std::string out = "did not run";
  auto start = std::chrono::steady_clock::now();
  RunCo([&]() -> asio::awaitable<void> {
    Metadata md = dest;
    auto conn = co_await adapter->DialContext(md);
    if (!conn) {
      out = "dial: " + conn.error().Message();
      co_return;
    }
    (*conn)->SetDeadline(net::Clock::now() + 3s);
    // The result is ignored on purpose: a peer that refuses the request is judged by what the
    // following read reports.
    co_await asio::async_write(**conn, asio::buffer(std::string("ping")), kTok);
    std::array<char, 64> buf;
    auto [ec, n] = co_await (*conn)->async_read_some(asio::buffer(buf), kTok);
    out = ec ? StreamError(ec).Message() : "read " + std::to_string(n) + " bytes";
    (*conn)->Close();
  });
  // Two seconds above the read deadline, so a read that ends at the deadline still passes here and
  // one that ignores it does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "hung";
  return out;
}

TEST(ShadowsocksBadPeers, FailFastWithAClearMessage) {
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  // 200 bytes are enough for the client to reach the tag check in both cases: 32 + 18 for the salt
  // and first length chunk of aes-256-gcm, 16 + 43 for the salt and response header of the 2022
  // cipher. A shorter answer could end as a truncated stream instead.
  std::uint16_t garbage = StartScripted(loop, [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 4096> buf;
    co_await s.async_read_some(asio::buffer(buf), kTok);
    co_await asio::async_write(s, asio::buffer(std::string(200, 'x')), kTok);
  });
  // Reads the request before closing, since closing a TCP socket with unread data can send a
  // reset, and the client would then not see a plain end of file.
  std::uint16_t hangs_up = StartScripted(loop, [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 4096> buf;
    co_await s.async_read_some(asio::buffer(buf), kTok);
  });
  // Eight bytes are half of the 16-byte salt of aes-128-gcm, so the stream ends inside it. That
  // must be told apart from a close before any answer, which is an ordinary end of file.
  std::uint16_t half_salt = StartScripted(loop, [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 4096> buf;
    co_await s.async_read_some(asio::buffer(buf), kTok);
    co_await asio::async_write(s, asio::buffer(std::string(8, 's')), kTok);
  });
  // When a request does not open with this key, our server drops the connection without a reply,
  // so the client with another key or cipher sees an end of file.
  auto own = StartOwnServer(loop, *Method::New("2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg=="));

  struct Case {
    std::string name;
    outbound::ShadowSocksOption option;
    std::string message;
  } cases[] = {
      {"garbage answer", Option(garbage, "aes-256-gcm", "pw"),
       "shadowsocks: message authentication failed (wrong password or cipher?)"},
      {"garbage answer 2022", Option(garbage, "2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg=="),
       "shadowsocks: message authentication failed (wrong password or cipher?)"},
      {"closes before answering", Option(hangs_up, "chacha20-ietf-poly1305", "pw"), "End of file"},
      {"closes inside the salt", Option(half_salt, "aes-128-gcm", "pw"), "shadowsocks: stream truncated"},
      {"other key (2022)", Option(own, "2022-blake3-aes-128-gcm", "ZmVkY2JhOTg3NjU0MzIxMA=="), "End of file"},
      {"other cipher (2022)", Option(own, "2022-blake3-chacha20-poly1305", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="),
       "End of file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = Must(outbound::NewShadowSocks(c.option));
    ASSERT_TRUE(adapter);
    // The destination is a live echo origin, so a request accepted by mistake would show up as
    // "read 4 bytes".
    EXPECT_EQ(FirstReadFailure(adapter, Dest("127.0.0.1", echo)), c.message);
  }
}

TEST(ShadowsocksBadPeers, WrongPasswordAtSsServerEndsAtTheDeadline) {
  // ss-server stays silent on a failed request (against probing), so the
  // caller's deadline is what ends the read.
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  auto server = StartSsServer("aes-128-gcm", "right");
  if (!server->error.empty()) GTEST_SKIP() << server->error;
  auto adapter = Must(outbound::NewShadowSocks(Option(server->port, "aes-128-gcm", "wrong")));
  std::string failure = FirstReadFailure(adapter, Dest("127.0.0.1", echo));
  // Several endings are accepted because a server may also close or reset the connection instead
  // of staying silent. A read that delivers bytes is not among them.
  EXPECT_TRUE(failure == "i/o timeout" || failure == "Connection timed out" || failure == "End of file" ||
              failure.find("reset") != std::string::npos)
      << failure;
}

}  // namespace
}  // namespace vornik::shadowsocks::test
