// The user's view of the outbound protocols: bytes from a client through
// core's mixed port, a rule and a proxy to a server we did not write
// (ss-server, v2ray, trojan) and on to a loopback origin, and back. One
// profile carries every proxy; a DST-PORT rule per origin picks it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/process.h"
#include "tests/support/ui_peer.h"
#include "tests/transport/ssh/sshd_peer.h"
#include "tests/transport/vmess/peers.h"

namespace vornik::test {
namespace {

namespace asio = boost::asio;
using outbound::test::PeerLoop;
using ssh::test::kSshPassphrase;
using ssh::test::ReadFile;
using ssh::test::SshKeys;
using ssh::test::StartSshd;
using ssh::test::UserName;
using outbound::test::Program;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr char kPassword[] = "s3cret";

// ---- loopback origin ----------------------------------------------------------------------

// TCP echo and UDP echo on the same port number, so one DST-PORT rule
// routes both; it keeps the size of every datagram it was sent.
class Origin {
 public:
  explicit Origin(PeerLoop& loop) {
    for (;;) {
      tcp::acceptor acceptor(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = acceptor.local_endpoint().port();
      boost::system::error_code ec;
      auto socket = std::make_shared<udp::socket>(loop.io());
      socket->open(udp::v4());
      socket->bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (ec) continue;  // that UDP port is taken: another pair
      asio::co_spawn(loop.io(), Accept(std::move(acceptor)), asio::detached);
      asio::co_spawn(loop.io(), Datagrams(socket, seen_), asio::detached);
      return;
    }
  }
  std::uint16_t port() const { return port_; }
  // Sizes of the datagrams received so far.
  std::vector<std::size_t> Seen() const {
    std::lock_guard lock(seen_->mu);
    return seen_->sizes;
  }
  void ClearSeen() {
    std::lock_guard lock(seen_->mu);
    seen_->sizes.clear();
  }
  // Datagrams are answered unless this is off.
  void Echo(bool on) { seen_->echo = on; }

 private:
  struct Sizes {
    mutable std::mutex mu;
    std::vector<std::size_t> sizes;
    std::atomic<bool> echo{true};
  };
  static asio::awaitable<void> Accept(tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTok);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), Echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(tcp::socket s) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTok);
      if (wec) co_return;
    }
  }
  static asio::awaitable<void> Datagrams(std::shared_ptr<udp::socket> s, std::shared_ptr<Sizes> seen) {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kTok);
      if (ec) co_return;
      {
        std::lock_guard lock(seen->mu);
        seen->sizes.push_back(n);
      }
      if (!seen->echo) continue;
      co_await s->async_send_to(asio::buffer(buf.data(), n), from, kTok);
    }
  }

  std::uint16_t port_ = 0;
  std::shared_ptr<Sizes> seen_ = std::make_shared<Sizes>();
};

// ---- a SOCKS5 client on plain sockets -----------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

