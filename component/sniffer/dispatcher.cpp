/*
 * Finds the host name a connection is really for by looking at its first bytes, and writes it into
 * the connection's Metadata. ParseSniffer turns the raw settings into matchers and port ranges,
 * and NewDispatcher fills in default ports and builds the Dispatcher. TCP goes through TCPSniff,
 * which peeks at the stream and retries as more bytes arrive. UDP gets a QuicFlow from UDPSniff:
 * datagrams go in through Feed while Apply waits for the outcome. Both paths end in Replace. A
 * FailureCache shared by all TCP connections stops attempts at destinations that keep failing.
 */
#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <unordered_map>

#include "common/net/buffered_stream.h"
#include "component/geodata/geodata.h"
#include "component/sniffer/sniffer.h"
#include "component/trie/trie.h"
#include "log/log.h"
#include "rules/common/geodata.h"
#include "rules/common/rule_set.h"

namespace vornik::sniffer {

using namespace std::chrono_literals;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class SetMatcher final : public DomainMatcher {
 public:
  explicit SetMatcher(DomainSet set) : set_(std::move(set)) {}
  bool Match(std::string_view d) const override { return set_.Has(d); }

 private:
  DomainSet set_;
};

class GeoSiteDomains final : public DomainMatcher {
 public:
  explicit GeoSiteDomains(std::shared_ptr<const GeoSiteMatcher> m) : m_(std::move(m)) {}
  bool Match(std::string_view d) const override { return m_->ApplyDomain(d); }

 private:
  std::shared_ptr<const GeoSiteMatcher> m_;
};

// Keeps only the name and asks for the registry on each match, so a registry installed after
// parsing is used. Without one nothing matches.
class RuleSetDomains final : public DomainMatcher {
 public:
  explicit RuleSetDomains(std::string name) : name_(std::move(name)) {}
  bool Match(std::string_view d) const override {
    auto registry = CurrentRuleProviderRegistry();
    if (!registry) return false;
    Metadata md;
    md.Host = std::string(d);
    return registry->MatchRuleSet(name_, md, {});
  }

 private:
  std::string name_;
};

class GeoIPAddrs final : public AddrMatcher {
 public:
  explicit GeoIPAddrs(std::shared_ptr<const GeoIPMatcher> m) : m_(std::move(m)) {}
  bool Match(const IpAddr& ip) const override { return m_->Match(ip); }

 private:
  std::shared_ptr<const GeoIPMatcher> m_;
};

class RuleSetAddrs final : public AddrMatcher {
 public:
  explicit RuleSetAddrs(std::string name) : name_(std::move(name)) {}
  bool Match(const IpAddr& ip) const override {
    auto registry = CurrentRuleProviderRegistry();
    if (!registry) return false;
    Metadata md;
    md.DstIP = ip;
    return registry->MatchRuleSet(name_, md, {});
  }

 private:
  std::string name_;
};

class CidrAddrs final : public AddrMatcher {
 public:
  explicit CidrAddrs(std::vector<IpPrefix> p) : p_(std::move(p)) {}
  bool Match(const IpAddr& ip) const override {
    IpAddr a = ip.Unmap();
    return std::any_of(p_.begin(), p_.end(), [&](const IpPrefix& p) { return p.Contains(a); });
  }

