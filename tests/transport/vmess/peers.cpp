/*
 * Starts v2ray and trojan-gfw as local servers and drives the adapters under test through them.
 * StartV2ray and StartTrojanGfw supply a configuration and a command line; Launch picks the port,
 * writes the file, spawns the program and waits for it to listen. TcpEcho, UdpEcho and DialFailure
 * each run a coroutine through RunCo and return text: empty means a full echo in the first two,
 * but in DialFailure that nothing failed. The certificate is created once and shared by server
 * configurations and client pins.
 */
#include "tests/transport/vmess/peers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <exception>
#include <functional>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "component/ca/ca.h"

namespace vornik::outbound::test {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

std::string TempDir() {
  char tmpl[] = "/tmp/quorvex-v2-XXXXXX";
  return mkdtemp(tmpl);
}

// The temporary stream closes at the end of its statement, so the content is on file before the
// path is handed to a program.
std::string WriteFile(const std::string& dir, const std::string& name, const std::string& content) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << content;
  return path;
}

// Runs f on a private io_context; a hang fails the test.
template <class F>
void RunCo(F&& f, std::chrono::milliseconds limit = 20s) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::forward<F>(f)(), [&](std::exception_ptr e) {
    done = true;
    error = e;
    // Ends run_for as soon as the coroutine is done, even if connections still have timers or
    // reads pending.
    io.stop();
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "the test coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
}

// Races op against a timer and gives nullopt when the timer wins. The loser is cancelled and
// waited for, so an op slow to react to cancellation delays the result. An op that throws does not
// win the race: the timer then runs out and the result is nullopt as well.
template <class T>
asio::awaitable<std::optional<T>> Within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Always returns a Program; a binary that is not found leaves its reason in error and no process.
std::unique_ptr<Program> Launch(const std::string& binary, const std::function<std::string(Program&)>& config,
                                const std::function<std::vector<std::string>(const std::string&, const std::string&)>& argv) {
  auto p = std::make_unique<Program>();
  std::string path = vornik::test::FindProgram(binary);
  if (path.empty()) {
    p->error = binary + " is not installed";
    return p;
  }
  p->tmp_dir = TempDir();
  // A free port can be taken between the probe and the program's bind: retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The port has to be set before config runs, because the callback reads it from the Program to
    // write it into the file.
    p->port = FreeTcpPort();
    std::string file = WriteFile(p->tmp_dir, "config.json", config(*p));
    p->process.emplace(vornik::test::Process::Spawn(argv(path, file)));
    if (WaitListening(p->port)) return p;
    // The output is collected here because the reset below destroys the process it comes from.
    p->error = binary + " did not start listening: " + p->process->Stderr() + p->process->Stdout();
    p->process->Kill();
    p->process.reset();
  }
  return p;
}

}  // namespace

// Generated on the first call and kept for the whole process, so the servers' files and the
// fingerprint the tests pin belong together. If generation fails, the fields stay at their
// defaults.
const Certificate& TestCertificate() {
  static const Certificate cert = [] {
    Certificate c;
    auto pair = ca::NewRandomTLSKeyPair("p256");
    if (!pair) return c;
    c.dir = TempDir();
    c.cert_file = WriteFile(c.dir, "cert.pem", pair->certificate);
    c.key_file = WriteFile(c.dir, "key.pem", pair->private_key);
    c.fingerprint = pair->fingerprint;
    return c;
  }();
  return cert;
}

// extra_ws is inserted after the path value, so it must bring its own leading comma. With "ws", no
// TLS and nothing extra the result is {"network": "ws", "wsSettings": {"path": "/ws"}}.
std::string StreamSettings(const std::string& network, bool tls, const std::string& extra_ws) {
  std::string s = R"({"network": ")" + network + R"(")";
  if (network == "ws") s += R"(, "wsSettings": {"path": "/ws")" + extra_ws + "}";
  if (tls) {
    const Certificate& c = TestCertificate();
    s += R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + c.cert_file +
         R"(", "keyFile": ")" + c.key_file + R"("}]})";
  }
  return s + "}";
}

// inbound is a run of JSON members without braces, placed after the port. The freedom outbound
// makes v2ray connect straight to the requested destination, here the local echo servers.
std::unique_ptr<Program> StartV2ray(const std::string& inbound) {
  return Launch(
      "v2ray",
      [&](Program& p) {
        return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
               std::to_string(p.port) + ", " + inbound + R"(}], "outbounds": [{"protocol": "freedom"}]})";
      },
      [](const std::string& path, const std::string& file) {
        return std::vector<std::string>{path, "-config", file};
      });
}

std::unique_ptr<Program> StartTrojanGfw(const std::string& password) {
  const Certificate& c = TestCertificate();
  // Failed authentications go to a port nobody listens on.
  std::uint16_t fallback = FreeTcpPort();
  return Launch(
      "trojan",
      [&](Program& p) {
        return R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(p.port) +
               R"(, "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(fallback) +
               R"(, "password": [")" + password + R"("], "log_level": 2, "ssl": {"cert": ")" + c.cert_file +
               R"(", "key": ")" + c.key_file + R"(", "alpn": ["http/1.1"]}})";
      },
      [](const std::string& path, const std::string& file) {
        return std::vector<std::string>{path, "-c", file};
      });
}

Result<ProxyAdapterPtr> ParseYaml(const std::string& yaml) { return ParseAdapter(YAML::Load(yaml), BasicOption{}); }