bool SendAll(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const char*>(data);
  while (n != 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, void* data, std::size_t n) {
  auto p = static_cast<char*>(data);
  while (n != 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A SOCKS5 request (CONNECT or UDP ASSOCIATE) on the mixed port; the
// control connection and the port the reply names, or a failure text.
struct Socks5Reply {
  Fd control;
  std::uint16_t bound_port = 0;
  std::string failure;
};
Socks5Reply Socks5(std::uint16_t mixed, std::uint8_t command, std::uint16_t dst_port) {
  Socks5Reply out;
  out.control.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  out.failure = [&]() -> std::string {
    int fd = out.control.fd;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto sa = Loopback(mixed);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "connect";
    std::array<std::uint8_t, 3> hello{5, 1, 0};
    std::array<std::uint8_t, 2> method{};
    if (!SendAll(fd, hello.data(), 3) || !RecvAll(fd, method.data(), 2) || method[1] != 0) return "greeting";
    std::array<std::uint8_t, 10> request{5, command, 0, 1, 127, 0, 0, 1, std::uint8_t(dst_port >> 8),
                                         std::uint8_t(dst_port)};
    std::array<std::uint8_t, 10> reply{};
    if (!SendAll(fd, request.data(), 10) || !RecvAll(fd, reply.data(), 10)) return "no reply";
    if (reply[1] != 0 || reply[3] != 1) return "reply code " + std::to_string(reply[1]);
    out.bound_port = static_cast<std::uint16_t>(reply[8] << 8 | reply[9]);
    return "";
  }();
  return out;
}

// Sends n patterned bytes through the mixed port to the origin while
// reading its echo; "" when every byte came back in order.
std::string TcpEcho(std::uint16_t mixed, std::uint16_t origin, std::size_t n) {
  auto socks = Socks5(mixed, 1, origin);
  if (!socks.failure.empty()) return "socks5: " + socks.failure;
  std::string sent(n, '\0');
  for (std::size_t i = 0; i < n; ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  int fd = socks.control.fd;
  std::thread writer([&] { SendAll(fd, sent.data(), sent.size()); });
  std::string back(n, '\0');
  bool whole = RecvAll(fd, back.data(), n);
  writer.join();
  if (!whole) return "the echo stopped early";
  return back == sent ? "" : "the echo differs";
}

// One UDP association through the mixed port.
class UdpClient {
 public:
  explicit UdpClient(std::uint16_t mixed) : socks_(Socks5(mixed, 3, 0)), udp_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  const std::string& failure() const { return socks_.failure; }

  void Send(std::uint16_t origin, const std::string& payload) {
    std::string packet{0, 0, 0, 1, 127, 0, 0, 1, char(origin >> 8), char(origin & 0xFF)};
    packet += payload;
    auto relay = Loopback(socks_.bound_port);
    ::sendto(udp_.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  }
  // The next reply's payload, nullopt after limit.
  std::optional<std::string> Receive(std::chrono::milliseconds limit) {
    auto r = ReceiveFrom(limit);
    if (!r) return std::nullopt;
    return r->second;
  }
  // The next reply's source port, as its header says, and its payload.
  std::optional<std::pair<std::uint16_t, std::string>> ReceiveFrom(std::chrono::milliseconds limit) {
    pollfd p{udp_.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string buf(65536, '\0');
    ssize_t n = ::recv(udp_.fd, buf.data(), buf.size(), 0);
    if (n < 10) return std::nullopt;
    auto port = static_cast<std::uint16_t>(static_cast<unsigned char>(buf[8]) << 8 | static_cast<unsigned char>(buf[9]));
    return std::pair{port, buf.substr(10, static_cast<std::size_t>(n) - 10)};
  }
  // "" when a datagram of this size came back whole.
  std::string RoundTrip(std::uint16_t origin, std::size_t size) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i * 13 + size) % 26);
    Send(origin, payload);
    auto reply = Receive(std::chrono::seconds(5));
    if (!reply) return "no reply to " + std::to_string(size) + " bytes";
    if (*reply != payload) return "the reply to " + std::to_string(size) + " bytes differs (" +
                                  std::to_string(reply->size()) + " bytes)";
    return "";
  }

 private:
  Socks5Reply socks_;
  Fd udp_;
};

std::string SetupProfile(UiPeer& ui, const json::object& config) {
  json::object params;
  params["config"] = config;
  auto reply = ui.Call("setupConfig", json::string(json::Write(params)));
  return std::string(reply.at("data").as_string());
}

json::object Proxy(std::string name, std::string type, std::uint16_t port, json::object options) {
  json::object o{{"name", name}, {"type", type}, {"server", "127.0.0.1"}, {"port", port}};
  for (auto& [k, v] : options) o[k] = v;
  return o;
}

// ---- the servers --------------------------------------------------------------------------

// ss-server with TCP and UDP; its UDP buffer follows --mtu (twice the MTU
// less headers), 2.7 KiB by default: a larger MTU lets 8 KiB through.
// ss-server on a free port with extra arguments, tried on three ports.
std::unique_ptr<Program> StartSs(const std::vector<std::string>& extra, const std::string& what) {
  auto p = std::make_unique<Program>();
  std::string path = FindProgram("ss-server");
  if (path.empty()) {
    p->error = "ss-server is not installed (Debian package shadowsocks-libev)";
    return p;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    p->port = outbound::test::FreeTcpPort();
    std::vector<std::string> argv{path, "-s", "127.0.0.1", "-p", std::to_string(p->port), "-k", kPassword, "-m",
                                  "aes-128-gcm", "-u", "--mtu", "9000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    p->process.emplace(Process::Spawn(argv));
    if (outbound::test::WaitListening(p->port)) {
      p->error.clear();
      return p;
    }
    p->error = what + " did not start: " + p->process->Stderr();
    p->process->Kill();
    p->process.reset();
  }
  return p;
}

std::unique_ptr<Program> StartSsServer() { return StartSs({}, "ss-server"); }

// ss-server behind its v2ray-plugin: WebSocket on /ss with TLS for
// example.test; UDP stays on ss-server's own port.
std::unique_ptr<Program> StartSsV2rayPlugin() {
  std::string plugin = FindProgram("ss-v2ray-plugin");
  if (plugin.empty()) {
    auto p = std::make_unique<Program>();
    p->error = "ss-v2ray-plugin is not installed (Debian package shadowsocks-v2ray-plugin)";
    return p;
  }
  const auto& cert = outbound::test::TestCertificate();
  return StartSs({"--plugin", plugin, "--plugin-opts",
                  "server;tls;host=example.test;path=/ss;cert=" + cert.cert_file + ";key=" + cert.key_file},
                 "ss-server with v2ray-plugin");
}

// ss-server behind simple-obfs's obfs-server in mode (http or tls); UDP
// stays on ss-server's own port.
std::unique_ptr<Program> StartSsObfs(const std::string& mode) {
  std::string plugin = FindProgram("obfs-server");
  if (plugin.empty()) {
    auto p = std::make_unique<Program>();
    p->error = "obfs-server is not installed (Debian package simple-obfs)";
    return p;
  }
  return StartSs({"--plugin", plugin, "--plugin-opts", "obfs=" + mode}, "ss-server with obfs-server");
}

SshKeys& TheSshKeys() {
  static SshKeys keys;
  return keys;
}

// v2ray's HTTP-upgrade carrier in front of a v2ray VLESS server: a GET to
// /up with "Upgrade: websocket" gets a 101, then the bytes go through as they
// are. A server of our own: the v2ray in Debian predates the carrier.
constexpr const char* kHttpUpgradeFront = R"py(
import socket, sys, threading
port, backend = int(sys.argv[1]), int(sys.argv[2])
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass
def serve(c):
    head = b""
    while b"\r\n\r\n" not in head:
        d = c.recv(4096)
        if not d:
            return c.close()
        head += d
    head, _, rest = head.partition(b"\r\n\r\n")
    text = head.decode(errors="replace")
    if not text.startswith("GET /up HTTP/1.1\r\n") or "\r\nupgrade: websocket" not in text.lower():
        c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return c.close()
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
    b = socket.create_connection(("127.0.0.1", backend))
    if rest:
        b.sendall(rest)
    threading.Thread(target=pipe, args=(c, b), daemon=True).start()
    pipe(b, c)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(64)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)py";

// trojan-go's `shadowsocks` option: an AEAD Shadowsocks stream (no address
// of its own) inside TLS, and the Trojan request inside that. A server of
// our own, written from the two published formats: no package has trojan-go.
constexpr const char* kTrojanSsServer = R"py(
import hashlib, os, socket, ssl, struct, sys, threading
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
port, cert, key, trojan_password, ss_password = sys.argv[1:6]
def evp_bytes_to_key(password, size):
    out, prev = b"", b""
    while len(out) < size:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:size]
MASTER = evp_bytes_to_key(ss_password.encode(), 16)
class Aead:
    def __init__(self, salt):
        sub = HKDF(algorithm=hashes.SHA1(), length=16, salt=salt, info=b"ss-subkey").derive(MASTER)
        self.aead, self.counter = AESGCM(sub), 0
    def _nonce(self):
        self.counter += 1
        return (self.counter - 1).to_bytes(12, "little")
    def seal(self, data):
        return self.aead.encrypt(self._nonce(), data, None)
    def open(self, data):
        return self.aead.decrypt(self._nonce(), data, None)
def exact(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            raise EOFError
        data += more
    return data
class Reader:
    def __init__(self, sock):
        self.sock, self.dec, self.buf = sock, Aead(exact(sock, 16)), b""
    def chunk(self):
        length = struct.unpack(">H", self.dec.open(exact(self.sock, 18)))[0] & 0x3FFF
        return self.dec.open(exact(self.sock, length + 16))
    def take(self, n):
        while len(self.buf) < n:
            self.buf += self.chunk()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out
    def some(self):
        if not self.buf:
            return self.chunk()
        out, self.buf = self.buf, b""
        return out
def serve(raw):
    conn = context.wrap_socket(raw, server_side=True)
    reader = Reader(conn)
    head = reader.take(60)
    if head[:56] != hashlib.sha224(trojan_password.encode()).hexdigest().encode() or head[58] != 1:
        return conn.close()
    atyp = head[59]
    if atyp == 1:
        host = socket.inet_ntoa(reader.take(4))
    elif atyp == 3:
        host = reader.take(reader.take(1)[0]).decode()
    else:
        host = socket.inet_ntop(socket.AF_INET6, reader.take(16))
    target = (host, struct.unpack(">H", reader.take(2))[0])
    reader.take(2)
    upstream = socket.create_connection(target)
    def down():
        salt = os.urandom(16)
        enc = Aead(salt)
        try:
            conn.sendall(salt)
            while True:
                data = upstream.recv(16383)
                if not data:
                    break
                conn.sendall(enc.seal(struct.pack(">H", len(data))) + enc.seal(data))
        except OSError:
            pass
    threading.Thread(target=down, daemon=True).start()
    try:
        while True:
            upstream.sendall(reader.some())
    except (EOFError, OSError, ValueError):
        pass
    upstream.shutdown(socket.SHUT_WR)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(port)))
listener.listen(64)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)py";
constexpr char kSsOptsPassword[] = "inner-s3cret";