 private:
  std::vector<IpPrefix> p_;
};

// Empty pieces are kept: "a,,b" gives three strings, and an empty text gives one empty string.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto c = s.find(',', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// Each geosite code and rule-set name becomes a matcher of its own, while all plain patterns share
// one set, appended last. The order does not affect the result, as one match is enough for
// AnyDomain. The first bad entry fails the whole list, with context naming the setting.
Result<std::vector<std::shared_ptr<const DomainMatcher>>> DomainMatchers(const std::vector<std::string>& entries,
                                                                         std::string_view context) {
  std::vector<std::shared_ptr<const DomainMatcher>> out;
  DomainSetBuilder patterns;
  for (const auto& entry : entries) {
    std::string e = Lower(entry);
    if (e.rfind("geosite:", 0) == 0) {
      auto source = CurrentGeoDataSource();
      if (!source) return Errorf("%s: geosite unavailable", context);
      for (const auto& code : SplitComma(e.substr(8))) {
        auto m = source->LoadGeoSiteMatcher(code);
        if (!m) return Errorf("%s: %w", context, m.error());
        out.push_back(std::make_shared<GeoSiteDomains>(*m));
      }
    } else if (e.rfind("rule-set:", 0) == 0) {
      // Cut from the entry as written, because rule-set names keep their case; lowering does not
      // change the length, so the offset 9 still fits.
      for (const auto& name : SplitComma(entry.substr(9))) out.push_back(std::make_shared<RuleSetDomains>(name));
    } else if (auto err = patterns.Insert(entry)) {
      return Errorf("%s: %w", context, err);
    }
  }
  if (!patterns.IsEmpty()) out.push_back(std::make_shared<SetMatcher>(patterns.Build()));
  return out;
}

// Works like DomainMatchers: plain prefixes are gathered into a single CidrAddrs, and the first
// entry that cannot be loaded or parsed fails the list.
Result<std::vector<std::shared_ptr<const AddrMatcher>>> AddrMatchers(const std::vector<std::string>& entries) {
  std::vector<std::shared_ptr<const AddrMatcher>> out;
  std::vector<IpPrefix> cidrs;
  for (const auto& entry : entries) {
    std::string e = Lower(entry);
    if (e.rfind("geoip:", 0) == 0) {
      auto source = CurrentGeoDataSource();
      if (!source) return Error::New("geoip unavailable");
      for (const auto& code : SplitComma(e.substr(6))) {
        auto m = source->LoadGeoIPMatcher(code);
        if (!m) return m.error();
        out.push_back(std::make_shared<GeoIPAddrs>(*m));
      }
    } else if (e.rfind("rule-set:", 0) == 0) {
      for (const auto& name : SplitComma(entry.substr(9))) out.push_back(std::make_shared<RuleSetAddrs>(name));
    } else {
      auto p = IpPrefix::Parse(entry);
      if (!p) return Errorf("invalid CIDR: %s", entry);
      cidrs.push_back(*p);
    }
  }
  if (!cidrs.empty()) out.push_back(std::make_shared<CidrAddrs>(std::move(cidrs)));
  return out;
}

// Reads texts such as "443", "8080-8090" or "[80-90]" into ranges with both ends included. Blank
// texts are skipped, so the result can be empty; NewDispatcher then puts in the default port.
Result<IntRanges<std::uint16_t>> PortRanges(const std::vector<std::string>& texts) {
  std::vector<Range<std::uint16_t>> out;
  for (const auto& raw : texts) {
    std::string_view t = raw;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) || s.front() == '[')) s.remove_prefix(1);
      while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ']')) s.remove_suffix(1);
      return s;
    };
    t = trim(t);
    if (t.empty()) continue;
    auto dash = t.find('-');
    // Without a dash both ends are the same text, so "443" becomes 443..443.
    std::string_view lo = trim(t.substr(0, dash)), hi = dash == std::string_view::npos ? lo : trim(t.substr(dash + 1));
    unsigned a = 0, b = 0;
    // Parsed as unsigned, so that 70000 is seen and refused instead of wrapping to 4464. Both
    // numbers must use up their text: "80a" and "80-" are errors.
    auto ra = std::from_chars(lo.data(), lo.data() + lo.size(), a);
    auto rb = std::from_chars(hi.data(), hi.data() + hi.size(), b);
    if (ra.ec != std::errc() || ra.ptr != lo.data() + lo.size() || rb.ec != std::errc() ||
        rb.ptr != hi.data() + hi.size() || a > 65535 || b > 65535)
      return Errorf("invalid range: %s", raw);
    // A reversed range is accepted: "90-80" means 80..90.
    if (a > b) std::swap(a, b);
    out.push_back({static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)});
  }
  return IntRanges<std::uint16_t>(std::move(out));
}

