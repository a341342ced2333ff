// The local DNS service: hosts, fake-IP and mapping stages in front of the
// default resolver, published process-wide, and what reaches it: the DNS
// server on "listen", the TUN inbound's DNS hijack and the `dns` outbound.
//
// For callers that only hold bytes (the TUN inbound), RelayDnsPacket answers
// one raw query and RelayDnsConn serves a length-prefixed stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/stream.h"
#include "dns/enhancer.h"
#include "dns/msg.h"
#include "dns/resolver.h"

namespace vornik::dns {

// Per query: an id for logs and which stage answered ("host", "fakeip", "raw").
struct QueryContext {
  std::string id;
  std::string_view type;
};

class Service {
 public:
  Service(ResolverPtr resolver, std::shared_ptr<const ResolverEnhancer> enhancer);
  // "at least one question is required" for a message without one.
  asio::awaitable<Result<Msg>> ServeMsg(Msg request, QueryContext* ctx = nullptr) const;
  const std::shared_ptr<const ResolverEnhancer>& Enhancer() const { return enhancer_; }

 private:
  asio::awaitable<Result<Msg>> Stage(int stage, QueryContext& ctx, Msg request) const;
  asio::awaitable<Result<Msg>> Hosts(QueryContext& ctx, Msg request) const;
  asio::awaitable<Result<Msg>> FakeIP(QueryContext& ctx, Msg request) const;
  asio::awaitable<Result<Msg>> Mapping(QueryContext& ctx, Msg request) const;
  asio::awaitable<Result<Msg>> Resolve(QueryContext& ctx, Msg request) const;

  ResolverPtr resolver_;
  std::shared_ptr<const ResolverEnhancer> enhancer_;
  enum StageKind : std::uint8_t { kHosts, kFakeIP, kMapping, kResolver };
  StageKind stages_[4]{};
  int count_ = 0;
  int Next(StageKind kind) const;
};
using ServicePtr = std::shared_ptr<const Service>;

void SetService(ServicePtr service);
ServicePtr CurrentService();

// Through the published service; "couldn't find ip" without one.
asio::awaitable<Result<Msg>> ServeMsg(Msg request);

// One packed query in, one packed answer (appended to out) back. Failures
// of the service become SERVFAIL answers; max_size > 0 truncates to the
// smaller of it and the query's EDNS0 size (512 without). An unreadable
// query is an error and nothing is written.
asio::awaitable<Error> RelayDnsPacket(std::span<const std::uint8_t> query, std::string& out, std::size_t max_size);

// Serves 2-byte length-prefixed queries on conn until it ends or sends a
// length over 16384; closes it. Returns only write and answer failures.
asio::awaitable<Error> RelayDnsConn(net::StreamPtr conn, std::chrono::milliseconds read_timeout);

// The DNS server on address ("host:port"): same address only swaps the
// service; "" (or no service) stops it. routing_mark marks its sockets.
void ReCreateServer(const std::string& address, ServicePtr service, std::int64_t routing_mark = 0);
// The address the running server listens on ("" when none).
std::string ServerAddress();

// Applies a "dns" section: a new enhancer that takes over the previous
// one's state, the service, and the server on "listen". A null config turns
// all three off. store_fake_ip is the profile's "store-fake-ip".
void ApplyService(const Config* config, ResolverPtr resolver, bool store_fake_ip);

// ---- wire helpers shared with the server ----

// Packs with name compression.
Error PackCompressed(const Msg& m, std::string& out);
// Drops records from the end until the packed message fits max, setting TC.
// The OPT record stays.
void Truncate(Msg& m, std::size_t max);
// The UDP payload size the request allows: its OPT size (at least 512), or
// 512 without one.
std::size_t UdpSize(const Msg& request);
// A SERVFAIL reply: id, opcode, flags for QUERY, first question.
Msg ServFail(const Msg& request);

}  // namespace vornik::dns