std::unique_ptr<Program> StartTrojanSsServer() {
  auto p = std::make_unique<Program>();
  auto check = Process::Spawn({"python3", "-c", "import cryptography"});
  if (check.Wait(std::chrono::seconds(20)) != 0) {
    p->error = "python3's cryptography is not installed (Debian package python3-cryptography)";
    return p;
  }
  const auto& cert = outbound::test::TestCertificate();
  p->port = outbound::test::FreeTcpPort();
  p->process.emplace(Process::Spawn({"python3", "-c", kTrojanSsServer, std::to_string(p->port), cert.cert_file,
                                     cert.key_file, kPassword, kSsOptsPassword}));
  if (!outbound::test::WaitListening(p->port)) p->error = "the trojan ss-opts server did not start: " + p->process->Stderr();
  return p;
}

std::string V2rayClients(const std::string& protocol) {
  std::string id = outbound::test::kUUID;
  if (protocol == "vmess") return R"({"clients": [{"id": ")" + id + R"(", "alterId": 0}]})";
  if (protocol == "vless") return R"({"clients": [{"id": ")" + id + R"("}], "decryption": "none"})";
  return R"({"clients": [{"password": ")" + std::string(kPassword) + R"("}]})";
}

std::unique_ptr<Program> StartV2ray(const std::string& protocol, const std::string& network, bool tls) {
  return outbound::test::StartV2ray(R"("protocol": ")" + protocol + R"(", "settings": )" + V2rayClients(protocol) +
                                    R"(, "streamSettings": )" + outbound::test::StreamSettings(network, tls));
}

// What an 8 KiB datagram does through the server: v2ray 4.34 moves UDP in
// its 2 KiB buffers, so it hands the origin 2048-byte pieces, and replies
// that do not fit one buffer are dropped (VMess, VLESS) or framed with a
// length longer than the bytes that follow (Trojan), which breaks the
// association; the others carry it whole.
enum class BigDatagram { RoundTrip, ReachesOriginInPieces };

struct Case {
  std::string name;
  std::function<std::unique_ptr<Program>()> start;
  std::string type;
  std::function<json::object()> options;
  BigDatagram big;
  bool tcp_only = false;  // a kind, or a server of our own, that carries no UDP
};

std::string Pin() { return outbound::test::TestCertificate().fingerprint; }

std::unique_ptr<Program> StartVlessHttpUpgrade() {
  // The VLESS server behind the front lives as long as the program.
  static std::vector<std::unique_ptr<Program>> backends;
  backends.push_back(StartV2ray("vless", "tcp", false));
  auto p = std::make_unique<Program>();
  if (!backends.back()->error.empty()) {
    p->error = backends.back()->error;
    return p;
  }
  p->port = outbound::test::FreeTcpPort();
  p->process.emplace(
      Process::Spawn({"python3", "-c", kHttpUpgradeFront, std::to_string(p->port), std::to_string(backends.back()->port)}));
  if (!outbound::test::WaitListening(p->port)) p->error = "the HTTP-upgrade front did not start: " + p->process->Stderr();
  return p;
}

// v2ray's TLS settings with the test certificate.
std::string V2rayTls() {
  const auto& c = outbound::test::TestCertificate();
  return R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + c.cert_file +
         R"(", "keyFile": ")" + c.key_file + R"("}]})";
}

std::unique_ptr<Program> StartV2rayStream(const std::string& protocol, const std::string& stream) {
  return outbound::test::StartV2ray(R"("protocol": ")" + protocol + R"(", "settings": )" + V2rayClients(protocol) +
                                    R"(, "streamSettings": {)" + stream + "}");
}

// A gRPC "gun" server in front of a v2ray server of the protocol on plain
// TCP: grpcio with a generic bidirectional handler that unwraps each Hunk
// {bytes data = 1} and wraps what comes back. v2ray 4.34 has no gRPC.
constexpr const char* kGunFront = R"py(
import grpc, socket, sys, threading
from concurrent import futures
port, backend, cert, key, service = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)
def unhunk(m):
    i, out = 0, b""
    while i < len(m):
        tag, i = m[i], i + 1
        n = shift = 0
        while True:
            b, i = m[i], i + 1
            n |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        if tag == 0x0A:
            out += m[i:i + n]
        i += n
    return out
def tun(requests, context):
    b = socket.create_connection(("127.0.0.1", backend))
    def up():
        try:
            for m in requests:
                b.sendall(unhunk(m))
        except Exception:
            pass
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    threading.Thread(target=up, daemon=True).start()
    try:
        while True:
            d = b.recv(65536)
            if not d:
                break
            yield b"\x0a" + varint(len(d)) + d
    finally:
        b.close()
handler = grpc.method_handlers_generic_handler(service, {"Tun": grpc.stream_stream_rpc_method_handler(tun)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=256))
server.add_generic_rpc_handlers((handler,))
creds = grpc.ssl_server_credentials([(open(key, "rb").read(), open(cert, "rb").read())])
server.add_secure_port("127.0.0.1:%d" % port, creds)
server.start()
server.wait_for_termination()
)py";

