/*
 * Takes a proxied connection from its metadata to a running relay. HandleTCPConn gives SetupTCP's
 * coroutine to RunTCP: setup admits the connection, normalises and sniffs its metadata, has
 * ResolveMetadata pick a proxy by name, mode or rules, and dials through Retry, which runs each
 * attempt in Bounded under one deadline shared by all tries; RunTCP then relays and closes.
 * DialTCPConn uses the same setup but hands the tracked connection to its caller. Routing is read
 * through Load() and changed through Modify(), and one DeadlineBoard watches the dials in
 * progress.
 */
#include "tunnel/tunnel.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/builtin.h"
#include "common/net/buffered_stream.h"
#include "common/net/pipe.h"
#include "common/net/stream_helpers.h"
#include "common/runtime.h"
#include "component/process/process.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "tunnel/internal.h"
#include "tunnel/relay.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr auto kPeekWait = 200ms;
constexpr auto kLazyDNSTimeout = 5s;
constexpr std::size_t kMaxUnwrap = 64;  // groups cannot loop; this only bounds a broken one

const Error ErrDeadline = Error::New("context deadline exceeded");

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The proxy itself, then whatever it unwraps to now, until nothing.
template <class Visit>
void Walk(const ProxyPtr& proxy, const Metadata& metadata, Visit&& visit) {
  std::size_t n = 0;
  // The visitor returns false to stop early. Otherwise the walk ends when Unwrap gives null or
  // after 64 proxies, the first one included.
  for (ProxyPtr p = proxy; p && n < kMaxUnwrap; p = p->Unwrap(metadata, false), ++n) {
    if (!visit(*p)) return;
  }
}

}  // namespace

std::string_view ToString(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend: return "suspend";
    case TunnelStatus::Inner: return "inner";
    case TunnelStatus::Running: return "running";
  }
  return "Unknown";
}

// Retry gives up at once on these errors instead of pausing and dialling again.
bool IsHardDialError(const Error& err) {
  return err.Is(resolver::ErrIPNotFound) || err.Is(resolver::ErrIPVersion) || err.Is(resolver::ErrIPv6Disabled) ||
         err.Is(outbound::ErrRejectLoopback);
}

std::chrono::milliseconds RetryBackoff(unsigned attempt) {
  constexpr std::int64_t kMin = 10, kMax = 1000;
  // The ceiling doubles from 10 ms: attempt 0 always waits 10 ms, attempt 3 between 10 and 80,
  // attempt 6 between 10 and 640. From attempt 7 it would be 1280, so the cap of 1000 applies;
  // testing the attempt first also keeps the shift from overflowing for large numbers.
  std::int64_t ceiling = attempt >= 7 ? kMax : std::min(kMax, kMin << attempt);
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::int64_t d = std::uniform_int_distribution<std::int64_t>(kMin, ceiling)(rng);
  return std::chrono::milliseconds(std::clamp(d, kMin, kMax));
}

// ---- state ---------------------------------------------------------------------------

Tunnel::Tunnel() : impl_(std::make_unique<Impl>(*this)) {}
Tunnel::~Tunnel() = default;

Tunnel& Default() {
  static Tunnel* tunnel = new Tunnel();  // lives as long as the last connection
  return *tunnel;
}

void Tunnel::UpdateRules(std::vector<RulePtr> rules, std::shared_ptr<const SubRules> sub_rules) {
  impl_->Modify([&](Routing& r) {
    r.rules = std::move(rules);
    r.sub_rules = std::move(sub_rules);
  });
}

void Tunnel::UpdateProxies(Proxies proxies, Providers providers) {
  impl_->Modify([&](Routing& r) {
    r.proxies = std::move(proxies);
    r.providers = std::move(providers);
  });
}

void Tunnel::UpdateSniffer(std::shared_ptr<SnifferDispatcher> dispatcher) {
  impl_->Modify([&](Routing& r) {
    // Must come before the move below, which empties dispatcher.
    r.sniffing = dispatcher && dispatcher->Enable();
    r.sniffer = std::move(dispatcher);
  });
}

void Tunnel::SetSniffing(bool on) {
  auto current = impl_->Load();
  // Without an enabled sniffer the call changes nothing, whichever value is asked for.
  if (!current->sniffer || !current->sniffer->Enable()) return;
  impl_->Modify([&](Routing& r) { r.sniffing = on; });
}

