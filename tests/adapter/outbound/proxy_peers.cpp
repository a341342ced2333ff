/*
 * Runs the far ends that proxy tests talk to: echo, scripted and TLS peers as coroutines on the
 * PeerLoop thread, and real proxy binaries as child processes. A TCP peer binds through Listen,
 * reads its port back, then gives the acceptor to AcceptLoop, which spawns one handler per
 * connection. The binaries go through Launch, which picks a port, asks a callback for the
 * arguments and waits until the port accepts. In-process peers have no stop call; they run until
 * an accept or receive error, or until their PeerLoop goes away.
 */
#include "tests/adapter/outbound/proxy_peers.h"

#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "component/ca/asio_tls.h"
#include "component/ca/ca.h"

namespace vornik::outbound::test {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
// Operations return their error code as the first tuple element, so the loops below can end on a
// closed connection without an exception.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The work guard keeps run() from returning while no peer has been started yet. The thread uses
// io_, so it has to stay declared after it.
PeerLoop::PeerLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

// Dropping the guard is not enough to end run(), because accept loops always have an operation
// pending; stop() makes it return regardless. The join must finish before io_ is destroyed.
PeerLoop::~PeerLoop() {
  work_.reset();
  io_.stop();
  thread_.join();
}

namespace {

// Port 0 lets the kernel choose a free port. The constructor already binds and listens, so a
// client may connect before the accept loop first runs.
tcp::acceptor Listen(PeerLoop& loop, const std::string& ip) {
  tcp::acceptor acceptor(loop.io(), tcp::endpoint(asio::ip::make_address(ip), 0));
  return acceptor;
}

template <class Handle>
void AcceptLoop(PeerLoop& loop, tcp::acceptor acceptor, Handle handle) {
  // The lambda captures nothing on purpose: acceptor and handle are parameters, so they live in
  // the coroutine frame after AcceptLoop has returned.
  auto run = [](tcp::acceptor acceptor, Handle handle) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTok);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow or silent client does not hold up the
      // next accept.
      asio::co_spawn(acceptor.get_executor(), handle(std::move(socket)), asio::detached);
    }
  };
  asio::co_spawn(loop.io(), run(std::move(acceptor), std::move(handle)), asio::detached);
}

// Copies one direction until a read or write fails; end of stream counts as a failed read. Each
// chunk is fully written before the next read, so order holds even when from and to are the same
// socket, as in the TCP echo. Both must outlive the coroutine, which keeps references.
template <class From, class To>
asio::awaitable<void> Pump(From& from, To& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTok);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTok);
    if (wec) co_return;
  }
}

}  // namespace

std::uint16_t StartTcpEcho(PeerLoop& loop, const std::string& ip) {
  auto acceptor = Listen(loop, ip);
  // The port has to be read before the acceptor is moved away.
  std::uint16_t port = acceptor.local_endpoint().port();
  AcceptLoop(loop, std::move(acceptor), [](tcp::socket s) -> asio::awaitable<void> { co_await Pump(s, s); });
  return port;
}

std::uint16_t StartUdpEcho(PeerLoop& loop, const std::string& ip) {
  auto socket = std::make_shared<asio::ip::udp::socket>(loop.io(),
                                                        asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
  std::uint16_t port = socket->local_endpoint().port();
  auto run = [](std::shared_ptr<asio::ip::udp::socket> s) -> asio::awaitable<void> {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::array<char, 65536> buf;
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kTok);
      if (ec) co_return;
      co_await s->async_send_to(asio::buffer(buf.data(), n), from, kTok);
    }
  };
  asio::co_spawn(loop.io(), run(socket), asio::detached);
  return port;
}

std::uint16_t StartScripted(PeerLoop& loop, Script script) {
  auto acceptor = Listen(loop, "127.0.0.1");
  std::uint16_t port = acceptor.local_endpoint().port();
  // The script receives a reference to a socket held in this frame, so the connection closes when
  // the script returns, if it has not closed it earlier.
  AcceptLoop(loop, std::move(acceptor), [script](tcp::socket s) -> asio::awaitable<void> {
    tcp::socket socket = std::move(s);
    co_await script(socket);
  });
  return port;
}

// Returns a copy taken under the lock, because the loop thread may be appending while the test
// reads.
std::vector<std::string> TlsFront::ServerNames() const {
  std::lock_guard lock(seen->mu);
  return seen->names;
}