std::unique_ptr<Program> StartGun(const std::string& protocol) {
  auto p = std::make_unique<Program>();
  // Debian's interpreter: the grpcio module is Debian's python3-grpcio.
  const std::string python = "/usr/bin/python3";
  if (Process::Spawn({python, "-c", "import grpc"}).Wait(std::chrono::seconds(20)) != 0) {
    p->error = "python3's grpc module is not installed (Debian package python3-grpcio)";
    return p;
  }
  static std::vector<std::unique_ptr<Program>> backends;
  backends.push_back(StartV2ray(protocol, "tcp", false));
  if (!backends.back()->error.empty()) {
    p->error = backends.back()->error;
    return p;
  }
  const auto& cert = outbound::test::TestCertificate();
  p->port = outbound::test::FreeTcpPort();
  p->process.emplace(Process::Spawn({python, "-c", kGunFront, std::to_string(p->port),
                                     std::to_string(backends.back()->port), cert.cert_file, cert.key_file, "tunnel"}));
  if (!outbound::test::WaitListening(p->port)) p->error = "the gun front did not start: " + p->process->Stderr();
  return p;
}

// WebSocket early data in front of a v2ray VLESS server on plain TCP: the
// first bytes ride base64url-encoded in Sec-WebSocket-Protocol, the rest in
// binary frames. v2ray 4.34 accepts maxEarlyData but ignores the header.
constexpr const char* kEarlyDataFront = R"py(
import base64, hashlib, socket, struct, sys, threading
port, backend = int(sys.argv[1]), int(sys.argv[2])
def exact(c, n):
    d = b""
    while len(d) < n:
        m = c.recv(n - len(d))
        if not m:
            raise EOFError
        d += m
    return d
def up(c, b):
    try:
        while True:
            h = exact(c, 2)
            op, n = h[0] & 0x0F, h[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", exact(c, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", exact(c, 8))[0]
            mask = exact(c, 4) if h[1] & 0x80 else b"\0\0\0\0"
            data = bytes(x ^ mask[i % 4] for i, x in enumerate(exact(c, n)))
            if op == 8:
                break
            if op in (0, 1, 2):
                b.sendall(data)
    except (EOFError, OSError):
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass
def down(b, c):
    try:
        while True:
            d = b.recv(65536)
            if not d:
                break
            n = len(d)
            head = bytes([0x82, n]) if n < 126 else bytes([0x82, 126]) + struct.pack(">H", n) if n < 65536 else bytes([0x82, 127]) + struct.pack(">Q", n)
            c.sendall(head + d)
        c.sendall(b"\x88\x00")
    except OSError:
        pass
