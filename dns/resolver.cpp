#include "dns/resolver.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <random>
#include <sstream>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "component/trie/trie.h"
#include "dns/internal.h"
#include "log/log.h"

namespace vornik::dns {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr auto kSharedTimeout = std::chrono::seconds(5);
// Expired answers are served (with a refresh behind them) only this long.
constexpr auto kStaleLimit = std::chrono::minutes(10);
using SysClock = std::chrono::system_clock;

using Channel = asio::experimental::concurrent_channel<void(net::error_code)>;

struct CacheEntry {
  Msg msg;
  SysClock::time_point expiry;
};
using EntryPtr = std::shared_ptr<const CacheEntry>;

// The answer cache, bounded; expired entries stay until evicted. Least
// recently used by default; with `arc`, adaptive replacement (Megiddo and
// Modha): entries asked for twice are kept apart from those asked for once,
// and the split between the two follows which side's evictions get asked
// for again, so a scan of new names does not flush the names in steady use.
class AnswerCache {
 public:
  AnswerCache(std::size_t cap, bool arc) : cap_(cap ? cap : 4096), arc_(arc) {}

  EntryPtr Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || it->second.list >= kGhostOnce) return nullptr;
    Promote(it->second);
    return it->second.at->second;
  }

  void Put(const std::string& key, EntryPtr e) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end() && it->second.list < kGhostOnce) {
      it->second.at->second = std::move(e);
      Promote(it->second);
      return;
    }
    if (!arc_) {
      Insert(kOnce, key, std::move(e));
      if (map_.size() > cap_) Drop(kOnce);
      return;
    }
    if (it != map_.end()) {
      // A ghost asked for again: its side deserved more room.
      bool once_side = it->second.list == kGhostOnce;
      std::size_t b1 = lists_[kGhostOnce].size(), b2 = lists_[kGhostTwice].size();
      if (once_side) {
        p_ = std::min(cap_, p_ + std::max<std::size_t>(b2 / std::max<std::size_t>(b1, 1), 1));
      } else {
        std::size_t step = std::max<std::size_t>(b1 / std::max<std::size_t>(b2, 1), 1);
        p_ = p_ > step ? p_ - step : 0;
      }
      Unlink(it);
      Replace(!once_side);
      Insert(kTwice, key, std::move(e));
      return;
    }
    std::size_t t1 = lists_[kOnce].size(), b1 = lists_[kGhostOnce].size();
    std::size_t total = t1 + lists_[kTwice].size() + b1 + lists_[kGhostTwice].size();
    if (t1 + b1 >= cap_) {
      if (t1 < cap_) {
        Drop(kGhostOnce);
        Replace(false);
      } else {
        Drop(kOnce);
      }
    } else if (total >= cap_) {
      if (total >= 2 * cap_) Drop(kGhostTwice);
      Replace(false);
    }
    Insert(kOnce, key, std::move(e));
  }

  void Clear() {
    std::lock_guard lock(mu_);
    map_.clear();
    for (auto& l : lists_) l.clear();
    p_ = 0;
  }

 private:
  // Resident: asked for once, twice or more; ghosts: keys only, recently
  // evicted from the list of the same name.
  enum ListId : std::uint8_t { kOnce, kTwice, kGhostOnce, kGhostTwice };
  using List = std::list<std::pair<std::string, EntryPtr>>;
  struct Slot {
    ListId list;
    List::iterator at;
  };

  void Promote(Slot& slot) {
    ListId to = arc_ ? kTwice : kOnce;
    lists_[to].splice(lists_[to].begin(), lists_[slot.list], slot.at);
    slot.list = to;
  }
  void Insert(ListId list, const std::string& key, EntryPtr e) {
    lists_[list].emplace_front(key, std::move(e));
    map_[key] = Slot{list, lists_[list].begin()};
  }
  void Unlink(std::unordered_map<std::string, Slot>::iterator it) {
    lists_[it->second.list].erase(it->second.at);
    map_.erase(it);
  }
  // Forgets the least recent key of a list.
  void Drop(ListId list) {
    if (lists_[list].empty()) return;
    map_.erase(lists_[list].back().first);
    lists_[list].pop_back();
  }
  // Evicts one resident entry into its ghost list.
  void Replace(bool ghost_twice_hit) {
    std::size_t t1 = lists_[kOnce].size();
    ListId from = t1 != 0 && (t1 > p_ || (ghost_twice_hit && t1 == p_)) ? kOnce : kTwice;
    if (lists_[from].empty()) from = from == kOnce ? kTwice : kOnce;
    if (lists_[from].empty()) return;
    ListId ghost = from == kOnce ? kGhostOnce : kGhostTwice;
    auto& victim = lists_[from].back();
    victim.second = nullptr;
    lists_[ghost].splice(lists_[ghost].begin(), lists_[from], std::prev(lists_[from].end()));
    map_[lists_[ghost].front().first] = Slot{ghost, lists_[ghost].begin()};
  }

  std::mutex mu_;
  std::size_t cap_;
  bool arc_;
  std::size_t p_ = 0;  // target size of the asked-once list
  std::array<List, 4> lists_;
  std::unordered_map<std::string, Slot> map_;
};