// If the key pair or the server config cannot be made, the returned front still has port 0 and an
// empty fingerprint, which callers can test for.
TlsFront StartTlsFront(PeerLoop& loop, std::uint16_t backend) {
  TlsFront front;
  auto pair = ca::NewRandomTLSKeyPair("p256");
  if (!pair) return front;
  auto config = ca::GetServerTLSConfig({.certificate = pair->certificate, .private_key = pair->private_key});
  if (!config) return front;
  front.fingerprint = pair->fingerprint;
  auto ctx = std::make_shared<asio::ssl::context>(ca::AsioContext(config->native_handle()));
  auto acceptor = Listen(loop, "127.0.0.1");
  front.port = acceptor.local_endpoint().port();
  auto seen = front.seen;
  // The handler holds ctx, config and seen itself, so they last as long as the accept loop, even
  // after the caller drops its TlsFront.
  AcceptLoop(loop, std::move(acceptor), [ctx, config = *config, seen, backend](tcp::socket s) -> asio::awaitable<void> {
    asio::ssl::stream<tcp::socket> tls(std::move(s), *ctx);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTok);
    if (ec) co_return;
    const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(seen->mu);
      // SSL_get_servername gives null when the client sent no name, which is recorded as "". A
      // failed handshake records nothing, while a failed backend connection still leaves its name
      // in the list.
      seen->names.push_back(name ? name : "");
    }
    tcp::socket plain(tls.get_executor());
    auto [cec] = co_await plain.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend), kTok);
    if (cec) co_return;
    // Whichever direction ends first cancels the other, and both sockets then close as the frame
    // unwinds.
    co_await (Pump(tls, plain) || Pump(plain, tls));
  });
  return front;
}

// The probe socket closes on return, so the port is merely likely to be free afterwards.
std::uint16_t FreeTcpPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

Program::~Program() {
  if (process) {
    // Dante's helpers follow their parent out on a polite stop.
    ::kill(process->Pid(), SIGTERM);
    // A program that ignores SIGTERM for three seconds is killed, so a test cannot hang here.
    if (!process->Wait(3s)) process->Kill();
  }
  if (!tmp_dir.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(tmp_dir, ec);
  }
}

namespace {

// Returns a non-null Program even on failure, with the reason in error. argv is called anew for
// each of up to three attempts, since the port changes and may have to go into a rewritten config
// file.
std::unique_ptr<Program> Launch(const std::string& package, const std::string& binary,
                                const std::function<std::vector<std::string>(Program&, const std::string&)>& argv) {
  auto p = std::make_unique<Program>();
  std::string path = vornik::test::FindProgram(binary);
  if (path.empty()) {
    p->error = binary + " is not installed (Debian package " + package + ")";
    return p;
  }
  char tmpl[] = "/tmp/quorvex-proxy-XXXXXX";
  p->tmp_dir = mkdtemp(tmpl);
  // A free port can be taken between the probe and the program's bind: retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    p->port = FreeTcpPort();
    p->process.emplace(vornik::test::Process::Spawn(argv(*p, path)));
    if (WaitListening(p->port)) return p;
    p->error = binary + " did not start listening: " + p->process->Stderr() + p->process->Stdout();
    p->process->Kill();
    p->process.reset();
  }
  return p;
}

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& content) {
  std::string path = dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // program is spawned.
  std::ofstream(path) << content;
  return path;
}

}  // namespace

// With an empty user no credential flags are passed and pass is ignored. Capturing by reference
// works because Launch calls the lambda before it returns.
std::unique_ptr<Program> StartMicrosocks(const std::string& user, const std::string& pass) {
  return Launch("microsocks", "microsocks", [&](Program& p, const std::string& path) {
    std::vector<std::string> argv{path, "-i", "127.0.0.1", "-p", std::to_string(p.port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    return argv;
  });
}

// Logging to stderr lets Launch quote danted's own message when it does not start. The pid file
// goes into tmp_dir, so it is removed with the Program.
std::unique_ptr<Program> StartDante() {
  return Launch("dante-server", "danted", [](Program& p, const std::string& path) {
    std::string conf = "logoutput: stderr\n"
                       "internal: 127.0.0.1 port = " + std::to_string(p.port) + "\n"
                       "external: 127.0.0.1\n"
                       "clientmethod: none\n"
                       "socksmethod: none\n"
                       "user.privileged: root\n"
                       "user.unprivileged: nobody\n"
                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
                       "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpreply }\n";
    std::string file = WriteFile(p.tmp_dir, "danted.conf", conf);
    return std::vector<std::string>{path, "-f", file, "-p", p.tmp_dir + "/danted.pid", "-N", "1"};
  });
}

// BasicAuth separates its two values with a space, so neither user nor pass may contain one.
// Staying in the foreground with -d keeps the spawned process the one that ~Program signals.
std::unique_ptr<Program> StartTinyproxy(const std::string& user, const std::string& pass) {
  return Launch("tinyproxy", "tinyproxy", [&](Program& p, const std::string& path) {
    std::string conf = "Port " + std::to_string(p.port) + "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 30\n"
                       "MaxClients 20\n"
                       "Allow 127.0.0.1\n"
                       "BasicAuth " + user + " " + pass + "\n"
                       "LogLevel Info\n";
    std::string file = WriteFile(p.tmp_dir, "tinyproxy.conf", conf);
    return std::vector<std::string>{path, "-d", "-c", file};
  });
}

}  // namespace vornik::outbound::test