def serve(c):
    head = b""
    while b"\r\n\r\n" not in head:
        d = c.recv(4096)
        if not d:
            return c.close()
        head += d
    head, _, rest = head.partition(b"\r\n\r\n")
    fields = {}
    for line in head.decode(errors="replace").split("\r\n")[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    early = fields.get("sec-websocket-protocol", "")
    if not head.startswith(b"GET /ws ") or not early:
        c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        return c.close()
    accept = base64.b64encode(hashlib.sha1((fields["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    c.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\n\r\n" % (accept, early)).encode())
    b = socket.create_connection(("127.0.0.1", backend))
    b.sendall(base64.urlsafe_b64decode(early + "=" * (-len(early) % 4)))
    class Prefixed:
        def __init__(self, s, p):
            self.s, self.p = s, p
        def recv(self, n):
            if self.p:
                d, self.p = self.p[:n], self.p[n:]
                return d
            return self.s.recv(n)
    threading.Thread(target=up, args=(Prefixed(c, rest), b), daemon=True).start()
    down(b, c)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(64)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)py";

std::unique_ptr<Program> StartVlessEarlyData() {
  static std::vector<std::unique_ptr<Program>> backends;
  backends.push_back(StartV2ray("vless", "tcp", false));
  auto p = std::make_unique<Program>();
  if (!backends.back()->error.empty()) {
    p->error = backends.back()->error;
    return p;
  }
  p->port = outbound::test::FreeTcpPort();
  p->process.emplace(Process::Spawn(
      {"python3", "-c", kEarlyDataFront, std::to_string(p->port), std::to_string(backends.back()->port)}));
  if (!outbound::test::WaitListening(p->port)) p->error = "the early-data front did not start: " + p->process->Stderr();
  return p;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"ShadowsocksAes128Gcm", StartSsServer, "ss",
       [] { return json::object{{"cipher", "aes-128-gcm"}, {"password", kPassword}, {"udp", true}}; },
       BigDatagram::RoundTrip},
      {"VmessTcp", [] { return StartV2ray("vmess", "tcp", false); }, "vmess",
       [] {
         return json::object{{"uuid", outbound::test::kUUID}, {"alterId", 0}, {"cipher", "aes-128-gcm"}, {"udp", true}};
       },
       BigDatagram::ReachesOriginInPieces},
      {"VmessWebSocketTls", [] { return StartV2ray("vmess", "ws", true); }, "vmess",
       [] {
         return json::object{{"uuid", outbound::test::kUUID}, {"alterId", 0}, {"cipher", "aes-128-gcm"},
                             {"udp", true}, {"tls", true}, {"servername", "example.test"}, {"fingerprint", Pin()},
                             {"network", "ws"}, {"ws-opts", json::object{{"path", "/ws"}}}};
       },
       BigDatagram::ReachesOriginInPieces},
      {"VlessTls", [] { return StartV2ray("vless", "tcp", true); }, "vless",
       [] {
         return json::object{{"uuid", outbound::test::kUUID}, {"udp", true}, {"tls", true},
                             {"servername", "example.test"}, {"skip-cert-verify", true}};
       },
       BigDatagram::ReachesOriginInPieces},
      {"VlessHttpUpgrade", StartVlessHttpUpgrade, "vless",
       [] {
         return json::object{{"uuid", outbound::test::kUUID},
                             {"udp", true},
                             {"network", "ws"},
                             {"ws-opts", json::object{{"path", "/up"}, {"v2ray-http-upgrade", true}}}};
       },
       BigDatagram::ReachesOriginInPieces},
      {"TrojanV2rayTls", [] { return StartV2ray("trojan", "tcp", true); }, "trojan",
       [] {
         return json::object{{"password", kPassword}, {"udp", true}, {"sni", "example.test"}, {"fingerprint", Pin()}};
       },
       BigDatagram::ReachesOriginInPieces},
      // Its own connections, TCP and UDP, go through the first case's server.
      {"ShadowsocksThroughDialerProxy", StartSsServer, "ss",
       [] {
         return json::object{{"cipher", "aes-128-gcm"}, {"password", kPassword}, {"udp", true},
                             {"dialer-proxy", "ShadowsocksAes128Gcm"}};
       },
       BigDatagram::RoundTrip},
      {"ShadowsocksV2rayPluginTls", StartSsV2rayPlugin, "ss",
       [] {
         return json::object{{"cipher", "aes-128-gcm"},
                             {"password", kPassword},
                             {"udp", true},
                             {"plugin", "v2ray-plugin"},
                             {"plugin-opts", json::object{{"mode", "websocket"},
                                                          {"tls", true},
                                                          {"host", "example.test"},
                                                          {"path", "/ss"},
                                                          {"fingerprint", Pin()}}}};
       },
       BigDatagram::RoundTrip},
      {"TrojanGfw", [] { return outbound::test::StartTrojanGfw(kPassword); }, "trojan",
       [] {
         return json::object{{"password", kPassword}, {"udp", true}, {"sni", "example.test"},
                             {"skip-cert-verify", true}};
       },
       BigDatagram::RoundTrip},
      {"ShadowsocksObfsHttp", [] { return StartSsObfs("http"); }, "ss",
       [] {
         return json::object{{"cipher", "aes-128-gcm"}, {"password", kPassword}, {"udp", true}, {"plugin", "obfs"},
                             {"plugin-opts", json::object{{"mode", "http"}, {"host", "example.test"}}}};
       },
       BigDatagram::RoundTrip},
      {"ShadowsocksObfsTls", [] { return StartSsObfs("tls"); }, "ss",
       [] {
         return json::object{{"cipher", "aes-128-gcm"}, {"password", kPassword}, {"udp", true}, {"plugin", "obfs"},
                             {"plugin-opts", json::object{{"mode", "tls"}, {"host", "example.test"}}}};
       },
       BigDatagram::RoundTrip},
      {"TrojanSsOpts", StartTrojanSsServer, "trojan",
       [] {
         return json::object{
             {"password", kPassword},
             {"sni", "example.test"},
             {"fingerprint", Pin()},
             {"ss-opts", json::object{{"enabled", true}, {"method", "AES-128-GCM"}, {"password", kSsOptsPassword}}}};
       },
       BigDatagram::RoundTrip, /*tcp_only=*/true},  // the server of our own relays TCP only
      // The key from its file, under a passphrase; the host key pinned.
      {"SshKeyFile", [] { return StartSshd(TheSshKeys()); }, "ssh",
       [] {
         return json::object{{"username", UserName()},
                             {"private-key", TheSshKeys().user_key_file},
                             {"private-key-passphrase", kSshPassphrase},
                             {"host-key", json::array{json::string(TheSshKeys().host_public)}},
                             {"host-key-algorithms", json::array{"ssh-ed25519"}}};
       },
       BigDatagram::RoundTrip, /*tcp_only=*/true},
      {"VmessH2Tls",
       [] {
         return StartV2rayStream("vmess", R"("network": "http", "httpSettings": {"host": ["example.test"], "path": "/h2"}, )" +
                                              V2rayTls());
       },
       "vmess",
       [] {
         return json::object{{"uuid", outbound::test::kUUID}, {"alterId", 0}, {"cipher", "aes-128-gcm"},
                             {"udp", true}, {"tls", true}, {"servername", "example.test"}, {"fingerprint", Pin()},
                             {"network", "h2"},
                             {"h2-opts", json::object{{"host", json::array{"example.test"}}, {"path", "/h2"}}}};
       },
       BigDatagram::ReachesOriginInPieces},
      {"VlessGrpcTls", [] { return StartGun("vless"); }, "vless",
       [] {
         return json::object{{"uuid", outbound::test::kUUID}, {"udp", true}, {"tls", true},
                             {"servername", "example.test"}, {"fingerprint", Pin()}, {"network", "grpc"},
                             {"grpc-opts", json::object{{"grpc-service-name", "tunnel"}}}};
       },
       BigDatagram::ReachesOriginInPieces},
      {"TrojanGrpcTls", [] { return StartGun("trojan"); }, "trojan",
       [] {
         return json::object{{"password", kPassword}, {"udp", true}, {"sni", "example.test"}, {"fingerprint", Pin()},
                             {"network", "grpc"}, {"grpc-opts", json::object{{"grpc-service-name", "tunnel"}}}};
       },
       BigDatagram::ReachesOriginInPieces},
      {"VmessHttpHeader",
       [] {
         return StartV2rayStream(
             "vmess", R"("network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/obfs"]}}})");
       },
       "vmess",
       [] {
         return json::object{{"uuid", outbound::test::kUUID}, {"alterId", 0}, {"cipher", "aes-128-gcm"},
                             {"udp", true}, {"network", "http"},
                             {"http-opts", json::object{{"method", "GET"},
                                                        {"path", json::array{"/obfs"}},
                                                        {"headers", json::object{{"Host", json::array{"example.test"}}}}}}};
       },
       BigDatagram::ReachesOriginInPieces},
      // The front refuses an upgrade without early data.
      {"VlessWebSocketEarlyData", StartVlessEarlyData, "vless",
       [] {
         return json::object{{"uuid", outbound::test::kUUID}, {"udp", true}, {"network", "ws"},
                             {"ws-opts", json::object{{"path", "/ws"},
                                                      {"max-early-data", 2048},
                                                      {"early-data-header-name", "Sec-WebSocket-Protocol"}}}};
       },
       BigDatagram::ReachesOriginInPieces},
  };
  return cases;
}

// Every server, every origin and one core with one profile, shared by the
// cases.
struct World {
  PeerLoop loop;
  std::vector<std::unique_ptr<Program>> servers;
  std::vector<std::unique_ptr<Origin>> origins;
  std::vector<std::unique_ptr<Origin>> second_origins;  // a second destination through the same proxy
  UiPeer ui;
  std::uint16_t mixed = outbound::test::FreeTcpPort();
  std::string setup_failure;