std::string CacheKey(const Question& q) {
  std::string key;
  key.reserve(q.name.size() + 6);
  for (char c : q.name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  key.push_back('\0');
  key.push_back(static_cast<char>(q.qtype >> 8));
  key.push_back(static_cast<char>(q.qtype));
  key.push_back(static_cast<char>(q.qclass >> 8));
  key.push_back(static_cast<char>(q.qclass));
  return key;
}

std::string NameNoDot(const std::string& name) {
  return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

// One shared exchange and everyone waiting for it.
struct Flight {
  std::mutex mu;
  bool done = false;
  Result<Msg> result;
  std::vector<std::shared_ptr<Channel>> waiters;
};

// The result of a task started earlier, awaited once.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : ch(ex, 1) {}
  Channel ch;
  Result<BatchAnswer> result;
};

}  // namespace

struct Resolver::Impl : std::enable_shared_from_this<Resolver::Impl> {
  explicit Impl(ResolverOptions o) : opts(std::move(o)), cache(opts.cache_size, opts.arc) {}
  ResolverOptions opts;
  AnswerCache cache;
  std::mutex flights_mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  std::atomic<std::uint64_t> exchanges{0};

  const std::vector<ClientPtr>* MatchPolicy(const std::string& fqdn) const {
    std::string name = NameNoDot(fqdn);
    if (name.empty()) return nullptr;
    for (const auto& p : opts.policy) {
      if (p.trie) {
        const auto* trie = static_cast<const DomainTrie<std::size_t>*>(p.trie.get());
        if (const auto* node = trie->Search(name); node && node->Inited()) return &p.lists[node->Data()];
      } else if (p.matcher && p.matcher->MatchDomain(name)) {
        return &p.lists[0];
      }
    }
    return nullptr;
  }

  void Cache(const std::string& key, const Msg& answer) {
    const Question& q = answer.question.empty() ? Question{} : answer.question[0];
    if (q.qtype == TypeTXT && q.name.rfind("_acme-challenge.", 0) == 0) {
      log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
      return;
    }
    auto entry = std::make_shared<CacheEntry>();
    entry->msg = answer;
    std::erase_if(entry->msg.extra, [](const RR& rr) { return rr.type == TypeOPT; });
    std::uint32_t ttl = 0;
    if (answer.rcode == RcodeServerFailure) {
      ttl = 5;
    } else {
      bool first = true;
      for (const auto* s : {&entry->msg.answer, &entry->msg.ns, &entry->msg.extra})
        for (const auto& rr : *s) {
          if (first || rr.ttl < ttl) ttl = rr.ttl;
          first = false;
        }
    }
    if (ttl == 0) return;
    entry->expiry = SysClock::now() + std::chrono::seconds(ttl);
    cache.Put(key, std::move(entry));
  }