bool Tunnel::IsSniffing() const { return impl_->Load()->sniffing; }
Proxies Tunnel::GetProxies() const { return impl_->Load()->proxies; }
Providers Tunnel::GetProviders() const { return impl_->Load()->providers; }
std::vector<RulePtr> Tunnel::Rules() const { return impl_->Load()->rules; }
std::shared_ptr<const SubRules> Tunnel::GetSubRules() const { return impl_->Load()->sub_rules; }

ProxyPtr Tunnel::FindProxy(std::string_view name) const {
  auto routing = impl_->Load();
  auto it = routing->proxies.find(name);
  return it == routing->proxies.end() ? nullptr : it->second;
}

// Running admits everything, Inner only connections of type INNER, and any other status nothing.
bool Tunnel::Impl::Admit(const Metadata& metadata) const {
  TunnelStatus s = owner.Status();
  return s == TunnelStatus::Running || (s == TunnelStatus::Inner && metadata.Type == InboundType::INNER);
}

// ---- pre-handling ------------------------------------------------------------------------

void FixMetadata(Metadata& metadata) {
  metadata.DstIP = metadata.DstIP.Unmap();
  if (!metadata.Host.empty()) {
    if (auto ip = IpAddr::Parse(metadata.Host)) {
      metadata.DstIP = ip->Unmap();
      metadata.Host.clear();
    }
  }
}

// Recovers the host name behind a bare address, or applies a hosts alias to a name that is already
// there. The one error is a fake address without a record; SetupTCP keeps it for the moment,
// because sniffing may still supply a name.
Error Tunnel::PreHandleMetadata(Metadata& metadata) {
  FixMetadata(metadata);
  auto enhancer = resolver::DefaultEnhancer();
  if (enhancer && enhancer->MappingEnabled() && metadata.Host.empty() && metadata.DstIP.Valid()) {
    if (auto host = enhancer->FindHostByIP(metadata.DstIP)) {
      metadata.Host = std::move(*host);
      metadata.DNSMode = DNSMode::Mapping;
      if (enhancer->IsFakeIP(metadata.DstIP)) {
        // A fake address leads nowhere by itself, so only the name is kept. A real address stays,
        // unless the hosts table has an entry for the recovered name: a domain replaces the name,
        // an address replaces DstIP.
        metadata.DstIP = IpAddr();
        metadata.DNSMode = DNSMode::FakeIP;
      } else if (auto node = resolver::LookupHosts(metadata.Host)) {
        if (node->IsDomain()) {
          metadata.Host = node->domain;
        } else {
          metadata.DstIP = node->RandIP();
        }
      }
    } else if (enhancer->IsFakeIP(metadata.DstIP)) {
      return Errorf("fake DNS record %s missing", metadata.DstIP.String());
    }
  } else if (!metadata.Host.empty()) {
    // Only an alias to another domain is applied here; a hosts entry that holds addresses is
    // handled in ResolveMetadata and DialMetadata.
    if (auto node = resolver::LookupHosts(metadata.Host); node && node->IsDomain()) metadata.Host = node->domain;
  }
  return {};
}

// ---- choosing the proxy ----------------------------------------------------------------------

// The lazy work rules may ask for. Rules call back synchronously; the work
// itself waits for DNS or the system, so the callback only notes the wish and
// the walk does it, then asks the same rule again.
struct Lazy {
  // True once a DNS lookup was tried or the hosts table gave an address. It stays true after a
  // failure, so the lookup is not repeated for this connection.
  bool resolved = false;
  // Cleared before the process lookup runs, which limits it to one for each connection.
  bool process_needed = true;
  bool want_resolve = false;
  bool want_process = false;
};

namespace {

asio::awaitable<void> ResolveNow(Metadata& metadata) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, kLazyDNSTimeout);
  using namespace asio::experimental::awaitable_operators;
  auto host = metadata.Host;
  // Whichever finishes first cancels the other. Index 0 means the resolver ended first, with an
  // address or an error; otherwise the timer won and the lookup counts as timed out.
  auto raced = co_await (resolver::ResolveIP(host) || timer.async_wait(kTok));
  Result<IpAddr> ip = raced.index() == 0 ? std::get<0>(std::move(raced)) : Result<IpAddr>(ErrDeadline);
  // On failure DstIP stays as it was, and the rules go on without an address.
  if (!ip) {
    log::Debugln("[DNS] resolve %s error: %s", metadata.Host, ip.error());
  } else {
    log::Debugln("[DNS] %s --> %s", metadata.Host, ip->String());
    metadata.DstIP = *ip;
  }
}