// Compares without case, so "tls" and "TLS" name the same type.
Result<Type> TypeByName(std::string_view name) {
  for (Type t : {Type::TLS, Type::HTTP, Type::QUIC}) {
    std::string_view n = ToString(t);
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return t;
  }
  return Errorf("not find the sniffer[%s]", name);
}

// Destinations that failed often, by address and port: least recently used
// out first, entries forgotten 600 s after their last write.
class FailureCache {
 public:
  // Counts as a use for the eviction order but leaves written alone, so checking a destination
  // does not prolong its entry: 600 s after its last failure it starts again from 0.
  int Get(const SocketAddr& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return 0;
    if (Clock::now() - it->second->written > 600s) {
      order_.erase(it->second);
      map_.erase(it);
      return 0;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->count;
  }
  void Raise(const SocketAddr& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      // Goes to the front before the size check, so the entry dropped from the back is the least
      // recently used one and not this one.
      order_.push_front({key, 0, {}});
      it = map_.emplace(key, order_.begin()).first;
      if (map_.size() > 128) {
        // The map goes first, since the key is read from the list node that pop_back destroys.
        map_.erase(order_.back().key);
        order_.pop_back();
      }
    }
    auto& e = *it->second;
    // Stops at 6, which is enough for the "more than 5" test in TCPSniff.
    e.count = std::min(e.count + 1, 6);
    e.written = Clock::now();
    order_.splice(order_.begin(), order_, it->second);
  }
  void Delete(const SocketAddr& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return;
    order_.erase(it->second);
    map_.erase(it);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    SocketAddr key;
    int count;
    Clock::time_point written;
  };
  struct Hash {
    std::size_t operator()(const SocketAddr& a) const noexcept {
      return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(a.ip.Bytes().data()), 16)) ^
             a.port;
    }
  };
  std::mutex mu_;
  // Most recently used first. The map holds iterators into this list; splice moves nodes without
  // invalidating them, so both must gain and lose entries together.
  std::list<Entry> order_;
  std::unordered_map<SocketAddr, std::list<Entry>::iterator, Hash> map_;
};

bool AnyDomain(const std::vector<std::shared_ptr<const DomainMatcher>>& ms, std::string_view d) {
  return std::any_of(ms.begin(), ms.end(), [&](const auto& m) { return m->Match(d); });
}
// An address that is not set matches nothing, so a destination known only by name is not caught by
// the address lists.
bool AnyAddr(const std::vector<std::shared_ptr<const AddrMatcher>>& ms, const IpAddr& ip) {
  return ip.Valid() && std::any_of(ms.begin(), ms.end(), [&](const auto& m) { return m->Match(ip); });
}

Sniffed Run(Type t, std::span<const std::uint8_t> data) {
  switch (t) {
    case Type::TLS: return SniffTLS(data);
    case Type::HTTP: return SniffHTTP(data);
    // QUIC ends here too: it comes in datagrams and is handled by QuicFlow, and TCPSniff leaves it
    // out of its candidates.
    default: return Sniffed::Fail(ErrUnsupported);
  }
}

// Declared early because QuicFlow holds a pointer to it; QuicFlow::Apply needs the full class and
// is therefore defined after it.
class Dispatcher;