  asio::awaitable<Result<BatchAnswer>> IPExchange(const Msg& m, net::Deadline deadline) {
    const std::string& name = m.question[0].name;
    if (const auto* clients = MatchPolicy(name)) co_return co_await BatchExchange(*clients, m, deadline);
    std::string plain = NameNoDot(name);
    for (const auto& f : opts.fallback_domain_filters)
      if (f->MatchDomain(plain)) co_return co_await BatchExchange(opts.fallback, m, deadline);
    if (opts.fallback.empty()) co_return co_await BatchExchange(opts.main, m, deadline);
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Pending> fallback;
    auto start_fallback = [&] {
      fallback = std::make_shared<Pending>(ex);
      asio::co_spawn(
          ex,
          [self = shared_from_this(), fallback, m, deadline]() -> asio::awaitable<void> {
            fallback->result = co_await BatchExchange(self->opts.fallback, m, deadline);
            fallback->ch.try_send(net::error_code());
          },
          asio::detached);
    };
    if (!opts.fallback_lazy_query) start_fallback();
    auto main = co_await BatchExchange(opts.main, m, deadline);
    if (main) {
      auto ips = main->msg.AnswerIPs();
      bool hit = false;
      for (const auto& ip : ips)
        for (const auto& f : opts.fallback_ip_filters) hit = hit || f->MatchIP(ip);
      if (!ips.empty() && !hit) co_return main;
    }
    if (!fallback) start_fallback();
    co_await fallback->ch.async_receive(kTok);
    co_return std::move(fallback->result);
  }

  // The shared work of one question, on its own time limit.
  asio::awaitable<Result<Msg>> DoExchange(Msg m) {
    ++exchanges;
    net::Deadline deadline = net::Clock::now() + kSharedTimeout;
    const Question& q = m.question[0];
    Result<BatchAnswer> r;
    if (q.qclass == ClassINET && (q.qtype == TypeA || q.qtype == TypeAAAA || q.qtype == TypeCNAME)) {
      r = co_await IPExchange(m, deadline);
    } else {
      const auto* clients = MatchPolicy(q.name);
      r = co_await BatchExchange(clients ? *clients : opts.main, m, deadline);
    }
    if (!r) co_return r.error();
    if (!r->fixed_rcode) Cache(CacheKey(q), r->msg);
    co_return std::move(r->msg);
  }

  std::shared_ptr<Flight> StartFlight(const std::string& key, const Msg& m) {
    std::lock_guard lock(flights_mu);
    if (auto it = flights.find(key); it != flights.end()) return it->second;
    auto flight = std::make_shared<Flight>();
    flights[key] = flight;
    asio::co_spawn(
        Runtime::Get().Executor(),
        [self = shared_from_this(), flight, key, m]() -> asio::awaitable<void> {
          auto r = co_await self->DoExchange(m);
          {
            std::lock_guard lock(self->flights_mu);
            self->flights.erase(key);
          }
          std::vector<std::shared_ptr<Channel>> waiters;
          {
            std::lock_guard lock(flight->mu);
            flight->done = true;
            flight->result = std::move(r);
            waiters.swap(flight->waiters);
          }
          for (auto& w : waiters) w->try_send(net::error_code());
        },
        asio::detached);
    return flight;
  }

  asio::awaitable<Result<Msg>> Shared(const std::string& key, const Msg& m, net::Deadline deadline) {
    auto flight = StartFlight(key, m);
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<Channel>(ex, 1);
    {
      std::lock_guard lock(flight->mu);
      if (!flight->done) flight->waiters.push_back(ch);
    }
    bool done;
    {
      std::lock_guard lock(flight->mu);
      done = flight->done;
    }
    if (!done) {
      asio::steady_timer timer(ex);
      timer.expires_at(deadline);
      auto r = co_await (ch->async_receive(kTok) || timer.async_wait(kTok));
      if (r.index() == 1) co_return ErrTimeout;
    }
    std::lock_guard lock(flight->mu);
    if (!flight->result) co_return flight->result.error();
    Msg copy = *flight->result;
    copy.id = m.id;
    co_return copy;
  }