asio::awaitable<void> FindProcessNow(Metadata& metadata) {
  // The lookup works on a copy, and only the process fields are taken back. The lambda refers to
  // probe in this frame, so the frame must stay until Blocking has finished.
  Metadata probe = metadata;
  co_await Blocking([&probe] { return process::FindProcess(probe); });
  metadata.Process = std::move(probe.Process);
  metadata.ProcessPath = std::move(probe.ProcessPath);
  metadata.Uid = probe.Uid;
}

}  // namespace

asio::awaitable<Result<Decision>> Tunnel::Impl::Match(const Routing& routing, Metadata& metadata, Lazy& lazy) {
  RuleMatchHelper helper;
  // Runs inside rule->Match and cannot wait. It asks for a lookup only when there is a name, no
  // address yet and no earlier try.
  helper.ResolveIP = [&] {
    if (!lazy.resolved && !metadata.Host.empty() && !metadata.DstIP.Valid()) lazy.want_resolve = true;
  };
  FindProcessMode fpm = owner.FindProcess();
  // In the other modes the helper gets no process callback: under Always, ResolveMetadata has
  // already done the lookup before the rules are walked.
  if (fpm == FindProcessMode::Strict) {
    helper.FindProcess = [&] {
      if (lazy.process_needed) lazy.want_process = true;
    };
  }
  // True when the named proxy, or one it currently unwraps to, is of type PassRule; an unknown
  // name gives false.
  helper.CheckPassRule = [&](const std::string& name) {
    auto it = routing.proxies.find(name);
    if (it == routing.proxies.end()) return false;
    bool pass_rule = false;
    Walk(it->second, metadata, [&](const Proxy& p) {
      pass_rule = p.Type() == AdapterType::PassRule;
      return !pass_rule;
    });
    return pass_rule;
  };

  // Names of the Rematch proxies already followed. Each round of the loop below walks a rule list
  // from its top, and following the same name twice would loop for good.
  std::set<std::string, std::less<>> rematched;
  for (;;) {
    const std::vector<RulePtr>* rules = &routing.rules;
    // Chosen anew each round, since a rematch may have set SpecialRules. A name without an entry
    // falls back to the main rules.
    if (!metadata.SpecialRules.empty() && routing.sub_rules) {
      if (auto it = routing.sub_rules->find(metadata.SpecialRules); it != routing.sub_rules->end()) {
        log::Debugln("[Rule] use %s rules", metadata.SpecialRules);
        rules = &it->second;
      } else {
        log::Debugln("[Rule] use default rules");
      }
    } else {
      log::Debugln("[Rule] use default rules");
    }

    ProxyPtr rematch;
    RulePtr rematch_rule;
    // No increment here: a rule that asked for a lookup must be matched again at the same index.
    for (std::size_t i = 0; i < rules->size();) {
      const RulePtr& rule = (*rules)[i];
      RuleMatch m = rule->Match(metadata, helper);
      // The match result is discarded when a lookup was wanted, as it was reached without the
      // answer. Both wishes are cleared before the lookups, and the flags set with them stop the
      // rule from asking again, so the repetition ends.
      if (lazy.want_resolve || lazy.want_process) {
        if (lazy.want_resolve) {
          lazy.want_resolve = false;
          lazy.resolved = true;
          co_await ResolveNow(metadata);
        }
        if (lazy.want_process) {
          lazy.want_process = false;
          lazy.process_needed = false;
          co_await FindProcessNow(metadata);
        }
        continue;  // the same rule again, now with the answer
      }
      ++i;
      if (!m.matched) continue;
      auto it = routing.proxies.find(m.adapter);
      // A matching rule that names an unknown proxy is skipped like one that did not match.
      if (it == routing.proxies.end()) continue;
      const ProxyPtr& named = it->second;
      bool pass = false;
      // The type is looked for along the whole unwrapped chain, so a group that currently selects
      // a Pass or Rematch proxy acts like that proxy.
      Walk(named, metadata, [&](Proxy& p) {
        if (p.Type() == AdapterType::Pass) {
          log::Debugln("%s match Pass rule", p.Name());
          pass = true;
          return false;
        }
        if (p.Type() == AdapterType::Rematch) {
          log::Debugln("%s match Rematch rule", p.Name());
          // Unwrap hands out shared proxies; find the one to dial by name.
          auto found = routing.proxies.find(p.Name());
          rematch = found != routing.proxies.end() ? found->second : named;
          return false;
        }
        return true;
      });
      if (pass) continue;
      if (rematch) {
        rematch_rule = rule;
        break;
      }
      // For UDP a proxy that cannot carry it does not end the search; a later rule may name one
      // that can.
      if (metadata.NetWork == NetWork::UDP && !named->SupportUDP()) {
        log::Debugln("%s UDP is not supported", named->Name());
        continue;
      }
      co_return Decision{named, rule};
    }
    // The list ran out without a decision, so the connection goes to DIRECT with a null rule,
    // which LogConnection reports as matching no rule.
    if (!rematch) break;

    if (rematched.contains(rematch->Name())) {
      log::Warnln("[Rule] rematch cycle detected on %s", rematch->Name());
      co_return Decision{rematch, rematch_rule};
    }
    // On a Rematch proxy this call is made for its changes to metadata; its result is only checked
    // for failure. With the new SpecialRules the walk starts over. If it fails, or the proxy was
    // followed before, the Rematch proxy itself becomes the decision.
    auto updated = co_await rematch->DialContext(metadata);
    if (!updated) {
      log::Warnln("[Rule] rematch proxy %s failed to update metadata: %s", rematch->Name(), updated.error());
      co_return Decision{rematch, rematch_rule};
    }
    log::Debugln("[Rule] rematch proxy %s update metadata to rematch-name=%q sub-rule=%q", rematch->Name(),
                 metadata.RematchName, metadata.SpecialRules);
    rematched.insert(rematch->Name());
  }

  auto direct = routing.proxies.find("DIRECT");
  if (direct == routing.proxies.end()) co_return Errorf("proxy %s not found", "DIRECT");
  co_return Decision{direct->second, nullptr};
}

