// unbound on 127.0.0.1 answering a static zone "test." over DNS-over-TLS
// and DNS-over-HTTPS (which it serves over HTTP/2 only), with a
// self-signed certificate for 127.0.0.1 made by openssl for the run.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vornik::test {

class Unbound {
 public:
  // records: local-data lines ("www.dot.test. 300 IN A 127.0.0.1").
  explicit Unbound(const std::vector<std::string>& records) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    if (FindProgram("unbound").empty() || FindProgram("openssl").empty()) return;
    dir_ = fs::temp_directory_path() / ("quorvex-unbound-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto cert = Process::Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-days", "2", "-subj", "/CN=dot.test", "-addext",
                                "subjectAltName=IP:127.0.0.1", "-keyout", (dir_ / "key.pem").string(), "-out",
                                (dir_ / "cert.pem").string()});
    if (cert.Wait(20s) != 0) return;
    tls_port = FreePort();
    https_port = FreePort();
    std::ofstream conf(dir_ / "unbound.conf");
    conf << "server:\n"
         << "  interface: 127.0.0.1@" << tls_port << "\n  interface: 127.0.0.1@" << https_port << "\n"
         << "  tls-port: " << tls_port << "\n  https-port: " << https_port << "\n  port: " << tls_port << "\n"
         << "  tls-service-key: " << (dir_ / "key.pem").string() << "\n"
         << "  tls-service-pem: " << (dir_ / "cert.pem").string() << "\n"
         << "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  directory: \"" << dir_.string() << "\"\n"
         << "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n  module-config: \"iterator\"\n"
         << "  local-zone: \"test.\" static\n";
    for (const auto& r : records) conf << "  local-data: \"" << r << "\"\n";
    conf.close();
    Start();
  }
  ~Unbound() {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;

  // Stops unbound and starts it again on the same ports: every connection
  // to it ends. False when it did not come back.
  bool Restart() {
    server_.reset();
    Start();
    return Running();
  }
  // False when unbound or openssl is missing or unbound did not start.
  bool Running() const { return server_.has_value(); }
  std::string Certificate() const {
    std::stringstream ss;
    ss << std::ifstream(dir_ / "cert.pem").rdbuf();
    return ss.str();
  }
  std::string CertificatePath() const { return (dir_ / "cert.pem").string(); }
  std::string KeyPath() const { return (dir_ / "key.pem").string(); }
  std::uint16_t tls_port = 0, https_port = 0;

 private:
  void Start() {
    using namespace std::chrono_literals;
    server_.emplace(Process::Spawn({"unbound", "-d", "-c", (dir_ / "unbound.conf").string()}));
    if (!WaitListening(tls_port, 10s) || !WaitListening(https_port, 10s)) server_.reset();
  }
  std::filesystem::path dir_;
  std::optional<Process> server_;
};

}  // namespace vornik::test