  void Refresh(const std::string& key, Msg m) {
    asio::co_spawn(
        Runtime::Get().Executor(),
        [self = shared_from_this(), key, m]() -> asio::awaitable<void> {
          (void)co_await self->Shared(key, m, net::Clock::now() + kSharedTimeout);
        },
        asio::detached);
  }

  asio::awaitable<Result<Msg>> Exchange(Msg m, net::Deadline deadline) {
    if (m.question.empty()) co_return Error::New("should have one question at least");
    std::string key = CacheKey(m.question[0]);
    if (EntryPtr e = cache.Get(key)) {
      auto now = SysClock::now();
      if (now < e->expiry + kStaleLimit) {
        Msg copy = e->msg;
        copy.id = m.id;
        bool expired = now >= e->expiry;
        log::Debugln("[DNS] cache hit %s --> %s, expire at %s", NameNoDot(m.question[0].name), AnswerSummary(copy),
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(e->expiry.time_since_epoch()).count()));
        if (expired) {
          for (auto* s : {&copy.answer, &copy.ns, &copy.extra})
            for (auto& rr : *s)
              if (rr.type != TypeOPT) rr.ttl = 1;
          Refresh(key, m);
        } else {
          auto left = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(e->expiry - now).count());
          for (auto* s : {&copy.answer, &copy.ns, &copy.extra}) {
            if (s->empty()) continue;
            std::uint32_t min = UINT32_MAX;
            for (const auto& rr : *s) min = std::min(min, rr.ttl);
            std::uint32_t drop = min > left ? min - left : 0;
            for (auto& rr : *s) rr.ttl = rr.ttl > drop ? rr.ttl - drop : 1;
          }
        }
        co_return copy;
      }
    }
    auto r = co_await Shared(key, m, deadline);
    if (!r && r.error().Is(ErrTimeout)) Refresh(key, m);
    co_return r;
  }

  asio::awaitable<Result<dialer::Addrs>> Lookup(std::string host, std::uint16_t type) {
    if (auto ip = IpAddr::Parse(host)) {
      IpAddr a = ip->Unmap();
      if ((type == TypeA) == a.Is4()) co_return dialer::Addrs{a};
      co_return resolver::ErrIPVersion;
    }
    auto r = co_await Exchange(Msg::Query(host, type), net::Clock::now() + kSharedTimeout);
    if (!r) co_return r.error();
    dialer::Addrs ips;
    for (const auto& rr : r->answer)
      if (rr.type == type)
        if (auto ip = rr.Ip(); ip.Valid()) ips.push_back(ip);
    if (ips.empty()) co_return resolver::ErrIPNotFound;
    co_return ips;
  }
};