asio::awaitable<Result<Decision>> Tunnel::ResolveMetadata(Metadata& metadata) {
  // Match borrows this routing by reference and suspends along the way, so the local must stay
  // until Match is done. A concurrent update is seen by later connections.
  auto routing = impl_->Load();
  auto named = [&](std::string_view name) -> Result<Decision> {
    auto it = routing->proxies.find(name);
    if (it == routing->proxies.end()) return Errorf("proxy %s not found", name);
    return Decision{it->second, nullptr};
  };
  // A fixed proxy skips the hosts table, the process lookup and the mode. An unknown name is an
  // error, with no fallback.
  if (!metadata.SpecialProxy.empty()) co_return named(metadata.SpecialProxy);

  Lazy lazy;
  lazy.process_needed = metadata.Type != InboundType::INNER;
  // An address from the hosts table settles the question of resolving, so rules that want an
  // address do not cause a DNS query.
  if (auto node = resolver::LookupHosts(metadata.Host); node && !node->IsDomain() && !node->ips.empty()) {
    metadata.DstIP = node->RandIP();
    lazy.resolved = true;
  }
  if (FindProcess() == FindProcessMode::Always && lazy.process_needed) {
    lazy.process_needed = false;
    co_await FindProcessNow(metadata);
  }
  switch (Mode()) {
    case TunnelMode::Global: co_return named("GLOBAL");
    case TunnelMode::Direct: co_return named("DIRECT");
    case TunnelMode::Rule: break;
  }
  co_return co_await impl_->Match(*routing, metadata, lazy);
}

// ---- logging ---------------------------------------------------------------------------------

void Tunnel::Impl::LogConnection(const Metadata& metadata, const RulePtr& rule, const Chain& chains) const {
  // Checked first, so the texts below are not built when nobody will see them.
  if (!log::Wanted(log::Level::Info)) return;
  std::string network = Upper(ToString(metadata.NetWork));
  std::string src = metadata.SourceDetail(), dst = metadata.RemoteAddress();
  if (!metadata.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", network, src, dst, chains.String());
  } else if (rule) {
    std::string_view type = ToString(rule->RuleType());
    std::string what = rule->Payload().empty() ? std::string(type) : Sprintf("%s(%s)", type, rule->Payload());
    log::Infoln("[%s] %s --> %s match %s using %s", network, src, dst, what, chains.String());
  } else {
    switch (owner.Mode()) {
      case TunnelMode::Global: log::Infoln("[%s] %s --> %s using GLOBAL", network, src, dst); break;
      case TunnelMode::Direct: log::Infoln("[%s] %s --> %s using DIRECT", network, src, dst); break;
      case TunnelMode::Rule:
        log::Infoln("[%s] %s --> %s doesn't match any rule using %s", network, src, dst, chains.String());
        break;
    }
  }
}

