// Tunnel internals shared by its TCP, UDP and DNS parts.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "common/net/buffered_stream.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp.h"

namespace vornik::tunnel {

inline constexpr auto kDialBudget = std::chrono::seconds(5);
inline constexpr unsigned kMaxDialAttempts = 10;

// Everything the configuration replaces, swapped as a whole so a connection
// routes against one consistent view without holding a lock while it waits.
struct Routing {
  std::vector<RulePtr> rules;
  std::shared_ptr<const SubRules> sub_rules;
  Proxies proxies;
  Providers providers;
  std::shared_ptr<SnifferDispatcher> sniffer;
  bool sniffing = false;
};

struct Lazy;

// What a server that ended before answering did wrong, as the dial failure
// line says it; none when ending so is also what a working server does.
Error UnansweredFailure(net::error_code ec);

// Unmaps the destination and moves an IP written as Host into DstIP.
void FixMetadata(Metadata& metadata);

struct Tunnel::Impl {
  explicit Impl(Tunnel& t) : owner(t), routing(std::make_shared<Routing>()), udp(*this) {}

  std::shared_ptr<const Routing> Load() const { return routing.load(std::memory_order_acquire); }
  template <class F>
  void Modify(F&& change) {
    std::lock_guard lock(write_mu);
    auto next = std::make_shared<Routing>(*Load());
    change(*next);
    routing.store(std::move(next), std::memory_order_release);
  }

  bool Admit(const Metadata& metadata) const;
  boost::asio::awaitable<Result<Decision>> Match(const Routing& routing, Metadata& metadata, Lazy& lazy);
  void LogConnection(const Metadata& metadata, const RulePtr& rule, const Chain& chains) const;
  void LogDialError(const Metadata& metadata, const Proxy& proxy, const RulePtr& rule, const Error& err) const;
  // rule_type "" for a connection without a rule.
  void LogDialError(const Metadata& metadata, std::string_view proxy, std::string_view rule_type,
                    std::string_view rule_payload, const Error& err) const;
  // A relayed connection whose server ended before answering (see RelayEnd)
  // gets the dial failure line it would have had, had the dial seen it.
  void LogUnanswered(const statistic::TCPTracker& tracker, net::error_code ec) const;
  // Up to ten attempts before the deadline, logging each failure.
  template <class T>
  boost::asio::awaitable<Result<T>> Retry(std::function<boost::asio::awaitable<Result<T>>()> attempt,
                                          net::Deadline deadline, const Metadata& metadata, const Proxy& proxy,
                                          const RulePtr& rule);
  // Everything up to the relay: routing, dialling, tracking. nullptr when
  // the connection goes no further. With send_early the client's first
  // bytes go out with the dial (an outbound that sends a request header);
  // without it client only feeds the sniffer and may be nullptr.
  boost::asio::awaitable<std::shared_ptr<statistic::TCPTracker>> SetupTCP(std::shared_ptr<net::BufferedStream> client,
                                                                          Metadata metadata, bool send_early = true);
  boost::asio::awaitable<void> RunTCP(std::shared_ptr<net::BufferedStream> client,
                                      boost::asio::awaitable<std::shared_ptr<statistic::TCPTracker>> setup);

  Tunnel& owner;
  std::mutex write_mu;
  std::atomic<std::shared_ptr<const Routing>> routing;
  statistic::Manager* manager = &statistic::Manager::Default();
  Udp udp;
};

}  // namespace vornik::tunnel