Resolver::Resolver(ResolverOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Resolver::~Resolver() = default;

asio::awaitable<Result<Msg>> Resolver::ExchangeContext(Msg query, net::Deadline deadline) {
  auto impl = impl_;
  co_return co_await impl->Exchange(std::move(query), deadline);
}

asio::awaitable<Result<dialer::Addrs>> Resolver::LookupIPv4(std::string host) {
  auto impl = impl_;
  co_return co_await impl->Lookup(std::move(host), TypeA);
}

asio::awaitable<Result<dialer::Addrs>> Resolver::LookupIPv6(std::string host) {
  auto impl = impl_;
  co_return co_await impl->Lookup(std::move(host), TypeAAAA);
}

asio::awaitable<Result<dialer::Addrs>> Resolver::LookupIP(std::string host) {
  auto impl = impl_;
  if (!impl->opts.ipv6) co_return co_await impl->Lookup(std::move(host), TypeA);
  auto ex = co_await asio::this_coro::executor;
  auto aaaa = std::make_shared<Pending>(ex);
  auto aaaa_result = std::make_shared<Result<dialer::Addrs>>();
  asio::co_spawn(
      ex,
      [impl, host, aaaa, aaaa_result]() -> asio::awaitable<void> {
        *aaaa_result = co_await impl->Lookup(host, TypeAAAA);
        aaaa->ch.try_send(net::error_code());
      },
      asio::detached);
  auto a = co_await impl->Lookup(host, TypeA);
  auto timeout = impl->opts.ipv6_timeout.count() > 0 ? impl->opts.ipv6_timeout : std::chrono::milliseconds(100);
  asio::steady_timer timer(ex);
  // With A failed, nothing is gained by giving up early on AAAA: it gets the
  // rest of the lookup's time instead of the short timer.
  timer.expires_after(a ? timeout : std::chrono::duration_cast<std::chrono::milliseconds>(kSharedTimeout));
  auto r = co_await (aaaa->ch.async_receive(kTok) || timer.async_wait(kTok));
  if (r.index() == 1) {
    if (a) co_return a;
    co_return resolver::ErrIPNotFound;
  }
  if (!a && !*aaaa_result) co_return resolver::ErrIPNotFound;
  dialer::Addrs out;
  if (a) out = std::move(*a);
  if (*aaaa_result) out.insert(out.end(), (*aaaa_result)->begin(), (*aaaa_result)->end());
  co_return out;
}

asio::awaitable<Result<dialer::Addrs>> Resolver::LookupIPPrimaryIPv4(std::string host) {
  auto impl = impl_;
  auto a = co_await impl->Lookup(host, TypeA);
  if (a) co_return a;
  auto aaaa = co_await impl->Lookup(host, TypeAAAA);
  if (aaaa) co_return aaaa;
  co_return resolver::ErrIPNotFound;
}

bool Resolver::Usable() const { return !impl_->opts.main.empty(); }
void Resolver::ClearCache() { impl_->cache.Clear(); }
std::uint64_t Resolver::Exchanges() const { return impl_->exchanges.load(); }

void Resolver::ResetConnection() {
  for (const auto& c : impl_->opts.main) c->ResetConnection();
  for (const auto& c : impl_->opts.fallback) c->ResetConnection();
}

// ---- building ----

namespace {

struct ClientCache {
  dialer::ResolverPtr bootstrap;
  std::vector<std::pair<NameServer, ClientPtr>> made;
  std::vector<ClientPtr> Make(const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& ns : servers) {
      ClientPtr c;
      for (const auto& [s, client] : made) {
        if (s == ns) {
          c = client;
          break;
        }
      }
      if (!c) {
        for (const auto& [s, client] : made) {
          if (s.TransportEqual(ns)) {
            c = RewrapClient(client, ns);
            break;
          }
        }
      }
      if (!c) c = NewClient(ns, bootstrap);
      made.emplace_back(ns, c);
      out.push_back(c);
    }
    return out;
  }
};

std::vector<ResolverOptions::PolicyEntry> BuildPolicy(const std::vector<Policy>& policies, ClientCache& clients) {
  std::vector<ResolverOptions::PolicyEntry> out;
  std::shared_ptr<DomainTrie<std::size_t>> trie;
  ResolverOptions::PolicyEntry current;
  auto flush = [&] {
    if (!trie) return;
    trie->Optimize();
    current.trie = trie;
    out.push_back(std::move(current));
    current = {};
    trie.reset();
  };
  for (const auto& p : policies) {
    if (p.Matcher) {
      flush();
      ResolverOptions::PolicyEntry e;
      e.matcher = p.Matcher;
      e.lists.push_back(clients.Make(p.NameServers));
      out.push_back(std::move(e));
      continue;
    }
    if (!trie) trie = std::make_shared<DomainTrie<std::size_t>>();
    if (auto err = trie->Insert(p.Domain, current.lists.size())) {
      log::Warnln("[DNS] skip invalid nameserver policy: %s", p.Domain);
      continue;
    }
    current.lists.push_back(clients.Make(p.NameServers));
  }
  flush();
  return out;
}

std::atomic<std::shared_ptr<const Resolvers>> g_resolvers;
std::atomic<bool> g_ipv6_disabled{false};

}  // namespace