  World() {
    json::array proxies, rules;
    for (const auto& c : Cases()) {
      servers.push_back(c.start());
      origins.push_back(std::make_unique<Origin>(loop));
      second_origins.push_back(std::make_unique<Origin>(loop));
      if (!servers.back()->error.empty()) continue;
      proxies.push_back(Proxy(c.name, c.type, servers.back()->port, c.options()));
      rules.push_back(json::string("DST-PORT," + std::to_string(origins.back()->port()) + "," + c.name));
      rules.push_back(json::string("DST-PORT," + std::to_string(second_origins.back()->port()) + "," + c.name));
    }
    rules.push_back("MATCH,REJECT");
    ui.Start();
    auto home = std::filesystem::temp_directory_path() / ("protocols-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})"));
    setup_failure = SetupProfile(
        ui, json::object{{"mixed-port", mixed}, {"mode", "rule"}, {"proxies", proxies}, {"rules", rules}});
    ui.Call("startListener");
  }
};

class Protocols : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(world->setup_failure, "");
    const auto& server = world->servers[GetParam()];
    if (!server->error.empty()) GTEST_SKIP() << server->error;
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::string log = world->ui.Core().Stdout();
    std::cerr << "core's log, last lines:\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  const Case& c() const { return Cases()[GetParam()]; }
  Origin& origin() const { return *world->origins[GetParam()]; }

  static World* world;
};
World* Protocols::world = nullptr;

TEST_P(Protocols, CarryTcpAndUdpBothWays) {
  EXPECT_EQ(TcpEcho(world->mixed, origin().port(), 1 << 20), "");
  // Several at once, each on its own server connection.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, this] { r = TcpEcho(world->mixed, origin().port(), 200000); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "");
  if (c().type == "ssh") {
    // Every connection rode one SSH session: one login.
    const auto& sshd = world->servers[GetParam()]->process;
    std::string log = sshd->Stderr();
    std::size_t logins = 0;
    for (std::size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at) ++logins;
    EXPECT_EQ(logins, 1u) << log;
  }
  if (c().tcp_only) return;

  UdpClient udp(world->mixed);
  ASSERT_EQ(udp.failure(), "");
  for (std::size_t size : {1, 1400, 2000}) EXPECT_EQ(udp.RoundTrip(origin().port(), size), "");

  origin().ClearSeen();
  constexpr std::size_t kBig = 8192;
  if (c().big == BigDatagram::RoundTrip) {
    EXPECT_EQ(udp.RoundTrip(origin().port(), kBig), "");
    EXPECT_EQ(origin().Seen(), std::vector<std::size_t>{kBig});
  } else {
    // All of it leaves core; the server cuts it up (see BigDatagram). The
    // pieces are not answered: v2ray's broken replies would end the
    // association while pieces are still on their way.
    origin().Echo(false);
    udp.Send(origin().port(), std::string(kBig, 'z'));
    std::size_t total = 0;
    for (int i = 0; i < 100 && total < kBig; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto seen = origin().Seen();
      total = std::accumulate(seen.begin(), seen.end(), std::size_t{0});
    }
    EXPECT_EQ(total, kBig);
  }
  EXPECT_EQ(world->ui.Core().Stdout().find("] dial " + c().name + " ("), std::string::npos)
      << "a working server is not a failed dial";
}

// One client socket, two destinations behind the same proxy: each datagram
// reaches its own destination and each reply says where it came from.
TEST_P(Protocols, UdpToTwoDestinationsFromOneSocket) {
  if (c().tcp_only) return;
  UdpClient udp(world->mixed);
  ASSERT_EQ(udp.failure(), "");
  auto& first = origin();
  auto& second = *world->second_origins[GetParam()];
  first.Echo(true);  // the big-datagram case may have turned it off
  first.ClearSeen();
  second.ClearSeen();
  for (int round = 0; round < 3; ++round) {
    for (auto* o : {&first, &second}) {
      std::string payload = "to " + std::to_string(o->port()) + " #" + std::to_string(round);
      udp.Send(o->port(), payload);
      auto reply = udp.ReceiveFrom(std::chrono::seconds(5));
      ASSERT_TRUE(reply) << payload;
      EXPECT_EQ(reply->first, o->port()) << payload;
      EXPECT_EQ(reply->second, payload);
    }
  }
  EXPECT_EQ(first.Seen().size(), 3u);
  EXPECT_EQ(second.Seen().size(), 3u);
}