// QUIC Initial packets of one flow until the ClientHello is whole. A flow
// that is not QUIC fails on its first datagram and is released at once.
class QuicFlow final : public UDPFlowSniffer {
 public:
  QuicFlow(std::shared_ptr<const Dispatcher> d, bool override_dest) : d_(std::move(d)), override_(override_dest) {}
  void Feed(std::span<const std::uint8_t> datagram) override {
    std::lock_guard lock(mu_);
    // The first final outcome stands: once it is there, or Apply has stopped waiting, further
    // datagrams are ignored.
    if (done_.load()) return;
    Sniffed r = quic_.Feed(datagram);
    if (r.kind == Sniffed::Kind::NeedMore) return;
    // Stored before done_ is set, so whoever sees the flag finds the result in place.
    result_ = std::move(r);
    done_.store(true);
  }
  boost::asio::awaitable<void> Apply(Metadata& m) override;

 private:
  // Shared ownership keeps the dispatcher and its settings alive while the flow exists, even if
  // the caller has dropped it.
  std::shared_ptr<const Dispatcher> d_;
  bool override_;
  std::mutex mu_;
  QuicSniffer quic_;
  Sniffed result_;
  // Atomic so that Apply can poll it without taking the mutex.
  std::atomic<bool> done_{false};
};