std::shared_ptr<const Resolvers> BuildResolvers(const Config& c) {
  auto out = std::make_shared<Resolvers>();
  std::size_t size = c.CacheMaxSize > 0 ? static_cast<std::size_t>(c.CacheMaxSize) : 4096;
  ClientCache boot_clients{nullptr, {}};
  ResolverOptions boot;
  boot.main = boot_clients.Make(c.DefaultNameserver);
  boot.cache_size = size;
  boot.ipv6 = c.IPv6;
  out->bootstrap = std::make_shared<Resolver>(std::move(boot));

  ClientCache clients{out->bootstrap, {}};
  ResolverOptions main;
  main.main = clients.Make(c.NameServer);
  main.fallback = clients.Make(c.Fallback);
  main.fallback_ip_filters = c.FallbackIPFilter;
  main.fallback_domain_filters = c.FallbackDomainFilter;
  main.fallback_lazy_query = c.FallbackLazyQuery;
  main.policy = BuildPolicy(c.NameServerPolicy, clients);
  main.ipv6 = c.IPv6;
  main.ipv6_timeout = std::chrono::milliseconds(c.IPv6Timeout);
  main.cache_size = size;
  main.arc = c.ArcCache;
  auto policy = main.policy;
  out->default_resolver = std::make_shared<Resolver>(std::move(main));
  if (!c.ProxyServerNameserver.empty()) {
    ResolverOptions o;
    o.main = clients.Make(c.ProxyServerNameserver);
    o.policy = BuildPolicy(c.ProxyServerNameserverPolicy, clients);
    o.ipv6 = c.IPv6;
    o.ipv6_timeout = std::chrono::milliseconds(c.IPv6Timeout);
    o.cache_size = size;
    out->proxy_server = std::make_shared<Resolver>(std::move(o));
  }
  if (!c.DirectNameServer.empty()) {
    ResolverOptions o;
    o.main = clients.Make(c.DirectNameServer);
    if (c.DirectFollowPolicy) o.policy = policy;
    o.ipv6 = c.IPv6;
    o.ipv6_timeout = std::chrono::milliseconds(c.IPv6Timeout);
    o.cache_size = size;
    out->direct = std::make_shared<Resolver>(std::move(o));
  }
  out->use_system_hosts = c.UseSystemHosts;
  return out;
}

void SetResolvers(std::shared_ptr<const Resolvers> r) { g_resolvers.store(std::move(r)); }
std::shared_ptr<const Resolvers> CurrentResolvers() { return g_resolvers.load(); }
void SetIPv6Disabled(bool disabled) { g_ipv6_disabled.store(disabled); }
bool IPv6Disabled() { return g_ipv6_disabled.load(); }

// ---- hosts ----