// The server ends the shared SSH session (a restart, an idle timeout): the
// next connection logs in again instead of failing.
TEST_P(Protocols, LostSshSessionIsReplaced) {
  if (c().type != "ssh") return;
  const auto& sshd = *world->servers[GetParam()];
  auto logins = [&] {
    std::string log = sshd.process->Stderr();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(TcpEcho(world->mixed, origin().port(), 1000), "");
  std::size_t before = logins();
  ssh::test::DropSessions(sshd);
  EXPECT_EQ(TcpEcho(world->mixed, origin().port(), 100000), "");
  EXPECT_EQ(logins(), before + 1);
}

// The hop of a dialer-proxy chain is a connection of its own in the list,
// through the hop, while the connection it carries is open.
TEST_P(Protocols, ListsTheDialerProxyHop) {
  if (c().name != "ShadowsocksThroughDialerProxy") return;  // only a chain has a hop to list
  auto held = Socks5(world->mixed, 1, origin().port());
  ASSERT_EQ(held.failure, "");
  ASSERT_TRUE(SendAll(held.control.fd, "x", 1));
  char back;
  ASSERT_TRUE(RecvAll(held.control.fd, &back, 1));
  auto snapshot = json::Parse(std::string(world->ui.Call("getConnections").at("data").as_string()));
  ASSERT_TRUE(snapshot.ok());
  bool outer = false, hop = false;
  for (const auto& conn : snapshot->as_object().at("connections").as_array()) {
    std::string chains = json::Write(conn.as_object().at("chains"));
    std::string type(conn.as_object().at("metadata").as_object().at("type").as_string());
    if (chains == R"(["ShadowsocksThroughDialerProxy"])") outer = true;
    if (chains == R"(["ShadowsocksAes128Gcm"])" && type == "Inner") hop = true;
  }
  EXPECT_TRUE(outer);
  EXPECT_TRUE(hop) << json::Write(*snapshot);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Protocols, ::testing::Range<std::size_t>(0, Cases().size()),
                         [](const auto& info) { return Cases()[info.param].name; });

// ---- servers that misbehave ---------------------------------------------------------------

// What the kernel log says of a connection through a broken server.
enum class Logged {
  EachAttempt,  // the dial itself fails: a line per attempt
  Once,         // the dial worked, the first read found the failure: one line
  Nothing,      // nothing that tells a broken server from a working one
  // Nothing either, and the server holds the connection without a word, as
  // ss-server does after a failed authentication (against probing): to the
  // client it is a slow destination.
  NothingAndHeld,
};

TEST(BrokenServers, FailFastWithAClearLogLineAndDirectStillWorks) {
  PeerLoop loop;
  using outbound::test::Script;
  // Each reads the start of the handshake, then: answers garbage; hangs up
  // while the rest of the request is still coming (a reset); or takes the
  // whole request and closes without a word.
  Script garbage = [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 64> head;
    co_await s.async_read_some(asio::buffer(head), kTok);
    std::string junk(200, 'x');
    co_await asio::async_write(s, asio::buffer(junk), kTok);
    asio::steady_timer wait(s.get_executor(), std::chrono::seconds(3));
    co_await wait.async_wait(kTok);
  };
  Script hang_up = [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 16> head;  // less than any first write: the close resets
    co_await s.async_read_some(asio::buffer(head), kTok);
    s.close();
  };
  Script silent = [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 4096> sink;
    s.non_blocking(true);
    for (;;) {
      asio::steady_timer quiet(s.get_executor(), std::chrono::milliseconds(300));
      co_await quiet.async_wait(kTok);
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(sink), ec);
      if (n == 0) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
  };
  std::uint16_t garbage_port = outbound::test::StartScripted(loop, garbage);
  std::uint16_t hang_up_port = outbound::test::StartScripted(loop, hang_up);
  std::uint16_t silent_port = outbound::test::StartScripted(loop, silent);
  // The origin of the DIRECT rule.
  std::uint16_t web = outbound::test::StartScripted(loop, [](tcp::socket& s) -> asio::awaitable<void> {
    asio::streambuf request;
    co_await asio::async_read_until(s, request, "\r\n\r\n", kTok);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    co_await asio::async_write(s, asio::buffer(answer), kTok);
  });
  // Working servers: with the wrong password, or in front of an origin that
  // closes without a word.
  auto ss_server = StartSsServer();
  auto v2ray_vmess = StartV2ray("vmess", "tcp", false);
  auto v2ray_vless = StartV2ray("vless", "tcp", false);
  // TLS that speaks http/1.1 alone: it takes no ALPN of ours.
  auto http11_tls = outbound::test::StartTrojanGfw(kPassword);
  SshKeys ssh_keys;
  auto sshd = StartSshd(ssh_keys);

  json::object ss{{"cipher", "aes-128-gcm"}, {"password", kPassword}};
  json::object vmess{{"uuid", outbound::test::kUUID}, {"alterId", 0}, {"cipher", "aes-128-gcm"}};
  json::object vless{{"uuid", outbound::test::kUUID}};
  json::object vmess_ws = vmess;
  vmess_ws["network"] = "ws";
  json::object trojan{{"password", kPassword}, {"skip-cert-verify", true}};
  json::object vless_grpc = vless;  // gun over HTTP/2 without TLS
  vless_grpc["network"] = "grpc";
  json::object vless_grpc_tls = vless_grpc;
  vless_grpc_tls["tls"] = true;
  vless_grpc_tls["skip-cert-verify"] = true;
  json::object vmess_http = vmess;
  vmess_http["network"] = "http";
  json::object ss_other_password = ss;
  ss_other_password["password"] = "not-" + std::string(kPassword);
  json::object ss_obfs_http = ss, ss_obfs_tls = ss;
  ss_obfs_http["plugin"] = ss_obfs_tls["plugin"] = "obfs";
  ss_obfs_http["plugin-opts"] = json::object{{"mode", "http"}};
  ss_obfs_tls["plugin-opts"] = json::object{{"mode", "tls"}};
  // A key the server does not have as its host key.
  std::string user_public = ReadFile(ssh_keys.user_key_file + ".pub");
  json::object ssh{{"username", UserName()},
                   {"private-key", ReadFile(ssh_keys.user_key_file)},
                   {"private-key-passphrase", kSshPassphrase},
                   {"host-key", json::array{json::string(user_public)}}};
  json::object ss_other_cipher = ss;
  ss_other_cipher["cipher"] = "chacha20-ietf-poly1305";
  struct Case {
    std::string name, type;
    const Program* real;  // the server, when not one of the scripts
    std::uint16_t server;
    json::object options;
    Logged logged;
    std::string failure;  // part of the dial failure line
    bool to_silent_origin = false;
    bool client_leaves = false;  // the client closes right after its request
  };
  const Case cases[] = {
      {"trojan-garbage", "trojan", nullptr, garbage_port, trojan, Logged::EachAttempt,
       "tls handshake: wrong version number"},
      {"trojan-hang-up", "trojan", nullptr, hang_up_port, trojan, Logged::EachAttempt, "tls handshake: "},
      {"ws-garbage", "vmess", nullptr, garbage_port, vmess_ws, Logged::EachAttempt,
       "websocket upgrade: server answer is not HTTP"},
      {"ws-hang-up", "vmess", nullptr, hang_up_port, vmess_ws, Logged::EachAttempt,
       "websocket upgrade: server closed the connection before answering"},
      {"ss-garbage", "ss", nullptr, garbage_port, ss, Logged::Once,
       "error: shadowsocks: message authentication failed (wrong password or cipher?)"},
      // The reset fails either the write of the client's first bytes (an
      // attempt that failed, and is retried) or the first read.
      {"ss-hang-up", "ss", nullptr, hang_up_port, ss, Logged::EachAttempt, "Connection reset by peer"},
      // The salt comes with the first bytes of the answer: a server that
      // ends without one may just relay an origin that said nothing.
      {"ss-silent", "ss", nullptr, silent_port, ss, Logged::Nothing, ""},
      {"ss-other-password", "ss", ss_server.get(), 0, ss_other_password, Logged::NothingAndHeld, ""},
      {"ss-other-cipher", "ss", ss_server.get(), 0, ss_other_cipher, Logged::NothingAndHeld, ""},
      {"ss-silent-origin", "ss", ss_server.get(), 0, ss, Logged::Nothing, "", true},
      {"obfs-http-garbage", "ss", nullptr, garbage_port, ss_obfs_http, Logged::Once,
       "error: obfs: the server's answer is not an HTTP upgrade"},
      {"obfs-tls-garbage", "ss", nullptr, garbage_port, ss_obfs_tls, Logged::Once,
       "error: obfs: the server's answer is not a TLS record"},
      // Garbage is not on this list: SSH lets a server send lines of its own
      // before its version, so a client waits for the server to end.
      {"ssh-hang-up", "ssh", nullptr, hang_up_port, ssh, Logged::EachAttempt, "connect error: ssh: handshake: "},
      {"ssh-other-host-key", "ssh", sshd.get(), 0, ssh, Logged::EachAttempt,
       "ssh: the server's host key is not one of host-key"},
      {"vmess-garbage", "vmess", nullptr, garbage_port, vmess, Logged::Once, "error: vmess: invalid response header"},
      {"vmess-hang-up", "vmess", nullptr, hang_up_port, vmess, Logged::EachAttempt, "Connection reset by peer"},
      {"vmess-silent", "vmess", nullptr, silent_port, vmess, Logged::Once,
       "error: vmess: server closed the connection before responding"},
      {"vmess-silent-origin", "vmess", v2ray_vmess.get(), 0, vmess, Logged::Nothing, "", true},
      // The server's end then follows ours.
      {"vmess-silent-client-left", "vmess", nullptr, silent_port, vmess, Logged::Nothing, "", false, true},
      {"vless-garbage", "vless", nullptr, garbage_port, vless, Logged::Once,
       "error: vless: unexpected response version"},
      {"vless-hang-up", "vless", nullptr, hang_up_port, vless, Logged::EachAttempt, "Connection reset by peer"},
      // v2ray sends the VLESS response header with the first bytes of the
      // answer, VMess's at once.
      {"vless-silent", "vless", nullptr, silent_port, vless, Logged::Nothing, ""},
      {"vless-silent-origin", "vless", v2ray_vless.get(), 0, vless, Logged::Nothing, "", true},
      // The request goes out without waiting for an answer: the first read
      // finds what is wrong, or the request's write when the session fell first.
      {"grpc-garbage", "vless", nullptr, garbage_port, vless_grpc, Logged::EachAttempt, "h2: protocol error"},
      {"grpc-silent", "vless", nullptr, silent_port, vless_grpc, Logged::Once, "h2: the server ended the connection"},
      {"grpc-over-http11", "vless", http11_tls.get(), 0, vless_grpc_tls, Logged::EachAttempt,
       "h2: the server ended the connection"},
      {"http-header-garbage", "vmess", nullptr, garbage_port, vmess_http, Logged::Once,
       "http header: the server's answer is not HTTP"},
  };
  int mixed = outbound::test::FreeTcpPort();
  json::array proxies, rules;
  std::map<std::string, std::uint16_t> dst;
  for (const auto& c : cases) {
    if (c.real && !c.real->error.empty()) continue;
    proxies.push_back(Proxy(c.name, c.type, c.real ? c.real->port : c.server, c.options));
    // A silent origin each, so each case has a port of its own to route by.
    dst[c.name] = c.to_silent_origin ? outbound::test::StartScripted(loop, silent)
                                     : outbound::test::FreeTcpPort();  // never reached
    rules.push_back(json::string("DST-PORT," + std::to_string(dst[c.name]) + "," + c.name));
  }
  rules.push_back("MATCH,DIRECT");

  UiPeer ui;
  ui.Start();
  auto home = std::filesystem::temp_directory_path() / ("broken-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})"));
  ASSERT_EQ(SetupProfile(ui, json::object{{"mixed-port", mixed}, {"proxies", proxies}, {"rules", rules}}), "");
  ui.Call("startListener");
  ui.Call("setUiActive", true);
  ASSERT_EQ(ui.Call("startLog").at("data"), true);

  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(mixed);
  const std::string direct_url = "http://127.0.0.1:" + std::to_string(web) + "/";
  const std::string direct_line = "--> 127.0.0.1:" + std::to_string(web) + " match Match using DIRECT";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.real && !c.real->error.empty()) {
      std::cerr << c.name << " skipped: " << c.real->error << "\n";
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    bool held = c.logged == Logged::NothingAndHeld;
    if (c.client_leaves) {
      auto client = Socks5(mixed, 1, dst[c.name]);
      EXPECT_EQ(client.failure, "");
      const std::string request = "GET / HTTP/1.0\r\n\r\n";
      SendAll(client.control.fd, request.data(), request.size());
      // Closed here; the silent server ends a while later.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
      EXPECT_EQ(CurlVia("http://127.0.0.1:" + std::to_string(dst[c.name]) + "/", socks, held ? 2 : 8), "");
    }
    auto took = std::chrono::steady_clock::now() - start;
    if (!held) EXPECT_LT(took, std::chrono::seconds(5)) << "not bounded by the dial budget";
    if (c.client_leaves) std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(CurlVia(direct_url, "http://127.0.0.1:" + std::to_string(mixed)), "hello");
    EXPECT_EQ(CurlVia(direct_url, socks), "hello");

    // The line of a relayed connection comes after the client saw its end,
    // maybe after the DIRECT lines: reading goes on until the log is quiet.
    const std::string dial_line = "dial " + c.name + " (match DstPort/" + std::to_string(dst[c.name]) + ")";
    std::vector<std::string> dial_lines;
    const bool expects_line = c.logged == Logged::EachAttempt || c.logged == Logged::Once;
    for (int direct_seen = 0;;) {
      bool waiting = direct_seen < 2 || (expects_line && dial_lines.empty());
      auto event = ui.Event("log", waiting ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(300));
      if (!event) break;
      std::string payload(event->at("data").as_object().at("data").as_object().at("Payload").as_string());
      if (payload.find(dial_line) != std::string::npos) dial_lines.push_back(payload);
      direct_seen += payload.find(direct_line) != std::string::npos;
    }
    switch (c.logged) {
      case Logged::EachAttempt: EXPECT_GE(dial_lines.size(), 1u) << "no log line with " << dial_line; break;
      case Logged::Once: EXPECT_EQ(dial_lines.size(), 1u) << "log lines with " << dial_line; break;
      case Logged::Nothing:
      case Logged::NothingAndHeld: EXPECT_EQ(dial_lines.size(), 0u) << dial_lines.front(); break;
    }
    for (const auto& line : dial_lines) {
      std::cerr << line << "\n";
      EXPECT_NE(line.find(c.failure), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vornik::test