// shared_from_this in UDPSniff requires that a shared_ptr owns the object, as NewDispatcher
// arranges.
class Dispatcher final : public SnifferDispatcher, public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(Config c) : cfg_(std::move(c)) {}
  bool Enable() const override { return cfg_.Enable; }

  // A null result means this flow is not to be sniffed: it is excluded by the settings, QUIC is
  // not configured, or the port is outside its ranges.
  std::shared_ptr<UDPFlowSniffer> UDPSniff(const Metadata& m) override {
    if (!ShouldOverride(m)) return nullptr;
    auto it = cfg_.Sniffers.find(Type::QUIC);
    if (it == cfg_.Sniffers.end() || !it->second.ports.Check(m.DstPort)) return nullptr;
    return std::make_shared<QuicFlow>(shared_from_this(), it->second.override_dest);
  }

  // A found domain, applied unless it is unusable.
  void ApplyDomain(Metadata& m, const std::string& domain, bool override_dest) const {
    if (!CanReplace(domain)) {
      log::Debugln("[Sniffer] Skip sni[%s]", domain);
      return;
    }
    Replace(m, domain, override_dest);
  }

  // Returns true only when a usable name was found and written to m; in the other cases m stays as
  // it was.
  boost::asio::awaitable<bool> TCPSniff(net::BufferedStream& conn, Metadata& m) override {
    if (!ShouldOverride(m)) co_return false;
    // Each starts with a wanted length of 1, so the first bytes to arrive are shown to every
    // protocol.
    std::vector<std::pair<Type, std::size_t>> candidates;  // type, wanted length
    for (const auto& [t, s] : cfg_.Sniffers)
      if (t != Type::QUIC && s.ports.Check(m.DstPort)) candidates.push_back({t, 1});
    if (candidates.empty()) co_return false;
    // Taken before Replace, which may clear DstIP. Unwrapping gives both forms of an IPv4 address
    // the same entry.
    SocketAddr key{m.DstIP.Unmap(), m.DstPort};
    bool forced = !m.Host.empty() && AnyDomain(cfg_.ForceDomain, m.Host);
    // The sixth failure in a row brings the count to 6 and further attempts are skipped. Forced
    // domains neither obey the count nor add to it.
    if (!forced && cache_.Get(key) > 5) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", m.RemoteAddress());
      co_return false;
    }
    auto found = co_await SniffDomain(conn, m, candidates);
    if (!found) {
      if (!forced) cache_.Raise(key);
      std::string to = !m.Host.empty() ? m.Host : m.DstIP.Valid() ? m.DstIP.String() : "<nil>";
      log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]", m.SrcIP.String(), m.SrcPort,
                   to, m.DstPort);
      co_return false;
    }
    // A name was found but may not be used, so the count is neither raised nor cleared.
    if (!CanReplace(found->first)) {
      log::Debugln("[Sniffer] Skip sni[%s]", found->first);
      co_return false;
    }
    cache_.Delete(key);
    // The type came from the keys of cfg_.Sniffers, so at() finds it.
    Replace(m, found->first, cfg_.Sniffers.at(found->second).override_dest);
    co_return true;
  }

 private:
  // The skip lists win over everything else. After them any one reason is enough: a bare address
  // with ParsePureIp, a mapped DNS answer with ForceDnsMapping, or a host on the force list.
  bool ShouldOverride(const Metadata& m) const {
    if (AnyAddr(cfg_.SkipDstAddress, m.DstIP) || AnyAddr(cfg_.SkipSrcAddress, m.SrcIP)) return false;
    if (m.Host.empty() && cfg_.ParsePureIp) return true;
    if (m.DNSMode == DNSMode::Mapping && cfg_.ForceDnsMapping) return true;
    return !m.Host.empty() && AnyDomain(cfg_.ForceDomain, m.Host);
  }

  bool CanReplace(const std::string& d) const {
    return d != "." && ValidHostName(d) && !AnyDomain(cfg_.SkipDomain, d);
  }

  void Replace(Metadata& m, const std::string& domain, bool override_dest) const {
    m.SniffHost = domain;
    // SniffHost is recorded either way; only with override_dest does the name become the
    // destination. The log line comes first because it prints the old host.
    if (override_dest) {
      log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]", ToString(m.NetWork),
                   m.SourceDetail(), m.RemoteAddress(), m.Host, domain);
      m.Host = domain;
      // Cleared so that the old address does not stay beside the new host.
      m.DstIP = {};
    }
    m.DNSMode = DNSMode::Normal;
  }

  // Waits for the first byte, then shows the buffered bytes to each candidate until one yields a
  // host name or none is left. It only peeks, so the bytes stay in the buffer for whoever reads
  // the stream next.
  boost::asio::awaitable<std::optional<std::pair<std::string, Type>>> SniffDomain(
      net::BufferedStream& conn, const Metadata& m, std::vector<std::pair<Type, std::size_t>> candidates) {
    conn.SetReadDeadline(net::Clock::now() + 1s);
    auto [ec, first] = co_await conn.Peek(1);
    // Lifted after each peek, or the limit would also hit later reads of the same connection.
    conn.SetReadDeadline(net::kNoDeadline);
    if (ec) {
      log::Debugln("[Sniffer] [%s] the data length not enough, error: %v", m.DstIP.String(), ec.message());
      co_return std::nullopt;
    }
    // One deadline for all further rounds, so with the wait for the first byte sniffing takes
    // about 2 s at most.
    auto deadline = net::Clock::now() + 1s;
    std::size_t wanted = conn.Buffered().size();
    for (;;) {
      if (candidates.empty()) co_return std::nullopt;
      // Gives up when a candidate would need more than 64 KiB that are not yet buffered.
      if (wanted > 65536 && conn.Buffered().size() < wanted) co_return std::nullopt;
      conn.SetReadDeadline(deadline);
      auto [pec, data] = co_await conn.Peek(wanted);
      conn.SetReadDeadline(net::kNoDeadline);
      if (pec) {
        log::Debugln("[Sniffer] [%s] the data length not enough, error: %v", m.DstIP.String(), pec.message());
        co_return std::nullopt;
      }
      // The buffer may hold more than was asked for, and the sniffers get all of it.
      data = conn.Buffered();
      std::vector<std::pair<Type, std::size_t>> next;
      for (auto [t, want] : candidates) {
        // Not enough for this one yet: it is carried over unchanged while others with a smaller
        // need take their turn.
        if (want > data.size()) {
          next.push_back({t, want});
          continue;
        }
        Sniffed r = Run(t, data);
        if (r.kind == Sniffed::Kind::Domain) {
          // An unusable name rules out just this protocol; the others are still tried.
          if (r.domain == "." || !ValidHostName(r.domain)) continue;
          co_return std::make_pair(std::move(r.domain), t);
        }
        // Kept only if it asks for more than is there. Every entry in next therefore wants new
        // bytes, and the loop cannot spin on the same data.
        if (r.kind == Sniffed::Kind::NeedMore && r.need > data.size()) next.push_back({t, r.need});
      }
      candidates = std::move(next);
      if (candidates.empty()) co_return std::nullopt;
      wanted = candidates.front().second;
      // The smallest need sets the next peek: with TLS waiting for 517 bytes and HTTP for 64, the
      // stream is looked at again at 64.
      for (const auto& c : candidates) wanted = std::min(wanted, c.second);
    }
  }

  // Not changed after construction, so connections and flows read it without a lock; cache_ has
  // its own mutex.
  Config cfg_;
  FailureCache cache_;
};