namespace {

struct SystemHosts {
  std::mutex mu;
  std::string path = "/etc/hosts";
  std::chrono::steady_clock::time_point checked{};
  std::int64_t mtime = -1;
  std::shared_ptr<const std::unordered_map<std::string, std::vector<IpAddr>>> table;
};

SystemHosts& Sys() {
  static auto* s = new SystemHosts();
  return *s;
}

// Reads the file again when it is older than 5 seconds and changed.
void RefreshSystemHosts() {
  auto& s = Sys();
  std::lock_guard lock(s.mu);
  auto now = std::chrono::steady_clock::now();
  if (s.table && now - s.checked < std::chrono::seconds(5)) return;
  s.checked = now;
  struct stat st {};
  if (::stat(s.path.c_str(), &st) != 0) {
    s.table = std::make_shared<std::unordered_map<std::string, std::vector<IpAddr>>>();
    return;
  }
  if (s.table && st.st_mtime == s.mtime) return;
  s.mtime = st.st_mtime;
  auto table = std::make_shared<std::unordered_map<std::string, std::vector<IpAddr>>>();
  std::ifstream in(s.path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::string addr, name;
    if (!(ls >> addr)) continue;
    auto ip = IpAddr::Parse(addr.substr(0, addr.find('%')));
    if (!ip) continue;
    while (ls >> name) {
      auto& list = (*table)[Fqdn(name)];
      if (std::find(list.begin(), list.end(), *ip) == list.end()) list.push_back(*ip);
    }
  }
  s.table = std::move(table);
}

bool SystemHostsDisabled() {
  const char* v = std::getenv("DISABLE_SYSTEM_HOSTS");
  return v && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

}  // namespace

void SetSystemHostsPath(std::string path) {
  std::lock_guard lock(Sys().mu);
  Sys().path = std::move(path);
  Sys().table.reset();
}

std::vector<IpAddr> SearchHosts(std::string_view host) {
  // Aliases are followed a bounded number of times: the parser refuses cycles.
  std::string name(host);
  for (int hop = 0; hop < 16; ++hop) {
    auto v = resolver::LookupHosts(name);
    if (!v) break;
    if (!v->IsDomain()) return v->ips;
    name = v->domain;
  }
  auto r = CurrentResolvers();
  if ((r && !r->use_system_hosts) || SystemHostsDisabled()) return {};
  std::shared_ptr<const std::unordered_map<std::string, std::vector<IpAddr>>> table;
  {
    std::lock_guard lock(Sys().mu);
    table = Sys().table;
    if (!table || std::chrono::steady_clock::now() - Sys().checked >= std::chrono::seconds(5)) {
      // Stat and read off the I/O threads; this lookup uses what was read before.
      asio::post(Runtime::Get().BlockingPool(), [] { RefreshSystemHosts(); });
    }
  }
  if (!table) return {};
  auto it = table->find(Fqdn(name));
  return it == table->end() ? std::vector<IpAddr>{} : it->second;
}

// ---- process-wide lookups ----

namespace {

dialer::Addrs Family(const std::vector<IpAddr>& ips, bool v4) {
  dialer::Addrs out;
  for (const auto& ip : ips)
    if (ip.Unmap().Is4() == v4) out.push_back(ip.Unmap());
  return out;
}

bool UsableResolver(const ResolverPtr& r) { return r && r->Usable(); }

}  // namespace

asio::awaitable<Result<dialer::Addrs>> LookupIPv4WithResolver(ResolverPtr r, std::string host) {
  if (auto hit = Family(SearchHosts(host), true); !hit.empty()) co_return hit;
  if (auto ip = IpAddr::Parse(host)) {
    if (!ip->Unmap().Is4()) co_return resolver::ErrIPVersion;
    co_return dialer::Addrs{ip->Unmap()};
  }
  if (UsableResolver(r)) co_return co_await r->LookupIPv4(std::move(host));
  co_return co_await dialer::SystemResolver()->LookupIPv4(std::move(host));
}

asio::awaitable<Result<dialer::Addrs>> LookupIPv6WithResolver(ResolverPtr r, std::string host) {
  if (IPv6Disabled()) co_return resolver::ErrIPv6Disabled;
  if (auto hit = Family(SearchHosts(host), false); !hit.empty()) co_return hit;
  if (auto ip = IpAddr::Parse(host)) {
    if (ip->Unmap().Is4()) co_return resolver::ErrIPVersion;
    co_return dialer::Addrs{*ip};
  }
  if (UsableResolver(r)) co_return co_await r->LookupIPv6(std::move(host));
  co_return co_await dialer::SystemResolver()->LookupIPv6(std::move(host));
}

asio::awaitable<Result<dialer::Addrs>> LookupIPWithResolver(ResolverPtr r, std::string host) {
  if (auto hit = SearchHosts(host); !hit.empty()) {
    if (IPv6Disabled()) hit = Family(hit, true);
    if (!hit.empty()) co_return hit;
  }
  if (IPv6Disabled()) co_return co_await LookupIPv4WithResolver(std::move(r), std::move(host));
  if (auto ip = IpAddr::Parse(host)) co_return dialer::Addrs{ip->Unmap()};
  if (UsableResolver(r)) co_return co_await r->LookupIP(std::move(host));
  co_return co_await dialer::SystemResolver()->LookupIP(std::move(host));
}

asio::awaitable<Result<IpAddr>> ResolveIPWithResolver(ResolverPtr r, std::string host) {
  auto ips = co_await LookupIPWithResolver(std::move(r), host);
  if (!ips) co_return ips.error();
  auto v4 = Family(*ips, true);
  const auto& pool = v4.empty() ? *ips : v4;
  if (pool.empty()) co_return Errorf("%w: %s", resolver::ErrIPNotFound, host);
  thread_local std::minstd_rand rng{std::random_device{}()};
  co_return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
}

namespace {

enum class Role { Default, ProxyServer, Direct };

ResolverPtr Pick(Role role) {
  auto set = CurrentResolvers();
  if (!set) return nullptr;
  if (role == Role::ProxyServer && UsableResolver(set->proxy_server)) return set->proxy_server;
  if (role == Role::Direct && UsableResolver(set->direct)) return set->direct;
  return set->default_resolver;
}

// What the dialer asks: the published set at the moment of each lookup.
class KernelLookups final : public dialer::Resolver {
 public:
  explicit KernelLookups(Role role) : role_(role) {}
  asio::awaitable<Result<dialer::Addrs>> LookupIP(std::string host) override {
    return LookupIPWithResolver(Pick(role_), std::move(host));
  }
  asio::awaitable<Result<dialer::Addrs>> LookupIPv4(std::string host) override {
    return LookupIPv4WithResolver(Pick(role_), std::move(host));
  }
  asio::awaitable<Result<dialer::Addrs>> LookupIPv6(std::string host) override {
    return LookupIPv6WithResolver(Pick(role_), std::move(host));
  }

