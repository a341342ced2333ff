// TLS, HTTP and WebSocket stacked on the Stream contract, as the transports
// and inbounds will use them.
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/net/beast.h"
#include "common/net/pipe.h"
#include "tests/common/net/net_test_util.h"

namespace vornik::net::testing {
namespace {

namespace ssl = asio::ssl;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Both parts are PEM text, the form in which the TLS contexts below load them.
struct Identity {
  std::string cert_pem, key_pem;
};

// The callback writes into an in-memory BIO. BIO_get_mem_data only lends a pointer to the BIO's
// own storage, so the text is copied into the result before the BIO is freed.
std::string ToPem(auto write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

// A throwaway self-signed certificate for "localhost".
Identity MakeIdentity() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the extension
  // added below.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Valid from a minute ago until an hour from now, so a handshake run right away falls inside the
  // period.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name and the certificate is signed with its own key. That lets
  // the client load this very certificate as its authority.
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The same certificate is passed as issuer and as subject, matching the self-signed setup.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
  X509_add_ext(x.get(), san, -1);
  // X509_add_ext stores a copy, so the original still belongs to this function and is freed here.
  X509_EXTENSION_free(san);
  // The signature covers the fields set above, so signing comes last. A later change to any of
  // them would invalidate it.
  X509_sign(x.get(), key.get(), EVP_sha256());
  return {ToPem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); }),
          ToPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

TEST(Tls, HandshakesAndExchangesDataOverPipe) {
  const Identity id = MakeIdentity();
  ssl::context server_ctx(ssl::context::tls_server), client_ctx(ssl::context::tls_client);
  server_ctx.use_certificate(asio::buffer(id.cert_pem), ssl::context::pem);
  server_ctx.use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
  client_ctx.add_certificate_authority(asio::buffer(id.cert_pem));
  client_ctx.set_verify_mode(ssl::verify_peer);

  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor());
  // The TLS streams hold references to the pipe ends, not ownership. The ends are declared earlier
  // and so outlive them.
  ssl::stream<Stream&> client(*a, client_ctx), server(*b, server_ctx);
  // This sends the wanted name to the server and checks nothing. The callback on the next line
  // compares the name with the certificate.
  SSL_set_tlsext_host_name(client.native_handle(), "localhost");
  client.set_verify_callback(ssl::host_name_verification("localhost"));

  RunCo(io, [&]() -> asio::awaitable<void> {
    // A handshake needs answers from the other side, so both must be in progress together.
    // Awaiting the client's first would never finish.
    auto [hc, hs] = co_await Both(client.async_handshake(ssl::stream_base::client, kTok),
                                      server.async_handshake(ssl::stream_base::server, kTok));
    EXPECT_FALSE(std::get<0>(hc)) << std::get<0>(hc).message();
    EXPECT_FALSE(std::get<0>(hs)) << std::get<0>(hs).message();

    // A TLS record carries at most 16 KiB of plaintext, so the 100000-byte reply takes at least
    // seven records and tests reassembly.
    const std::string request = "hello over tls", reply = Pattern(100000, 9);
    // The strings are sized beforehand because async_read fills the given buffer completely and
    // does not grow it.
    std::string got_request(request.size(), '\0'), got_reply(reply.size(), '\0');
    co_await Both(asio::async_write(client, asio::buffer(request), kTok),
                                      asio::async_read(server, asio::buffer(got_request), kTok));
    EXPECT_EQ(got_request, request);
    co_await Both(asio::async_write(server, asio::buffer(reply), kTok),
                                      asio::async_read(client, asio::buffer(got_reply), kTok));
    EXPECT_TRUE(got_reply == reply);

    // Each shutdown sends its close notice and waits for the peer's, so these two also have to run
    // together.
    auto [sc, ss] = co_await Both(client.async_shutdown(kTok), server.async_shutdown(kTok));
    EXPECT_FALSE(std::get<0>(sc)) << std::get<0>(sc).message();
    EXPECT_FALSE(std::get<0>(ss)) << std::get<0>(ss).message();
  });
}