boost::asio::awaitable<void> QuicFlow::Apply(Metadata& m) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  // Polls up to 300 times at 10 ms, so about 3 s, and leaves as soon as Feed has an outcome.
  for (int i = 0; i < 300 && !done_.load(); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Keeps a Feed on another thread from writing result_ while it is read here.
  std::lock_guard lock(mu_);
  done_.store(true);  // after the wait, sniffing stops either way
  if (result_.kind == Sniffed::Kind::Domain) d_->ApplyDomain(m, result_.domain, override_);
}

}  // namespace

// A filled Sniff map takes precedence and the older Sniffing and Ports lists are then not read.
// The first invalid entry fails the whole configuration, even when Enable is false.
Result<Config> ParseSniffer(const config::RawSniffer& raw) {
  Config c;
  c.Enable = raw.Enable;
  c.ForceDnsMapping = raw.ForceDnsMapping;
  c.ParsePureIp = raw.ParsePureIP;
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = PortRanges(entry.Ports);
      if (!ports) return ports.error();
      auto t = TypeByName(name);
      if (!t) return t.error();
      // An entry's own override-dest wins over the general one. Two names for the same type share
      // one slot, and the later one replaces the earlier.
      c.Sniffers[*t] = {entry.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
    }
  } else {
    if (raw.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    auto ports = PortRanges(raw.Ports);
    if (!ports) return ports.error();
    for (const auto& name : raw.Sniffing) {
      auto t = TypeByName(name);
      if (!t) return t.error();
      // In this form all the listed types share the same ports and the general override-dest.
      c.Sniffers[*t] = {raw.OverrideDest, *ports};
    }
  }
  auto force = DomainMatchers(raw.ForceDomain, "sniffer.force-domain");
  if (!force) return force.error();
  c.ForceDomain = std::move(*force);
  auto src = AddrMatchers(raw.SkipSrcAddress);
  if (!src) return Errorf("error in skip-src-address, error:%w", src.error());
  c.SkipSrcAddress = std::move(*src);
  auto dst = AddrMatchers(raw.SkipDstAddress);
  if (!dst) return Errorf("error in skip-dst-address, error:%w", dst.error());
  c.SkipDstAddress = std::move(*dst);
  auto skip = DomainMatchers(raw.SkipDomain, "sniffer.skip-domain");
  if (!skip) return skip.error();
  c.SkipDomain = std::move(*skip);
  return c;
}

Result<std::shared_ptr<SnifferDispatcher>> NewDispatcher(const Config& config) {
  // A copy, because the default ports are written into it.
  Config c = config;
  // Indexed by the numeric value of Type, so its order must follow the enum; the check in the loop
  // keeps the index at 2 or below.
  const std::uint16_t defaults[] = {443, 80, 443};
  for (auto& [t, s] : c.Sniffers) {
    if (static_cast<int>(t) > 2) {
      log::Errorln("Sniffer name[%s] is error", ToString(t));
      return ErrUnsupported;
    }
    if (s.ports.Empty()) s.ports = IntRanges<std::uint16_t>({{defaults[int(t)], defaults[int(t)]}});
  }
  return std::shared_ptr<SnifferDispatcher>(std::make_shared<Dispatcher>(std::move(c)));
}

}  // namespace vornik::sniffer