 private:
  Role role_;
};

}  // namespace

void InstallDialerResolvers() {
  static const bool installed = [] {
    dialer::SetDefaultResolver(std::make_shared<KernelLookups>(Role::Default));
    dialer::SetProxyServerResolver(std::make_shared<KernelLookups>(Role::ProxyServer));
    dialer::SetDirectResolver(std::make_shared<KernelLookups>(Role::Direct));
    return true;
  }();
  (void)installed;
}

void ResetConnection() {
  auto set = CurrentResolvers();
  if (!set) return;
  asio::post(Runtime::Get().Executor(), [set] {
    for (const auto& r : {set->default_resolver, set->proxy_server, set->direct, set->bootstrap})
      if (r) r->ResetConnection();
  });
}

void ClearCache() {
  auto set = CurrentResolvers();
  if (!set) return;
  for (const auto& r : {set->default_resolver, set->proxy_server, set->direct, set->bootstrap})
    if (r) r->ClearCache();
}

SocketAddr LookupIP4P(SocketAddr addr) {
  if (!dialer::IP4PEnabled() || !addr.ip.Is6()) return addr;
  const auto& b = addr.ip.Bytes();
  if (!(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0)) return addr;
  SocketAddr out{IpAddr::V4(std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]}),
                 static_cast<std::uint16_t>(b[10] << 8 | b[11])};
  log::Debugln("Convert IP4P address %s to %s", addr.String(), out.String());
  return out;
}

}  // namespace vornik::dns