void Tunnel::Impl::LogDialError(const Metadata& metadata, const Proxy& proxy, const RulePtr& rule,
                                const Error& err) const {
  LogDialError(metadata, proxy.Name(), rule ? ToString(rule->RuleType()) : std::string_view(),
               rule ? std::string_view(rule->Payload()) : std::string_view(), err);
}

void Tunnel::Impl::LogDialError(const Metadata& metadata, std::string_view proxy, std::string_view rule_type,
                                std::string_view rule_payload, const Error& err) const {
  std::string network = Upper(ToString(metadata.NetWork));
  // An empty rule type stands for a connection without a rule and selects the shorter message.
  if (!rule_type.empty()) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", network, proxy, rule_type, rule_payload,
                metadata.SourceDetail(), metadata.RemoteAddress(), err);
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", network, proxy, metadata.SourceDetail(), metadata.RemoteAddress(),
                err);
  }
}

// ---- TCP -----------------------------------------------------------------------------------

namespace {

// The dial metadata: a hosts address (not a fake one) replaces the name.
const Metadata& DialMetadata(const Metadata& metadata, Metadata& scratch) {
  auto node = resolver::LookupHosts(metadata.Host);
  if (!node || node->IsDomain()) return metadata;
  IpAddr ip = node->RandIP();
  auto enhancer = resolver::DefaultEnhancer();
  if (!ip.Valid() || (enhancer && enhancer->IsFakeIP(ip))) return metadata;
  scratch = metadata;
  scratch.DstIP = ip;
  scratch.DNSMode = DNSMode::Hosts;
  scratch.Host.clear();
  return scratch;
}

// Dial deadlines, watched together: one coarse timer for all of them rather
// than a timer armed and cancelled per connection. A deadline is noticed
// within a tick of passing.
class DeadlineBoard {
 public:
  // Everything but the deadline is touched only on the attempt's strand.
  struct Entry {
    explicit Entry(asio::strand<asio::any_io_executor> s, net::Deadline d) : strand(std::move(s)), deadline(d) {}
    asio::strand<asio::any_io_executor> strand;
    net::Deadline deadline;
    asio::cancellation_signal signal;
    bool done = false;
    bool expired = false;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  static DeadlineBoard& Get() {
    static auto* board = new DeadlineBoard();  // outlives late dials at exit
    return *board;
  }

  // The first entry starts the ticking, which stops once a tick leaves the list empty. Holding mu_
  // for both the test and the start keeps it to one pending wait.
  void Add(const EntryPtr& e) {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    if (!ticking_) {
      ticking_ = true;
      Tick();
    }
  }
  // Harmless for an entry that a tick has already taken out.
  void Remove(const EntryPtr& e) {
    std::lock_guard lock(mu_);
    std::erase(entries_, e);
  }

 private:
  static constexpr auto kTick = 100ms;
  DeadlineBoard() : timer_(Runtime::Get().Executor()) {}

  // Called with mu_ held.
  void Tick() {
    // With ticks at 100, 200 and 300 ms, a deadline at 250 ms is noticed at 300. Starting the next
    // wait under mu_ cannot deadlock, because async_wait never runs its handler inline.
    timer_.expires_after(kTick);
    timer_.async_wait([this](net::error_code) {
      std::lock_guard lock(mu_);
      auto now = net::Clock::now();
      std::erase_if(entries_, [&](const EntryPtr& e) {
        if (e->deadline > now) return false;
        // Posted, not called, because the signal may only be touched on the entry's strand and
        // must not be emitted under mu_. The lambda's copy of the pointer keeps the entry alive
        // once it has left the list. If the attempt ended in the meantime, done turns this into
        // nothing.
        asio::post(e->strand, [e] {
          if (e->done) return;
          e->expired = true;
          e->signal.emit(asio::cancellation_type::terminal);
        });
        return true;
      });
      ticking_ = !entries_.empty();
      if (ticking_) Tick();
    });
  }