// Holds no state: the test builds its own io_context and stream pair from the parameter.
class HttpOverStream : public ::testing::TestWithParam<Transport> {};

TEST_P(HttpOverStream, RequestAndResponse) {
  asio::io_context io;
  auto pair = GetParam().make(io);
  if (!pair.a) GTEST_SKIP() << GetParam().name << " is not available here";
  // Large enough that the response has to be assembled from many reads.
  const std::string body = Pattern(200000, 11);

  RunCo(io, [&]() -> asio::awaitable<void> {
    auto serve = [&]() -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(*pair.b, buf, req, kTok);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(req.target(), "/hello");
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = body;
      // Derives Content-Length from the body, so it must come after the body is set. The
      // connection stays open, and without a length the client could not tell where the response
      // ends.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*pair.b, res, kTok);
      EXPECT_FALSE(wec);
    };
    auto ask = [&]() -> asio::awaitable<void> {
      http::request<http::empty_body> req{http::verb::get, "/hello", 11};
      req.set(http::field::host, "localhost");
      auto [wec, wn] = co_await http::async_write(*pair.a, req, kTok);
      EXPECT_FALSE(wec);
      boost::beast::flat_buffer buf;
      http::response<http::string_body> res;
      auto [ec, n] = co_await http::async_read(*pair.a, buf, res, kTok);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.result(), http::status::ok);
      EXPECT_TRUE(res.body() == body);
    };
    // Server and client share one thread and take turns whenever one of them waits for the other's
    // bytes.
    co_await Both(serve(), ask());
  });
}

INSTANTIATE_TEST_SUITE_P(AllStreams, HttpOverStream, ::testing::ValuesIn(AllTransports()),
                         [](const auto& info) { return info.param.name; });

TEST(WebSocket, EchoAndCloseOverPipe) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor());
  // Like the TLS streams, these only refer to the pipe ends, which must stay alive longer.
  websocket::stream<Stream&> client(*a), server(*b);

  RunCo(io, [&]() -> asio::awaitable<void> {
    auto serve = [&]() -> asio::awaitable<error_code> {
      auto [ec] = co_await server.async_accept(kTok);
      EXPECT_FALSE(ec) << ec.message();
      for (;;) {
        // A new buffer for each message means nothing has to be consumed after the echo.
        boost::beast::flat_buffer buf;
        auto [rec, n] = co_await server.async_read(buf, kTok);
        // The loop has no other exit than an error. A normal close by the client also arrives this
        // way, as websocket::error::closed.
        if (rec) co_return rec;
        // Replies in the mode of the message just read, text or binary.
        server.text(server.got_text());
        auto [wec, wn] = co_await server.async_write(buf.data(), kTok);
        if (wec) co_return wec;
      }
    };
    auto talk = [&]() -> asio::awaitable<void> {
      auto [ec] = co_await client.async_handshake("localhost", "/ws", kTok);
      EXPECT_FALSE(ec) << ec.message();
      for (const std::string msg : {"hello ws", "second"}) {
        auto [wec, wn] = co_await client.async_write(asio::buffer(msg), kTok);
        EXPECT_FALSE(wec);
        boost::beast::flat_buffer buf;
        auto [rec, n] = co_await client.async_read(buf, kTok);
        EXPECT_FALSE(rec);
        EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), msg);
      }
      // Closing sends a close frame and waits for the peer's. The server's pending read answers
      // it, so serve() must still be running at this point.
      auto [cec] = co_await client.async_close(websocket::close_code::normal, kTok);
      EXPECT_FALSE(cec) << cec.message();
    };
    // The first result is what serve() returned, the error that ended its loop.
    auto server_end = (co_await Both(serve(), talk())).first;
    EXPECT_EQ(server_end, websocket::error::closed);
  });
  // Both sides tore the transport down.
  EXPECT_FALSE(client.is_open());
  EXPECT_FALSE(server.is_open());
}

}  // namespace
}  // namespace vornik::net::testing
