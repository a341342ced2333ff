// A scripted nameserver for the resolver's tests: A and AAAA from a table
// over UDP and TCP on one loopback port, with faults switched on per test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/msg.h"

namespace vornik::dns {

// Answers A and AAAA from a table over UDP and TCP on one loopback port.
class FakeServer {
 public:
  struct Record {
    std::string ip;
    std::uint32_t ttl = 60;
  };
  std::map<std::string, Record> a, aaaa;
  std::atomic<int> udp_queries{0}, tcp_queries{0};
  std::atomic<bool> truncate_udp{false}, stray_first{false}, drop_udp{false};
  std::atomic<int> delay_ms{0}, aaaa_delay_ms{0};
  std::atomic<bool> servfail_a{false};

  FakeServer() {
    // One port for both: TCP picks it, since ports that outgoing TCP
    // connections used lately cannot be bound again even with SO_REUSEADDR,
    // and UDP's pick would often be one of those on a busy machine.
    for (int attempt = 0; attempt < 100; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          ::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(tcp_, 16) == 0) {
        port = ntohs(addr.sin_port);
        break;
      }
      ::close(udp_);
      ::close(tcp_);
    }
    udp_thread_ = std::thread([this] { ServeUdp(); });
    tcp_thread_ = std::thread([this] { ServeTcp(); });
  }
  // Waits for every answer still being written (a delayed one included),
  // so none touches the server or its sockets after it is gone.
  ~FakeServer() {
    ::shutdown(udp_, SHUT_RDWR);
    ::shutdown(tcp_, SHUT_RDWR);
    udp_thread_.join();
    tcp_thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(workers_mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(udp_);
    ::close(tcp_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  Msg Answer(const Msg& q) {
    Msg m = q;
    m.response = true;
    m.extra.clear();
    const auto& question = q.question.at(0);
    std::lock_guard lock(mu_);
    auto& table = question.qtype == TypeAAAA ? aaaa : a;
    if (question.qtype == TypeA && servfail_a) {
      m.rcode = RcodeServerFailure;
      return m;
    }
    if (auto it = table.find(question.name); it != table.end()) {
      auto ip = IpAddr::Parse(it->second.ip);
      RR rr{question.name, question.qtype, ClassINET, it->second.ttl, {}};
      rr.rdata.assign(reinterpret_cast<const char*>(ip->Bytes().data()), ip->Is4() ? 4 : 16);
      m.answer.push_back(rr);
    } else {
      m.rcode = RcodeNameError;
    }
    return m;
  }
  void ServeUdp() {
    char buf[4096];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      auto q = Unpack(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!q || q->question.empty()) continue;
      ++udp_queries;
      if (drop_udp) continue;
      Spawn([this, q = *q, from] {
        int wait = delay_ms + (q.question[0].qtype == TypeAAAA ? aaaa_delay_ms.load() : 0);
        if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        auto send = [&](const Msg& m) {
          std::string out;
          (void)Pack(m, out);
          ::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        };
        Msg m = Answer(q);
        if (stray_first) {
          Msg stray = m;
          stray.id = static_cast<std::uint16_t>(q.id + 1);
          stray.answer.clear();
          send(stray);
          ::sendto(udp_, "garbage", 7, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
        if (truncate_udp) {
          m.answer.clear();
          m.truncated = true;
        }
        send(m);
      });
    }
  }
  void ServeTcp() {
    for (;;) {
      int c = ::accept(tcp_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lock(workers_mu_);
        conns_.push_back(c);
      }
      Spawn([this, c] {
        unsigned char len[2];
        while (::recv(c, len, 2, MSG_WAITALL) == 2) {
          std::string body(len[0] << 8 | len[1], '\0');
          if (::recv(c, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) break;
          auto q = Unpack(body);
          if (!q || q->question.empty()) break;
          ++tcp_queries;
          std::string out(2, '\0');
          (void)Pack(Answer(*q), out);
          out[0] = static_cast<char>((out.size() - 2) >> 8);
          out[1] = static_cast<char>(out.size() - 2);
          ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
      });
    }
  }
  template <class F>
  void Spawn(F f) {
    std::lock_guard lock(workers_mu_);
    workers_.emplace_back(std::move(f));
  }
  int udp_ = -1, tcp_ = -1;
  std::thread udp_thread_, tcp_thread_;
  std::mutex mu_;
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;
  std::vector<int> conns_;  // closed with the server
};

}  // namespace vornik::dns