  std::mutex mu_;
  std::vector<EntryPtr> entries_;
  asio::steady_timer timer_;
  bool ticking_ = false;
};

// One attempt under the connection's deadline: passing it cancels the
// attempt (its operations end with operation_aborted) instead of racing it
// in a group. The attempt runs on a strand of its own, where the deadline's
// signal is emitted too, whatever executor the caller runs on.
template <class T>
asio::awaitable<Result<T>> Bounded(asio::any_io_executor ex, asio::awaitable<Result<T>> attempt,
                                   net::Deadline deadline, bool& expired) {
  auto entry = std::make_shared<DeadlineBoard::Entry>(asio::make_strand(ex), deadline);
  // Every path after this must reach the Remove below, or the board would keep the entry until its
  // deadline passes.
  DeadlineBoard::Get().Add(entry);
  // co_spawn wants a default-constructible result; Result is not one.
  std::optional<Result<T>> out;
  auto [thrown] = co_await asio::co_spawn(
      entry->strand,
      [&out, e = entry.get(), a = std::move(attempt)]() mutable -> asio::awaitable<void> {
        // The destructor sets done on the strand whether the attempt returns or throws, so a
        // deadline posted too late is not reported as expired.
        struct Done {
          DeadlineBoard::Entry* e;
          ~Done() { e->done = true; }
        } done{e};
        out.emplace(co_await std::move(a));
      },
      asio::bind_cancellation_slot(entry->signal.slot(), kTok));
  DeadlineBoard::Get().Remove(entry);
  // Written on the strand before the attempt ended, so visible now.
  expired = entry->expired;
  // Expiry wins over a result: an attempt that still succeeded after the signal was emitted is
  // dropped and reported as the deadline.
  if (expired) co_return ErrDeadline;
  if (thrown || !out) co_return Error::New("dial aborted");
  co_return std::move(*out);
}

}  // namespace

// Dials until an attempt succeeds, a hard error or the deadline ends it, or kMaxDialAttempts is
// reached. Every failure is logged, and the last error is returned. The deadline is an absolute
// time shared by all attempts, so a slow first one leaves less for the rest.
template <class T>
asio::awaitable<Result<T>> Tunnel::Impl::Retry(std::function<asio::awaitable<Result<T>>()> attempt,
                                                net::Deadline deadline, const Metadata& metadata,
                                                const Proxy& proxy, const RulePtr& rule) {
  auto ex = co_await asio::this_coro::executor;
  Result<T> last = ErrDeadline;
  for (unsigned n = 0; n < kMaxDialAttempts; ++n) {
    bool expired = false;
    // Each round needs a fresh coroutine from attempt(), as one can be awaited only once.
    last = co_await Bounded(ex, attempt(), deadline, expired);
    if (last.ok()) co_return last;
    LogDialError(metadata, proxy, rule, last.error());
    if (expired || IsHardDialError(last.error())) co_return last;
    auto pause = RetryBackoff(n);
    // A pause that would reach the deadline is not begun; the caller gets the error now rather
    // than after a useless wait.
    if (net::Clock::now() + pause >= deadline) co_return last;
    asio::steady_timer timer(ex, pause);
    co_await timer.async_wait(kTok);
  }
  co_return last;
}

// The template's body is in this source file, so other source files can link only against
// instantiations made here. The one for ConnPtr comes from its use in SetupTCP.
template asio::awaitable<Result<PacketConnPtr>> Tunnel::Impl::Retry<PacketConnPtr>(
    std::function<asio::awaitable<Result<PacketConnPtr>>()>, net::Deadline, const Metadata&, const Proxy&,
    const RulePtr&);

// The stream is closed when the connection ends, whatever happened; the big
// setup frame is gone by then, so a relayed connection keeps only the small
// one that waits for the relay.
asio::awaitable<void> Tunnel::HandleTCPConn(net::StreamPtr conn, Metadata metadata) {
  // An existing BufferedStream is used as it is, because bytes it has already buffered would be
  // out of reach for a new one wrapped around something else.
  auto client = std::dynamic_pointer_cast<net::BufferedStream>(conn);
  if (!client) client = std::make_shared<net::BufferedStream>(std::move(conn));
  auto setup = impl_->SetupTCP(client, std::move(metadata));
  return impl_->RunTCP(std::move(client), std::move(setup));
}

namespace {

// The tracked connection as an inbound drives it: the tracker's reads and
// writes, and splicing on the socket under it, counted into the tracker.
class DialedConn final : public net::Stream, public SpliceTarget {
 public:
  explicit DialedConn(std::shared_ptr<statistic::TCPTracker> t) : t_(std::move(t)) {}
  executor_type get_executor() override { return t_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    t_->AsyncReadSome(buffer, std::move(handler));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    t_->AsyncWriteSome(buffers, std::move(handler));
  }
  void ShutdownWrite() override { t_->ShutdownWrite(); }
  void Close() override { t_->Close(); }
  SocketAddr LocalAddr() const override { return t_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return t_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { t_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { t_->SetWriteDeadline(d); }

  net::SocketStream* SpliceSocket() override { return t_->Wrapped()->PassThroughSocket(); }
  // Spliced bytes do not pass through AsyncReadSome or AsyncWriteSome, so whoever splices must
  // report them here, or the totals would miss them. Bytes read count as download, bytes written
  // as upload.
  void CountSpliced(std::int64_t read, std::int64_t written) override {
    if (read) t_->CountRead(read);
    if (written) t_->CountWritten(written);
  }

 private:
  std::shared_ptr<statistic::TCPTracker> t_;
};

}  // namespace

// Gives null when the setup refuses the connection or the dial fails. The bytes in first serve
// only for sniffing: they are not sent on, and the caller still has to write them.
asio::awaitable<net::StreamPtr> Tunnel::DialTCPConn(Metadata metadata, std::span<const std::uint8_t> first) {
  std::shared_ptr<net::BufferedStream> sniffed;
  auto routing = impl_->Load();
  if (routing->sniffing && routing->sniffer && routing->sniffer->Enable() && !first.empty()) {
    // The sniffer reads what the caller will send, from a copy that ends there.
    auto ex = co_await asio::this_coro::executor;
    // The pipe holds all of first, so the write below can finish although nobody is reading yet.
    // Shutting the write side then gives the sniffer an end of stream instead of a wait for more.
    auto [in, out] = net::MakePipe(ex, net::PipeOptions{.buffer_size = first.size()});
    co_await asio::async_write(*in, asio::buffer(first.data(), first.size()), kTok);
    in->ShutdownWrite();
    sniffed = std::make_shared<net::BufferedStream>(std::move(out));
  }
  // Early sending is off. That branch reads from the client, which is null here when nothing was
  // sniffed and otherwise holds only a copy.
  auto tracker = co_await impl_->SetupTCP(std::move(sniffed), std::move(metadata), false);
  if (!tracker) co_return nullptr;
  co_return std::make_shared<DialedConn>(std::move(tracker));
}

asio::awaitable<void> Tunnel::Impl::RunTCP(std::shared_ptr<net::BufferedStream> client,
                                           asio::awaitable<std::shared_ptr<statistic::TCPTracker>> setup) {
  // Declared before the first await, so the client is closed on every way out, including a refused
  // setup and an exception.
  struct Closer {
    std::shared_ptr<net::BufferedStream>& c;
    ~Closer() { c->Close(); }
  } closer{client};
  auto tracker = co_await std::move(setup);
  if (!tracker) co_return;
  net::ReleaseCachedFrames();
  RelayEnd end = co_await Relay(client, tracker);
  if (end.unanswered) LogUnanswered(*tracker, end.unanswered);
  // Relay closes both ends itself; this call also makes sure the tracker has left the manager.
  tracker->Close();
}

// An empty error means there is nothing to report. Only a protocol error and a connection reset
// are treated as the server's failure.
Error UnansweredFailure(net::error_code ec) {
  // The protocol layer's own verdict on the answer: it did not decrypt,
  // did not check, or ended inside the protocol's framing.
  if (ec == boost::system::errc::protocol_error) return Error::FromCode(ec);
  if (ec == asio::error::connection_reset) {
    return Errorf("server reset the connection before answering: %w", Error::FromCode(ec));
  }
  // A clean end with nothing said is what a working server does when the
  // destination behind it closes without a word.
  return {};
}

void Tunnel::Impl::LogUnanswered(const statistic::TCPTracker& tracker, net::error_code ec) const {
  // Only a protocol that sends its request with the first data learns here
  // that the dial did not work; for any other a failure here is the
  // destination's doing.
  auto* conn = dynamic_cast<const Conn*>(tracker.Wrapped().get());
  if (!conn || !conn->NeedHandshake()) return;
  Error err = UnansweredFailure(ec);
  if (!err) return;
  statistic::TrackerInfo info = tracker.Info();
  // The first hop of the chain is the proxy the rules chose.
  std::string_view proxy = info.Chain.empty() ? std::string_view("") : std::string_view(info.Chain.back());
  LogDialError(info.Metadata, proxy, info.Rule, info.RulePayload, err);
}

// Gives null when the connection is not admitted, has unusable metadata or cannot be dialled, and
// otherwise a tracker that has joined the manager. With send_early set, client must not be null,
// since the attempt reads from it.
asio::awaitable<std::shared_ptr<statistic::TCPTracker>> Tunnel::Impl::SetupTCP(
    std::shared_ptr<net::BufferedStream> client, Metadata metadata, bool send_early) {
  if (!Admit(metadata)) co_return nullptr;
  if (!metadata.Valid()) {
    log::Warnln("[Metadata] not valid: %#v", metadata.Json());
    co_return nullptr;
  }
  Error pre = PreHandleMetadata(metadata);
  if (pre) log::Debugln("[Metadata PreHandle] error: %s", pre);

  auto routing = Load();
  if (client && routing->sniffing && routing->sniffer && routing->sniffer->Enable()) {
    Metadata before = metadata;
    co_await routing->sniffer->TCPSniff(*client, metadata);
    // A changed host name makes up for the failed pre-handling, since the connection can now be
    // dialled by name. Without one the error stands and the connection is dropped below.
    if (metadata.Host != before.Host || metadata.SniffHost != before.SniffHost) pre = {};
  }
  if (pre) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 metadata.SourceDetail(), metadata.RemoteAddress());
    co_return nullptr;
  }