// A profile that does not parse is recorded as a test failure and gives null, which the helpers
// below report as "no adapter" instead of dereferencing it.
ProxyAdapterPtr Adapter(const std::string& yaml) {
  auto r = ParseYaml(yaml);
  EXPECT_TRUE(r.ok()) << yaml << ": " << (r ? std::string() : r.error().Message());
  return r ? *r : nullptr;
}

Metadata Dest(const std::string& ip, std::uint16_t port, NetWork network) {
  Metadata md;
  md.NetWork = network;
  // Text that parses as an address goes to DstIP; anything else, such as example.test, is passed
  // on as a host name.
  if (auto parsed = IpAddr::Parse(ip)) {
    md.DstIP = *parsed;
  } else {
    md.Host = ip;
  }
  md.DstPort = port;
  return md;
}

std::string TcpEcho(const ProxyAdapterPtr& adapter, Metadata md, std::size_t bytes) {
  if (!adapter) return "no adapter";
  // Stays in place if RunCo gives up on the coroutine, so a hang cannot pass for the empty string
  // of success.
  std::string out = "did not finish";
  RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Within(adapter->DialContext(md), 10s);
    // Two layers: the optional is empty when time ran out, and the Result inside it carries the
    // dial's own error.
    if (!conn) {
      out = "dial timed out";
      co_return;
    }
    if (!*conn) {
      out = "dial: " + conn->error().Message();
      co_return;
    }
    ConnPtr c = **conn;
    std::string sent(bytes, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // 1.
    for (std::size_t i = 0; i < bytes; ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    std::string back(bytes, '\0');
    c->SetDeadline(net::Clock::now() + 10s);
    auto write = [&]() -> asio::awaitable<net::error_code> {
      auto [ec, n] = co_await asio::async_write(*c, asio::buffer(sent), kTok);
      co_return ec;
    };
    auto read = [&]() -> asio::awaitable<net::error_code> {
      auto [ec, n] = co_await asio::async_read(*c, asio::buffer(back), kTok);
      co_return ec;
    };
    // Both directions run together, because an echo nobody reads could fill the buffers and block
    // the write.
    auto [wec, rec] = co_await (write() && read());
    if (wec) {
      out = "write: " + wec.message();
    } else if (rec) {
      out = "read: " + rec.message();
    } else {
      out = back == sent ? "" : "the echo differs";
    }
    c->Close();
  });
  return out;
}

std::string UdpEcho(const ProxyAdapterPtr& adapter, Metadata md) {
  if (!adapter) return "no adapter";
  std::string out = "did not finish";
  RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Within(adapter->ListenPacketContext(md), 10s);
    if (!conn || !*conn) {
      out = conn ? "listen: " + conn->error().Message() : "listen timed out";
      co_return;
    }
    PacketConnPtr pc = **conn;
    // Set once, so the 10 seconds cover all four rounds together.
    pc->SetReadDeadline(net::Clock::now() + 10s);
    std::vector<char> buf(65536);
    // 2000 bytes exceed the usual 1500-byte Ethernet MTU. The fill letters are b, m, w and y, so a
    // late echo of an earlier datagram cannot pass for the current one.
    for (std::size_t size : {1, 1000, 1400, 2000}) {
      std::string sent(size, static_cast<char>('a' + size % 26));
      auto [wec, wn] = co_await pc->WriteTo(asio::buffer(sent), md.AddrPort());
      if (wec) {
        out = "write: " + wec.message();
        co_return;
      }
      auto [rec, rn, from] = co_await pc->ReadFrom(asio::buffer(buf));
      if (rec) {
        out = "read: " + rec.message();
        co_return;
      }
      if (std::string(buf.data(), rn) != sent) {
        out = "echo of " + std::to_string(size) + " bytes differs";
        co_return;
      }
      // The reply has to carry the address of the destination, not that of the proxy server.
      if (from != md.AddrPort()) {
        out = "from " + from.String();
        co_return;
      }
    }
    out = "";
    pc->Close();
  });
  return out;
}

// A server's refusal may show only after the dial has succeeded, so a connection that opens is
// probed with a short write and a one-byte read.
std::string DialFailure(const ProxyAdapterPtr& adapter, Metadata md) {
  if (!adapter) return "no adapter";
  std::string out = "did not finish";
  RunCo([&]() -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    auto conn = co_await Within(adapter->DialContext(md), 5s);
    if (!conn) {
      out = "dial timed out";
      co_return;
    }
    if (!*conn) {
      out = conn->error().Message();
    } else {
      ConnPtr c = **conn;
      std::string hello = "hello";
      char one = 0;
      auto [wec, wn] = co_await asio::async_write(*c, asio::buffer(hello), kTok);
      auto read = co_await Within(c->async_read_some(asio::buffer(&one, 1), kTok), 5s);
      // A read that ran out of time is turned into a timed_out error, so silence counts as a
      // failure too.
      auto [rec, rn] = read.value_or(std::tuple{net::error_code(asio::error::timed_out), std::size_t{0}});
      // The write's error comes first, then the read's; the text is empty only when a byte came
      // back.
      out = wec ? wec.message() : rec ? rec.message() : "";
      c->Close();
    }
    // The dial and the read may take 5 seconds each, but together they must stay under 6.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "did not fail fast";
  });
  return out;
}

}  // namespace vornik::outbound::test
