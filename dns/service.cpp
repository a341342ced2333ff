/*
 * Answers DNS queries by passing each message along a chain of stages that is fixed when a Service
 * is built. A stage either answers or calls Stage with the next index, and the last one asks the
 * resolver. Mapping does its work on the way back, recording addresses from the answer it
 * receives. Raw packets and length-prefixed streams are unpacked here and go through the service
 * in g_service, so a reload swaps that pointer while running queries finish on the service they
 * began with. ApplyService builds and publishes the enhancer, the service and the server, in that
 * order.
 */
#include "dns/service.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/builtin.h"
#include "common/uuid.h"
#include "component/resolver/resolver.h"
#include "dns/client.h"
#include "log/log.h"

namespace vornik::dns {
namespace {

constexpr std::uint32_t kHostsTTL = 10;
constexpr std::uint16_t kOptUdpSize = 1232;
constexpr std::size_t kStreamBuffer = 16384;

std::atomic<ServicePtr> g_service;

std::string_view Unqualified(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::string LowerName(std::string_view name) {
  std::string out(Unqualified(name));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The answer as a reply to request: its id and question, the answer's rcode.
void ReplyTo(const Msg& request, Msg& answer) {
  answer.id = request.id;
  answer.response = true;
  answer.opcode = request.opcode;
  answer.question = request.question;
  // Opcode 0 is a standard query. For other opcodes the answer keeps its own values of these two
  // flags.
  if (request.opcode == 0) {
    answer.recursion_desired = request.recursion_desired;
    answer.checking_disabled = request.checking_disabled;
  }
}

RR AddressRR(std::string_view name, const IpAddr& ip, std::uint32_t ttl) {
  RR rr;
  rr.name = std::string(name);
  rr.type = ip.Is4() ? TypeA : TypeAAAA;
  rr.ttl = ttl;
  rr.rdata.assign(reinterpret_cast<const char*>(ip.Bytes().data()), ip.Is4() ? 4 : 16);
  return rr;
}

RR CnameRR(std::string_view name, std::string_view target) {
  RR rr;
  rr.name = std::string(name);
  rr.type = TypeCNAME;
  rr.ttl = kHostsTTL;
  // The target must be in wire form here, because PackCompressed copies rdata as it stands.
  PackName(Fqdn(target), rr.rdata);
  return rr;
}

// Tells whether an address can be mapped back to a name. The ranges refused here, and broadcast
// (0xffffffff), don't identify one remote host, so a mapping for them would mislead later lookups.
bool Mappable(const IpAddr& ip) {
  if (!ip.Valid() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast()) return false;
  return !(ip.Is4() && ip.V4HostOrder() == 0xffffffffu);
}

}  // namespace

Service::Service(ResolverPtr resolver, std::shared_ptr<const ResolverEnhancer> enhancer)
    : resolver_(std::move(resolver)), enhancer_(std::move(enhancer)) {
  // The enhancer must not be null. Fake-IP mode with hosts fills all four slots, while normal mode
  // without hosts leaves the resolver alone; in both cases the resolver comes last, which Next
  // relies on.
  const auto& o = enhancer_->Options();
  if (o.use_hosts) stages_[count_++] = kHosts;
  if (o.mode == DNSMode::FakeIP) stages_[count_++] = kFakeIP;
  if (o.mode != DNSMode::Normal) stages_[count_++] = kMapping;
  stages_[count_++] = kResolver;
}

asio::awaitable<Result<Msg>> Service::ServeMsg(Msg request, QueryContext* ctx_in) const {
  if (request.question.empty()) co_return Error::New("at least one question is required");
  QueryContext local;
  QueryContext& ctx = ctx_in ? *ctx_in : local;
  if (ctx.id.empty()) ctx.id = NewUUID();
  // req_opt points into request, which is moved away below, so whatever is needed from it is
  // copied out first. Bit 0x8000 of an OPT record's ttl is the DNSSEC OK flag, which the reply
  // echoes.
  const RR* req_opt = request.Opt();
  bool had_opt = req_opt != nullptr;
  std::uint32_t do_bit = had_opt ? (req_opt->ttl & 0x8000u) : 0;
  auto result = co_await Stage(0, ctx, std::move(request));
  if (result && had_opt && !result->Opt()) {
    RR opt;
    opt.name = ".";
    opt.type = TypeOPT;
    // In an OPT record the class field carries the sender's UDP payload size.
    opt.rclass = kOptUdpSize;
    opt.ttl = do_bit;
    result->extra.push_back(std::move(opt));
  }
  co_return result;
}

asio::awaitable<Result<Msg>> Service::Stage(int i, QueryContext& ctx, Msg request) const {
  switch (stages_[i]) {
    case kHosts: co_return co_await Hosts(ctx, std::move(request));
    case kFakeIP: co_return co_await FakeIP(ctx, std::move(request));
    case kMapping: co_return co_await Mapping(ctx, std::move(request));
    case kResolver: break;
  }
  co_return co_await Resolve(ctx, std::move(request));
}

// Gives the index after the stage of that kind: with hosts, fake-IP, mapping and resolver in
// place, Next(kFakeIP) is 2. For a kind not in the chain it gives the last slot, the resolver.
int Service::Next(StageKind kind) const {
  for (int i = 0; i < count_; ++i)
    if (stages_[i] == kind) return i + 1;
  return count_ - 1;
}

asio::awaitable<Result<Msg>> Service::Hosts(QueryContext& ctx, Msg request) const {
  int next = Next(kHosts);
  const Question q = request.question[0];
  if (q.qclass != ClassINET || (q.qtype != TypeA && q.qtype != TypeAAAA && q.qtype != TypeCNAME))
    co_return co_await Stage(next, ctx, std::move(request));
  std::string name = LowerName(q.name);
  auto entry = resolver::LookupHosts(name);
  if (!entry) co_return co_await Stage(next, ctx, std::move(request));

  // Answers from the table alone: a host that has just IPv4 addresses gives an AAAA query an empty
  // success, and the resolver is not asked.
  auto answer_with = [&](const resolver::HostValue& value, std::optional<std::string> alias) {
    Msg m = EmptySuccess(request);
    m.question = request.question;
    if (alias) m.answer.push_back(CnameRR(q.name, *alias));
    for (const auto& ip : value.ips) {
      IpAddr a = ip.Unmap();
      if ((q.qtype == TypeA && a.Is4()) || (q.qtype == TypeAAAA && a.Is6())) {
        m.answer.push_back(AddressRR(q.name, a, kHostsTTL));
        if (enhancer_->MappingEnabled()) enhancer_->InsertMapping(a, name, std::chrono::seconds(kHostsTTL));
      }
    }
    ctx.type = "host";
    return m;
  };

  if (!entry->IsDomain()) {
    if (q.qtype == TypeCNAME) co_return co_await Stage(next, ctx, std::move(request));
    co_return answer_with(*entry, std::nullopt);
  }
  std::string target = entry->domain;
  if (q.qtype == TypeCNAME) {
    Msg m = EmptySuccess(request);
    m.question = request.question;
    m.answer.push_back(CnameRR(q.name, target));
    ctx.type = "host";
    co_return m;
  }
  if (auto resolved = resolver::LookupHosts(target); resolved && !resolved->IsDomain())
    co_return answer_with(*resolved, target);
  // The alias points outside the table: ask for the target, answer for the name.
  Msg forward = request;
  // Later stages see the target as the queried name, so fake IPs and mappings they create belong
  // to it and not to the alias. ReplyTo then restores the client's question, and the CNAME goes in
  // front: for a aliased to b, the reply reads a to b, then b's records.
  forward.question[0].name = Fqdn(target);
  auto result = co_await Stage(next, ctx, std::move(forward));
  if (!result) co_return result;
  ReplyTo(request, *result);
  result->answer.insert(result->answer.begin(), CnameRR(q.name, target));
  co_return result;
}

asio::awaitable<Result<Msg>> Service::FakeIP(QueryContext& ctx, Msg request) const {
  int next = Next(kFakeIP);
  const auto& o = enhancer_->Options();
  const Question& q = request.question[0];
  std::string name = LowerName(q.name);
  // Skipped names go on down the chain and so get their real addresses.
  if (o.skipper && o.skipper->ShouldSkipped(name)) co_return co_await Stage(next, ctx, std::move(request));
  const std::shared_ptr<fakeip::Pool>* pool = nullptr;
  switch (q.qtype) {
    case TypeA: pool = &o.pool; break;
    case TypeAAAA: pool = &o.pool6; break;
    // These records can carry address hints that would lead a client around the fake IP, so pool
    // stays null and the reply is an empty success.
    case TypeSVCB:
    case TypeHTTPS: break;
    default: co_return co_await Stage(next, ctx, std::move(request));
  }
  Msg m = EmptySuccess(request);
  m.question = request.question;
  // A family without a pool is also answered with an empty success, so real addresses of that
  // family don't slip through.
  if (pool && *pool) m.answer.push_back(AddressRR(q.name, (*pool)->Lookup(name), o.fake_ip_ttl));
  ctx.type = "fakeip";
  co_return m;
}

asio::awaitable<Result<Msg>> Service::Mapping(QueryContext& ctx, Msg request) const {
  int next = Next(kMapping);
  // Must be a copy: request is moved into the next stage, and the name is needed after the answer
  // comes back.
  const Question q = request.question[0];
  if (q.qclass != ClassINET || (q.qtype != TypeA && q.qtype != TypeAAAA && q.qtype != TypeCNAME))
    co_return co_await Stage(next, ctx, std::move(request));
  auto result = co_await Stage(next, ctx, std::move(request));
  if (!result || result->rcode != RcodeSuccess) co_return result;
  std::string name = LowerName(q.name);
  for (const auto& rr : result->answer) {
    if (rr.type != TypeA && rr.type != TypeAAAA) continue;
    // The address is recorded under the queried name, not the record's own. If www is a CNAME for
    // cdn, the address of cdn maps back to www, the name the client asked for.
    IpAddr ip = rr.Ip().Unmap();
    if (!Mappable(ip)) continue;
    enhancer_->InsertMapping(ip, name, std::chrono::seconds(rr.ttl));
  }
  co_return result;
}

asio::awaitable<Result<Msg>> Service::Resolve(QueryContext& ctx, Msg request) const {
  ctx.type = "raw";
  const Question q = request.question[0];
  // With IPv6 off, the client gets an empty success at once and can fall back to its A query.
  if (q.qtype == TypeAAAA && !enhancer_->Options().ipv6) co_return EmptySuccess(request);
  if (!resolver_) co_return resolver::ErrIPNotFound;
  // The exchange consumes a copy because ReplyTo needs the request's id, flags and question
  // afterwards.
  Msg copy = request;
  auto result = co_await resolver_->ExchangeContext(std::move(copy), net::Clock::now() + std::chrono::seconds(10));
  if (!result) {
    log::Debugln("[DNS Server] Exchange %s failed: %v", QuestionText(q), result.error());
    co_return result.error();
  }
  ReplyTo(request, *result);
  result->authoritative = true;
  co_return result;
}

void SetService(ServicePtr service) {
  // The `dns` outbound answers through whichever service is current.
  static const bool hijack_installed = [] {
    auto hijack = std::make_shared<outbound::DnsHijack>();
    hijack->serve_stream = [](net::StreamPtr stream) {
      auto ex = stream->get_executor();
      // The lambda's capture keeps the stream alive, as co_spawn holds the lambda until the
      // coroutine ends.
      asio::co_spawn(
          ex, [stream]() -> asio::awaitable<void> { (void)co_await RelayDnsConn(stream, std::chrono::seconds(10)); },
          asio::detached);
    };
    hijack->answer_packet = [](std::span<const std::uint8_t> query, std::string& out) {
      return RelayDnsPacket(query, out, 0);
    };
    outbound::SetDnsHijack(std::move(hijack));
    return true;
  }();
  (void)hijack_installed;
  g_service.store(std::move(service));
}
ServicePtr CurrentService() { return g_service.load(); }

asio::awaitable<Result<Msg>> ServeMsg(Msg request) {
  // The local shared_ptr keeps the service alive across the wait, even if SetService replaces it
  // meanwhile.
  auto service = CurrentService();
  if (!service) co_return resolver::ErrIPNotFound;
  co_return co_await service->ServeMsg(std::move(request));
}

void ApplyService(const Config* config, ResolverPtr resolver, bool store_fake_ip) {
  if (!config) {
    SetEnhancer(nullptr);
    SetService(nullptr);
    ReCreateServer("", nullptr);
    return;
  }
  auto previous = CurrentEnhancer();
  auto enhancer = NewEnhancer(*config, store_fake_ip, previous.get());
  if (!enhancer) {
    // The ranges were checked at parse time; only the pools' store can fail here.
    log::Errorln("[DNS] %s", enhancer.error());
    // Nothing has been published yet, so the previous enhancer, service and server stay in use.
    return;
  }
  if (previous) (*enhancer)->PatchFrom(*previous);
  std::shared_ptr<const ResolverEnhancer> published = std::move(*enhancer);
  SetEnhancer(published);
  auto service = std::make_shared<const Service>(std::move(resolver), published);
  // Published before the server starts, because TCP queries look the service up through
  // CurrentService.
  SetService(service);
  ReCreateServer(config->Listen, service, config->ListenRoutingMark);
}

std::size_t UdpSize(const Msg& request) {
  // The first OPT record decides: an offer of 100 is raised to 512, while 4096 is returned
  // unchanged.
  for (const auto& rr : request.extra)
    if (rr.type == TypeOPT) return std::max<std::size_t>(rr.rclass, 512);
  return 512;
}

Msg ServFail(const Msg& request) {
  Msg m;
  m.id = request.id;
  m.response = true;
  m.opcode = request.opcode;
  if (request.opcode == 0) {
    m.recursion_desired = request.recursion_desired;
    m.checking_disabled = request.checking_disabled;
  }
  if (!request.question.empty()) m.question.push_back(request.question[0]);
  m.rcode = RcodeServerFailure;
  return m;
}

asio::awaitable<Error> RelayDnsPacket(std::span<const std::uint8_t> query, std::string& out, std::size_t max_size) {
  auto request = Unpack(query);
  if (!request) co_return request.error();
  auto result = co_await ServeMsg(*request);
  Msg answer;
  if (!result) {
    answer = ServFail(*request);
    // ServFail keeps just the first question, so the whole section is put back.
    answer.question = request->question;
  } else {
    answer = std::move(*result);
    ReplyTo(*request, answer);
    if (max_size > 0) Truncate(answer, std::min(UdpSize(*request), max_size));
  }
  co_return PackCompressed(answer, out);
}

asio::awaitable<Error> RelayDnsConn(net::StreamPtr conn, std::chrono::milliseconds read_timeout) {
  struct Closer {
    net::Stream* s;
    ~Closer() { s->Close(); }
  } closer{conn.get()};
  std::vector<std::uint8_t> buf(kStreamBuffer);
  std::string answer;
  for (;;) {
    // Set once per query, so prefix and body share one deadline and a slow sender can't stretch
    // it. With a timeout of zero or less, no deadline is set here.
    if (read_timeout.count() > 0) conn->SetReadDeadline(net::Clock::now() + read_timeout);
    std::uint8_t len_bytes[2];
    auto [e1, n1] = co_await asio::async_read(*conn, asio::buffer(len_bytes), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return Error();
    // The prefix is big-endian: bytes 0x01 and 0x2C give 300.
    std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    if (len > buf.size()) co_return Error();
    auto [e2, n2] = co_await asio::async_read(*conn, asio::buffer(buf.data(), len), asio::as_tuple(asio::use_awaitable));
    if (e2) co_return Error();
    // Reserves the two length bytes filled in below and drops the previous answer. PackCompressed
    // counts offsets from where it starts appending, so the prefix doesn't shift the compression
    // pointers.
    answer.assign(2, '\0');
    if (auto err = co_await RelayDnsPacket(std::span(buf.data(), len), answer, 0)) co_return err;
    std::size_t n = answer.size() - 2;
    if (n > 0xffff) co_return Error::New("dns: answer too large");
    answer[0] = static_cast<char>(n >> 8);
    answer[1] = static_cast<char>(n);
    auto [e3, n3] = co_await asio::async_write(*conn, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (e3) co_return Error::FromCode(e3, "dns relay write");
  }
}

}  // namespace vornik::dns