  // A client that has not spoken yet gets a short while to do so, so its
  // first bytes can travel in the request header of an outbound that sends
  // one. Only such an outbound waits for them; the others relay at once.
  net::Deadline early_until =
      client && client->Buffered().empty() ? net::Clock::now() + kPeekWait : net::Deadline::min();
  std::int64_t forwarded = 0;

  auto decision = co_await owner.ResolveMetadata(metadata);
  if (!decision) {
    log::Warnln("[Metadata] parse failed: %s", decision.error());
    co_return nullptr;
  }
  Metadata scratch;
  const Metadata& dial_md = DialMetadata(metadata, scratch);
  const ProxyPtr& proxy = decision->proxy;

  auto attempt = [&]() -> asio::awaitable<Result<ConnPtr>> {
    // A fresh copy for each attempt, because DialContext may change the metadata it is given and a
    // retry has to start from the same values.
    Metadata md = dial_md;
    auto dialed = co_await proxy->DialContext(md);
    if (!dialed) co_return dialed.error();
    ConnPtr remote = std::move(dialed).value();
    if (send_early && remote->NeedHandshake()) {
      if (client->Buffered().empty() && net::Clock::now() < early_until) {
        client->SetReadDeadline(early_until);
        co_await client->Peek(1);
        // Must be lifted again whether or not bytes came, or the relay would inherit a deadline
        // about to pass.
        client->SetReadDeadline(net::kNoDeadline);
      }
      auto bytes = client->Buffered();
      if (!bytes.empty()) {
        auto [ec, n] = co_await asio::async_write(*remote, asio::buffer(bytes.data(), bytes.size()), kTok);
        // The bytes are still in the client's buffer, so the next attempt sends them again from
        // the start. With REJECT in the chain the failure is taken as the outcome: the closed
        // connection is returned as a success, which avoids retries.
        if (ec) {
          remote->Close();
          const Chain& chain = remote->Chains();
          if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) co_return remote;
          co_return Errorf("sending the request: %w", Error::FromCode(ec));
        }
        // Discarded only after the whole write has succeeded, so the relay does not send them a
        // second time.
        client->Discard(n);
        forwarded += static_cast<std::int64_t>(n);
      }
    }
    co_return remote;
  };
  // Logging gets the original metadata while the attempt dials dial_md, so messages show the host
  // name even where a hosts address replaced it.
  auto remote = co_await Retry<ConnPtr>(attempt, net::Clock::now() + kDialBudget, metadata, *proxy,
                                        decision->rule);
  if (!remote) co_return nullptr;
  ConnPtr out = std::move(remote).value();
  LogConnection(metadata, decision->rule, out->Chains());
  statistic::ConnInfo info{out->Chains(), out->ProviderChains(), out->RemoteDestination()};
  // The early bytes were written before the tracker existed, so they are passed as its starting
  // upload: 517 bytes sent in the attempt make both the tracker and the manager count 517. Moving
  // metadata is fine at this point, because dial_md, which may refer to it, is no longer used.
  co_return statistic::NewTCPTracker(out, info, *manager, std::move(metadata), decision->rule.get(), forwarded, 0,
                                     true);
}

}  // namespace vornik::tunnel
