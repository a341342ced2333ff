// The contexts with other TLS stacks and transports: openssl s_server as the
// peer, and asio::ssl::stream over the in-memory pipe.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "common/net/pipe.h"
#include "component/ca/asio_tls.h"
#include "tests/component/ca/pki.h"
#include "tests/component/ca/tls_peer.h"
#include "tests/support/process.h"

namespace vornik::ca::test {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

TEST(Interop, OpenSSLServerWithChain) {
  const std::string openssl = vornik::test::FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl not installed";
  ResetCertificate();
  Chain chain = MakeChain("s_server");
  TempDir dir;
  const std::uint16_t port = FreePort();
  auto server = vornik::test::Process::Spawn(
      {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-www", "-alpn", "http/1.1", "-cert",
       dir.Write("leaf.pem", chain.leaf.CertPEM()), "-key", dir.Write("key.pem", chain.leaf.KeyPEM()),
       "-cert_chain", dir.Write("chain.pem", chain.intermediate.CertPEM())});
  for (int i = 0; i < 100 && server.Stdout().find("ACCEPT") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(server.Stdout().find("ACCEPT"), std::string::npos) << server.Stderr();

  auto dial = [&](const ClientOptions& options) {
    auto config = GetTLSConfig(options);
    EXPECT_TRUE(config.ok()) << config.error();
    return Dial(port, *config, {}, false);
  };
  EXPECT_EQ(dial({.server_name = "localhost"}).failure.Message(), "x509: certificate signed by unknown authority");
  auto pinned = dial({.server_name = "localhost", .fingerprint = chain.intermediate.Fingerprint()});
  EXPECT_FALSE(pinned.handshake) << pinned.failure;
  EXPECT_EQ(pinned.peer_fingerprint, chain.leaf.Fingerprint());
  ASSERT_FALSE(AddCertificate(chain.root.CertPEM()));
  auto trusted = dial({.server_name = "localhost", .alpn = {"h2", "http/1.1"}});
  EXPECT_FALSE(trusted.handshake) << trusted.failure;
  EXPECT_EQ(trusted.alpn, "http/1.1");
  EXPECT_EQ(dial({.server_name = "localhost", .verify_name = "other.example"}).failure.Message(),
            "x509: certificate is not valid for other.example");
  ResetCertificate();
}

TEST(Interop, SslStreamOverPipe) {
  Chain chain = MakeChain("pipe");
  auto server_config = GetServerTLSConfig({.certificate = chain.ServerPEM(), .private_key = chain.leaf.KeyPEM()});
  ASSERT_TRUE(server_config.ok());
  auto client_config = GetTLSConfig({.server_name = "localhost", .fingerprint = chain.intermediate.Fingerprint()});
  ASSERT_TRUE(client_config.ok());

  asio::io_context io;
  auto [near, far] = net::MakePipe(io.get_executor());
  auto server_ctx = AsioContext(server_config->native_handle());
  auto client_ctx = AsioContext(client_config->native_handle());
  asio::ssl::stream<net::Stream&> server(*far, server_ctx);
  asio::ssl::stream<net::Stream&> client(*near, client_ctx);
  ASSERT_FALSE(client_config->Prepare(client.native_handle()));

  std::string heard, answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await server.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) co_return;
        char buf[4];
        auto [rec, n] = co_await asio::async_read(server, asio::buffer(buf), kTuple);
        heard.assign(buf, n);
        co_await asio::async_write(server, asio::buffer(std::string_view("pong")), kTuple);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await client.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (ec) co_return;
        co_await asio::async_write(client, asio::buffer(std::string_view("ping")), kTuple);
        char buf[4];
        auto [rec, n] = co_await asio::async_read(client, asio::buffer(buf), kTuple);
        answer.assign(buf, n);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(heard, "ping");
  EXPECT_EQ(answer, "pong");
  EXPECT_FALSE(VerifyFailure(client.native_handle()));
}

}  // namespace
}  // namespace vornik::ca::test
