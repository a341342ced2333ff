/*
 * Supplies the far ends that listener tests talk to: a tunnel that records connections and relays
 * them directly, loopback servers that echo what they get, blocking clients, and a second network
 * namespace joined by a veth pair. The tunnel works in coroutines on the kernel runtime, which a
 * global test environment runs on its own thread; the servers use blocking calls on threads they
 * own and are stopped by their destructors. The environment enters a private network namespace
 * before it starts the runtime thread, so later threads and child processes inherit it. Accepted
 * origin sockets and client sockets carry five second timeouts, so a silent peer ends a read
 * instead of hanging the test.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "tests/support/process.h"

namespace vornik::listener_test {

namespace asio = boost::asio;

namespace {

// Makes an awaited operation return its error code in a tuple rather than throw it, so a closed
// connection is handled as a normal result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After five seconds without progress a blocking call returns -1, which the receive and send loops
// here treat like a closed connection.
void Limit(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Binds to port 0, lets the kernel choose, and reads the choice back with getsockname. On a failed
// bind it returns -1 and leaves port as it was. The caller owns the descriptor.
int BindLoopback(int type, std::uint16_t& port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof in;
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  port = ntohs(in.sin_port);
  return fd;
}

// Accept errors that say nothing about the listening socket itself: a lack of descriptors or
// memory, an interrupted call, or a client that left before it was accepted. Other errors end the
// accept loop.
bool Transient(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EINTR || err == ECONNABORTED ||
         err == EPROTO;
}

// Relays one direction. At end of stream it shuts down just the write side of the other end, so a
// client that has finished sending can still receive its answer. After an error it closes both
// streams, which also ends the copy running the other way.
asio::awaitable<void> Copy(net::StreamPtr from, net::StreamPtr to) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
    // Data is forwarded before the error is looked at, so bytes that come together with an end of
    // stream are not lost.
    if (n != 0) {
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (ec == asio::error::eof) {
      to->ShutdownWrite();
      co_return;
    }
    if (ec) break;
  }
  from->Close();
  to->Close();
}

// Runs the kernel runtime for the whole program, inside its own network.
class RuntimeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // The TLS peers write with plain write calls; a peer gone away must be an
    // error for them, not the end of the program.
    signal(SIGPIPE, SIG_IGN);
    // unshare moves the calling thread alone, and threads started later inherit its namespace, so
    // this has to precede the runtime thread. The result is ignored here; LanPeer asks for it
    // again and reports the reason.
    PrivateNetwork();
    thread_ = std::thread([] { Runtime::Get().Run(); });
  }
  // Run returns after Stop, and the thread must be joined before its std::thread object is
  // destroyed.
  void TearDown() override {
    Runtime::Get().Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

// The braces group the command, so the redirection covers all of it even when it holds several
// commands. Success means a normal exit with status 0; death by a signal counts as failure.
bool Sh(const std::string& command) {
  std::string quiet = "{ " + command + "; } >/dev/null 2>&1";
  int status = std::system(quiet.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// ---- DirectTunnel ---------------------------------------------------------------------

void DirectTunnel::Record(const Metadata& m) {
  std::lock_guard lock(mu_);
  seen_.push_back(m);
  // Wakes all waiters, since they may be waiting for different counts.
  cv_.notify_all();
}

// Returns a copy taken under the lock, so the caller can walk through it while connections are
// still being recorded.
std::vector<Metadata> DirectTunnel::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

// n counts from 1: with n = 2 it waits until two entries exist and returns seen_[1]. Entries
// recorded before the call count too, so there is no race with a connection that was faster than
// the test. Nothing comes back on timeout.
std::optional<Metadata> DirectTunnel::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; })) return std::nullopt;
  return seen_[n - 1];
}

// Counting for WaitFor starts again at 1 after this.
void DirectTunnel::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

asio::awaitable<void> DirectTunnel::HandleTCPConn(net::StreamPtr conn, Metadata m) {
  // Recorded before dialing, so a test sees the metadata even when the destination refuses.
  Record(m);
  auto up = co_await dialer::DialContext("tcp", m.RemoteAddress(), {}, net::Clock::now() + 5s);
  if (!up) {
    conn->Close();
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions. One may end with a half-close while the other is still carrying
  // data, so the streams are closed after both are done.
  co_await (Copy(conn, *up) && Copy(*up, conn));
  conn->Close();
  (*up)->Close();
}

// Only dials and hands the stream to the caller, who does the relaying. A failed dial gives a null
// stream; the initial bytes passed in are ignored.
asio::awaitable<net::StreamPtr> DirectTunnel::DialTCPConn(Metadata m, std::span<const std::uint8_t>) {
  Record(m);
  auto up = co_await dialer::DialContext("tcp", m.RemoteAddress(), {}, net::Clock::now() + 5s);
  co_return up ? *up : nullptr;
}

// Returns at once and leaves the exchange to a coroutine on the runtime. The lambda holds its own
// copies of the packet pointer and metadata, and co_spawn keeps the lambda alive until the
// coroutine ends.
void DirectTunnel::HandleUDPPacket(UDPPacketPtr packet, Metadata m) {
  Record(m);
  auto ex = Runtime::Get().Executor();
  asio::co_spawn(
      ex,
      [packet, m]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A fresh IPv4 socket on a port chosen by the kernel serves this one packet: one datagram
        // out, at most one answer back.
        asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        asio::ip::udp::endpoint to(asio::ip::make_address(m.DstIP.String()), m.DstPort);
        auto data = packet->Data();
        co_await s.async_send_to(asio::buffer(data.data(), data.size()), to, kTuple);
        // Dropped after the send has completed, because the send reads from the packet's data.
        packet->Drop();
        std::array<std::uint8_t, 2048> buf;
        asio::ip::udp::endpoint from;
        asio::steady_timer timer(ex, 3s);
        using namespace asio::experimental::awaitable_operators;
        // Whichever finishes first cancels the other. Index 0 is the receive; index 1 means three
        // seconds passed without an answer, and the coroutine ends quietly.
        auto got = co_await (s.async_receive_from(asio::buffer(buf), from, kTuple) || timer.async_wait(kTuple));
        if (got.index() != 0) co_return;
        auto [ec, n] = std::get<0>(got);
        if (ec) co_return;
        // The answer is written back with the address it really came from, not the one the client
        // asked for.
        auto ip = IpAddr::Parse(from.address().to_string());
        (void)packet->WriteBackTo({buf.data(), n}, SocketAddr{*ip, from.port()});
      },
      asio::detached);
}

// ---- certificates -----------------------------------------------------------------------

namespace {

// Runs a PEM writer into a memory BIO. The BIO owns the bytes, so they are copied into the string
// before it is freed.
std::string ToPem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// Made once, on first use, and shared by later callers. C++ guards the initialisation of a local
// static, so calls from several threads get the same identity.
const LoopbackIdentity& LoopbackCertificate() {
  static const LoopbackIdentity identity = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now, so a small difference between clocks does not
    // make it invalid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("listener test"), -1,
                               -1, 0);
    // Issuer equals subject and the key signs its own certificate, so there is no chain: a client
    // must trust this certificate itself or skip verification.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
    LoopbackIdentity out{
        ToPem([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert),
        ToPem(
            [](BIO* b, void* k) {
              return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
            },
            key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }();
  return identity;
}

namespace {

// Rebuilds certificate and key from their PEM text. The context takes its own references to both,
// so the local ones are released here. The caller owns the context; Origin frees it in its
// destructor.
SSL_CTX* ServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const auto& id = LoopbackCertificate();
  BIO* cb = BIO_new_mem_buf(id.certificate.data(), static_cast<int>(id.certificate.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(id.private_key.data(), static_cast<int>(id.private_key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

// One origin connection, plain or TLS.
struct Link {
  int fd;
  // Null on a plain connection, in which case the calls go straight to the socket.
  SSL* ssl = nullptr;
  // Returns 0 or -1 at the end of a plain connection and -1 for whatever ends a TLS one, so
  // callers test for a result of zero or less.
  ssize_t Recv(char* buf, std::size_t n) {
    if (!ssl) return recv(fd, buf, n, 0);
    int r = SSL_read(ssl, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  bool Send(std::string_view data) {
    if (!ssl) return SendAll(fd, data);
    while (!data.empty()) {
      int w = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

}  // namespace

// ---- Origin ---------------------------------------------------------------------------

Origin::Origin(bool tls) {
  // Set before the accept thread starts, because the serving threads read it without a lock.
  if (tls) tls_ = ServerContext();
  fd_ = BindLoopback(SOCK_STREAM, port_);
  // Listening begins in the constructor, so a client may connect as soon as the object exists; the
  // backlog holds it until the thread accepts.
  listen(fd_, 64);
  accept_ = std::thread([this] {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && !stop_ && Transient(errno)) {
        // A test may run the process out of descriptors for a while; a
        // server goes on accepting once they come back.
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (c < 0) return;
      // A connection can still be accepted while the destructor is stopping the server; it is
      // closed here and gets no thread.
      if (stop_) {
        close(c);
        return;
      }
      Limit(c);
      ++connections_;
      // The descriptor and its thread are stored under one lock, which the destructor also takes
      // when it goes through both lists.
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  });
}

// The order matters. Shutting down the listening socket wakes the blocked accept, and joining that
// thread means no client is added afterwards. Shutting down the clients then wakes their threads.
// Descriptors are closed after the joins, so no thread can use a number the system has already
// given to another file, and the TLS context goes last.
Origin::~Origin() {
  stop_ = true;
  shutdown(fd_, SHUT_RDWR);
  accept_.join();
  close(fd_);
  std::lock_guard lock(mu_);
  for (int c : clients_) shutdown(c, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  for (int c : clients_) close(c);
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

// Answers requests on one connection until it ends, returning each request as the response body.
// Bytes read past one request stay in the buffer and begin the next, so pipelined requests work.
// The descriptor is left open on return, since the destructor closes it.
void Origin::Serve(int fd) {
  Link link{fd};
  // Releases the TLS object on each of the many returns below.
  struct Free {
    Link& l;
    ~Free() {
      if (l.ssl) SSL_free(l.ssl);
    }
  } free_ssl{link};
  if (tls_) {
    link.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(link.ssl, fd);
    if (SSL_accept(link.ssl) != 1) return;
  }
  std::string in;
  char buf[4096];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = link.Recv(buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // Keeps the CRLF of the last header line and drops the blank line, so the later searches can
    // rely on complete lines.
    std::string head = in.substr(0, end + 2);
    in.erase(0, end + 4);
    std::size_t length = 0;
    // Header names are matched without regard to case on this copy, while the echoed head keeps
    // the case it was sent in.
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    if (lower.find("\r\nupgrade:") != std::string::npos) {
      // Switched: every byte goes back as it came.
      if (!link.Send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")) return;
      // Bytes that arrived together with the request head already belong to the switched protocol
      // and go back first.
      if (!in.empty() && !link.Send(in)) return;
      for (ssize_t n; (n = link.Recv(buf, sizeof buf)) > 0;) {
        if (!link.Send(std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
      return;
    }
    // Reads until at least that many bytes are buffered in total, counting those already there.
    // False means the connection ended first.
    auto fill = [&](std::size_t want) {
      while (in.size() < want) {
        ssize_t n = link.Recv(buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    };
    std::string payload;
    // Each chunk is a hexadecimal size line, the data and a CRLF. For "5\r\nhello\r\n" the size is
    // 5, the size line's 3 bytes are removed, 7 bytes are awaited, "hello" is kept and all 7 are
    // removed. The chunk of size 0 ends the body.
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = in.find("\r\n")) == std::string::npos) {
          // Asks for one byte more than is buffered, which forces another read while the size line
          // is incomplete.
          if (!fill(in.size() + 1)) return;
        }
        std::size_t size = std::strtoul(in.c_str(), nullptr, 16);
        in.erase(0, eol + 2);
        if (!fill(size + 2)) return;
        payload += in.substr(0, size);
        in.erase(0, size + 2);
        if (size == 0) break;
      }
    } else {
      if (!fill(length)) return;
      payload = in.substr(0, length);
      in.erase(0, length);
    }
    // The request as it arrived, except that a chunked payload appears joined, without its size
    // lines.
    std::string body = head + "\r\n" + payload;
    // The spaces on both sides make this match the request target /close itself and not a longer
    // path such as /closed.
    bool close_after = head.find(" /close ") != std::string::npos;
    if (head.find(" /slow ") != std::string::npos) std::this_thread::sleep_for(1s);
    std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Origin: yes\r\n";
    // Without a length, the end of the connection marks the end of the body.
    if (close_after) {
      res += "Connection: close\r\n\r\n" + body;
    } else {
      res += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    if (!link.Send(res) || close_after) {
      // Sends the TLS close notice first, so the client can tell a finished body from a cut
      // connection.
      if (link.ssl) SSL_shutdown(link.ssl);
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// ---- TlsClient ----------------------------------------------------------------------------

TlsClient::TlsClient(int fd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The origin's certificate is self-signed, so verification would end the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ctx_ = ctx;
  ssl_ = ssl;
  // A failed handshake is recorded rather than thrown, and the object can still be destroyed as
  // usual.
  ok_ = SSL_connect(ssl) == 1;
}

// Frees the TLS state alone. SSL_set_fd does not hand over the descriptor, so closing it stays
// with the caller.
TlsClient::~TlsClient() {
  SSL_free(static_cast<SSL*>(ssl_));
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

bool TlsClient::Send(std::string_view data) {
  while (!data.empty()) {
    int w = SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size()));
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Returns fewer than n bytes when the connection ends or times out first, so callers compare the
// length.
std::string TlsClient::RecvExactly(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    int r = SSL_read(static_cast<SSL*>(ssl_), out.data() + got, static_cast<int>(n - got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads the head byte by byte so that nothing after it is consumed. A body is read only if
// Content-Length is present; otherwise, as after a 101 answer, what follows is left for the next
// read.
std::string TlsClient::ReadResponse() {
  std::string in;
  while (in.find("\r\n\r\n") == std::string::npos) {
    std::string c = RecvExactly(1);
    if (c.empty()) return in;
    in += c;
  }
  std::string lower = in;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (auto at = lower.find("content-length:"); at != std::string::npos)
    in += RecvExactly(std::strtoul(lower.c_str() + at + 15, nullptr, 10));
  return in;
}

// ---- UdpEcho ------------------------------------------------------------------------------

UdpEcho::UdpEcho() {
  fd_ = BindLoopback(SOCK_DGRAM, port_);
  // The receive wakes every 100 ms, so the thread notices stop_ without needing a datagram to
  // arrive.
  timeval tv{0, 100000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::thread([this] {
    // Larger than the biggest UDP payload, so no datagram is truncated.
    char buf[65536];
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is a valid length here: an empty datagram is echoed as well.
      if (n >= 0) sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

// ---- WsEcho -------------------------------------------------------------------------------

struct WsEcho::Impl {
  // Declared before the acceptor, which is constructed from it. It is not run, because the server
  // uses blocking calls throughout.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
};

// Serves one client at a time: handshake, one message back, close. The acceptor listens before the
// thread starts, so the port is usable once the constructor returns.
WsEcho::WsEcho() : impl_(std::make_unique<Impl>()) {
  namespace websocket = boost::beast::websocket;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(impl->io);
      impl->acceptor.accept(s, ec);
      // An accept error ends the thread, and this is how the destructor stops it; a failed
      // handshake or read just moves on to the next client.
      if (ec) return;
      websocket::stream<asio::ip::tcp::socket> ws(std::move(s));
      ws.accept(ec);
      if (ec) continue;
      boost::beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) continue;
      // The answer keeps the kind of the message, text or binary.
      ws.text(ws.got_text());
      ws.write(b.data(), ec);
      ws.close(websocket::close_code::normal, ec);
    }
  });
}

WsEcho::~WsEcho() {
  // Wakes the blocked accept with an error so that the join can finish.
  shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->thread.join();
}

// ---- helpers ------------------------------------------------------------------------------

std::uint16_t FreePort() {
  // Binding finds a free port and closing releases it again. Nothing reserves the number
  // afterwards, so the caller should use it soon.
  std::uint16_t port = 0;
  int fd = BindLoopback(SOCK_STREAM, port);
  close(fd);
  return port;
}

int ConnectTcp(const std::string& ip, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because on Linux the send timeout limits connect as well.
  Limit(fd);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. A partial send
    // continues with what is left.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RecvExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads until the peer closes. An error or timeout also ends it, and what had arrived by then is
// returned.
std::string RecvAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

std::string ReadResponse(int fd) {
  std::string in;
  char c;
  while (in.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return in;
    in.push_back(c);
  }
  std::string lower = in;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (auto at = lower.find("content-length:"); at != std::string::npos)
    in += RecvExactly(fd, std::strtoul(lower.c_str() + at + 15, nullptr, 10));
  return in;
}

// With a namespace given, the command becomes "ip netns exec NAME curl ...", so curl connects from
// inside that namespace. The caller's arguments follow the defaults.
CurlResult Curl(const std::vector<std::string>& args, const std::string& netns) {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  argv.push_back(test::FindProgram("curl"));
  argv.insert(argv.end(), {"-sS", "--max-time", "10", "--noproxy", ""});
  argv.insert(argv.end(), args.begin(), args.end());
  if (!netns.empty()) argv[0] = test::FindProgram("ip");
  auto p = test::Process::Spawn(argv);
  CurlResult r;
  // Curl stops by itself after 10 seconds, well within this wait. An exit of -1 means no exit
  // status was obtained.
  r.exit = p.Wait(20s).value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Does its work on the first call and returns the same answer afterwards: empty on success,
// otherwise the reason. The first call must come from the main thread before others start, as the
// test environment does it.
const std::string& PrivateNetwork() {
  static const std::string why = [] {
    if (unshare(CLONE_NEWNET) != 0) return std::string("cannot create a network namespace: ") + std::strerror(errno);
    if (!Sh("ip link set lo up")) return std::string("the ip tool is missing or failed");
    return std::string();
  }();
  return why;
}

LanPeer::LanPeer() {
  if (!PrivateNetwork().empty()) {
    unavailable_ = PrivateNetwork();
    return;
  }
  // Namespace names are files shared by the whole machine, so the process id keeps parallel runs
  // apart. The interface names can be fixed, since they live in this process's private network.
  name_ = "qvx-listener-" + std::to_string(getpid());
  std::string ns = "ip netns exec " + name_ + " ";
  // The chain stops at the first failure. The namespace must exist before an end of the pair can
  // move into it, and that end is configured after the move because changing namespace clears its
  // addresses.
  bool ok = Sh("ip netns add " + name_) && Sh("ip link add qvxa type veth peer name qvxb") &&
            Sh("ip link set qvxb netns " + name_) && Sh("ip addr add 10.200.0.1/24 dev qvxa") &&
            Sh("ip link set qvxa up") && Sh(ns + "ip addr add 10.200.0.2/24 dev qvxb") &&
            Sh(ns + "ip link set qvxb up") && Sh(ns + "ip link set lo up");
  if (!ok) unavailable_ = "cannot make a network namespace with a veth pair (ip netns, veth)";
}

// An empty name means the constructor stopped before creating anything by name. Removing one end
// of a veth pair removes the other, and a failure because it is already gone is ignored.
LanPeer::~LanPeer() {
  if (!name_.empty()) Sh("ip netns del " + name_);
  Sh("ip link del qvxa");
}

}  // namespace vornik::listener_test
