/*
 * Answers DNS questions from a cache or through upstream clients, and serves the program's host
 * lookups on top of that. A question tries the cache first; on a miss it joins or starts a flight,
 * one exchange shared by everyone asking the same key, whose result is cached and handed to the
 * waiters. BuildResolvers makes a set of resolvers that share clients, and SetResolvers publishes
 * it atomically. The process-wide lookups try the hosts tables, then literal addresses, then a
 * resolver of the published set, and last the system's resolver.
 */
#include "dns/resolver.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "component/trie/trie.h"
#include "dns/cache.h"
#include "dns/internal.h"
#include "log/log.h"

namespace vornik::dns {

using namespace asio::experimental::awaitable_operators;

namespace {

// Errors such as a cancelled wait come back as values and don't throw, so the races below can look
// at which side finished first.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// The time limit of a shared exchange, independent of the deadline of whoever asked first.
constexpr auto kSharedTimeout = std::chrono::seconds(5);
// Expired answers are served (with a refresh behind them) only this long.
constexpr auto kStaleLimit = std::chrono::minutes(10);
using SysClock = std::chrono::system_clock;

using Channel = asio::experimental::concurrent_channel<void(net::error_code)>;

// A cached answer, kept both ways: as a message for ExchangeContext and
// packed (id 0, no OPT) with the place of every TTL, so a hit is written
// into the caller's buffer without building a message.
struct CacheEntry {
  // Entries are published as pointers to const, so a reader may keep one after the cache drops it,
  // but has to copy msg before changing the id or TTLs.
  Msg msg;
  std::string wire;
  struct TtlAt {
    // Sixteen bits are enough because IndexTtls refuses messages over 65535 bytes.
    std::uint16_t offset;
    std::uint8_t section;
  };
  std::vector<TtlAt> ttls;
  // The smallest TTL of answer, authority and additional records, UINT32_MAX for an empty section.
  // ShownTtl measures each record against it.
  std::array<std::uint32_t, 3> section_min{};
  dialer::Addrs ips;  // of the question's type, in answer order
  SysClock::time_point expiry;
};
using EntryPtr = std::shared_ptr<const CacheEntry>;

// The TTL a hit shows: in each section the smallest TTL becomes the time
// left (at least 1) and the others move down with it; expired: 1.
std::uint32_t ShownTtl(std::uint32_t ttl, std::uint32_t section_min, std::uint32_t left, bool expired) {
  if (expired) return 1;
  // With a section minimum of 60 and 40 seconds left, drop is 20, so TTLs of 60 and 300 show as 40
  // and 280. A minimum already below left drops nothing.
  std::uint32_t drop = section_min > left ? section_min - left : 0;
  return ttl > drop ? ttl - drop : 1;
}

std::uint32_t Read32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Records where each TTL of a packed message sits. Names are packed without
// compression, so they are walked label by label.
bool IndexTtls(CacheEntry& e) {
  const auto* w = reinterpret_cast<const std::uint8_t*>(e.wire.data());
  // Records begin after the 12-byte header.
  std::size_t n = e.wire.size(), p = 12;
  auto skip_name = [&] {
    while (p < n && w[p] != 0) p += 1 + w[p];
    // Steps over the zero byte that ends the name. When the loop ran off the end instead, p is now
    // past n and the check fails.
    ++p;
    return p <= n;
  };
  if (n < 12 || n > 0xFFFF) return false;
  std::size_t counts[4];
  // The four section counts are 16-bit numbers at offsets 4, 6, 8 and 10.
  for (int i = 0; i < 4; ++i) counts[i] = std::size_t(w[4 + 2 * i]) << 8 | w[5 + 2 * i];
  for (std::size_t i = 0; i < counts[0]; ++i) {
    if (!skip_name()) return false;
    p += 4;
  }
  for (std::uint8_t section = 0; section < 3; ++section) {
    for (std::size_t i = 0; i < counts[section + 1]; ++i) {
      if (!skip_name() || p + 10 > n) return false;
      // From the end of the name: type and class take 4 bytes, the TTL sits at 4, the data length
      // at 8 and the data at 10.
      e.ttls.push_back({static_cast<std::uint16_t>(p + 4), section});
      p += 10 + (std::size_t(w[p + 8]) << 8 | w[p + 9]);
    }
  }
  // Ending anywhere but the last byte means the walk and the message disagree, so the offsets
  // can't be used.
  return p == n;
}

// The cache key of a question, built without the heap: the name lower-cased
// with its trailing dot, a zero byte, then type and class.
class Key {
 public:
  // The longest case is 255 name bytes, an added dot and 5 bytes of suffix: 261, which fits buf_.
  // The result must match what CacheKey builds, because entries are stored under the one and
  // looked up under the other.
  Key(std::string_view name, std::uint16_t qtype, std::uint16_t qclass = ClassINET) {
    if (name.size() > 255) {
      size_ = 0;
      return;
    }
    // ASCII only, as names compare; the C library's tolower was a tenth of a hit.
    for (char c : name) buf_[size_++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    if (name.empty() || name.back() != '.') buf_[size_++] = '.';
    for (int v : {0, qtype >> 8, qtype & 0xFF, qclass >> 8, qclass & 0xFF}) buf_[size_++] = static_cast<char>(v);
  }
  explicit Key(const Question& q) : Key(q.name, q.qtype, q.qclass) {}
  // Empty for names over 255 bytes: those are looked up the slow way.
  std::string_view View() const { return {buf_, size_}; }
  std::string String() const { return std::string(View()); }

 private:
  char buf_[262];
  std::size_t size_ = 0;
};

std::string CacheKey(const Question& q) {
  if (q.name.size() <= 255) return Key(q).String();
  // Longer names are not real, but they still get keys of their own for
  // the single flight.
  std::string key = q.name;
  key.push_back('\0');
  Put16(key, q.qtype);
  Put16(key, q.qclass);
  return key;
}

// The root "." becomes an empty string, which MatchPolicy takes as no match.
std::string NameNoDot(const std::string& name) {
  return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

// One shared exchange and everyone waiting for it.
struct Flight {
  // Guards the fields below. A waiter has to check done and add itself under one hold of this
  // lock, or it could miss the wake-up.
  std::mutex mu;
  bool done = false;
  Result<Msg> result;
  std::vector<std::shared_ptr<Channel>> waiters;
};

// The result of a task started earlier, awaited once.
struct Pending {
  // Room for one signal, so a task that finishes before anyone receives leaves its signal waiting
  // in the channel.
  explicit Pending(asio::any_io_executor ex) : ch(ex, 1) {}
  Channel ch;
  Result<BatchAnswer> result;
};

}  // namespace

struct Resolver::Impl : std::enable_shared_from_this<Resolver::Impl> {
  // cache is built from opts, so opts has to stay declared before it.
  explicit Impl(ResolverOptions o) : opts(std::move(o)), cache(opts.cache_size, opts.arc) {}
  ResolverOptions opts;
  AnswerCache<EntryPtr> cache;
  // Guards the map only. It is never held together with a Flight's own lock, so the two need no
  // order.
  std::mutex flights_mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  std::atomic<std::uint64_t> exchanges{0};

  // The first matching entry in configuration order wins. A trie stores the index of the client
  // list that belongs to the domain; a matcher entry has a single list. The pointer refers into
  // opts.policy, which stays put as long as the Impl lives, so callers may keep it across a
  // co_await. Null means the main servers decide.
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

  // Stores an answer under the question's key for the smallest TTL it contains. An answer of 300
  // and 60 seconds lives 60. One without records, or with a TTL of 0 among them, isn't stored.
  void Cache(const std::string& key, const Msg& answer) {
    const Question& q = answer.question.empty() ? Question{} : answer.question[0];
    if (q.qtype == TypeTXT && q.name.rfind("_acme-challenge.", 0) == 0) {
      log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
      return;
    }
    auto entry = std::make_shared<CacheEntry>();
    entry->msg = answer;
    entry->msg.id = 0;
    // An OPT record uses its TTL field for flags and version, so leaving it in would spoil the
    // minimum below. It also belongs to one exchange, not to the answer.
    std::erase_if(entry->msg.extra, [](const RR& rr) { return rr.type == TypeOPT; });
    std::uint32_t ttl = 0;
    // A server failure is kept for a fixed 5 seconds whatever its records say, which spares the
    // servers a burst of repeats.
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
    std::array<const std::vector<RR>*, 3> sections{&entry->msg.answer, &entry->msg.ns, &entry->msg.extra};
    for (std::size_t i = 0; i < 3; ++i) {
      entry->section_min[i] = UINT32_MAX;
      for (const auto& rr : *sections[i]) entry->section_min[i] = std::min(entry->section_min[i], rr.ttl);
    }
    // Without a packed form the entry still serves lookups and Exchange; AnswerFromCache sees the
    // empty wire and declines.
    if (Pack(entry->msg, entry->wire) || !IndexTtls(*entry)) {
      entry->wire.clear();
      entry->ttls.clear();
    }
    // Only addresses of the asked type are collected. CNAME records are passed over, and an entry
    // whose ips stay empty later gives Lookup a quick "not found".
    for (const auto& rr : entry->msg.answer)
      if (rr.type == q.qtype)
        if (auto ip = rr.Ip(); ip.Valid()) entry->ips.push_back(ip);
    entry->expiry = SysClock::now() + std::chrono::seconds(ttl);
    cache.Put(key, std::move(entry));
  }

  // A cached entry still worth serving; an expired one starts a refresh.
  // Allocates nothing unless it refreshes or logs.
  EntryPtr Fresh(std::string_view key, std::uint16_t qtype, bool& expired, std::uint32_t& left) {
    // Returns null on a miss. expired and left hold meaningful values only when an entry comes
    // back.
    EntryPtr e = cache.Get(key);
    if (!e) return nullptr;
    auto now = SysClock::now();
    // An entry that expired 3 minutes ago is still returned, with a refresh started; after 10
    // minutes it counts as a miss.
    if (now >= e->expiry + kStaleLimit) return nullptr;
    expired = now >= e->expiry;
    using std::chrono::duration_cast, std::chrono::seconds;
    // Whole seconds, rounded down: with half a second to go left is 0 though the entry hasn't
    // expired, and ShownTtl lifts the shown value to 1.
    left = expired ? 0 : static_cast<std::uint32_t>(duration_cast<seconds>(e->expiry - now).count());
    if (log::Wanted(log::Level::Debug) && !e->msg.question.empty())
      log::Debugln("[DNS] cache hit %s --> %s, expire at %s", NameNoDot(e->msg.question[0].name), AnswerSummary(e->msg),
                   std::to_string(duration_cast<seconds>(e->expiry.time_since_epoch()).count()));
    if (expired && !e->msg.question.empty()) {
      Msg m = Msg::Query(e->msg.question[0].name, qtype);
      m.question[0].qclass = e->msg.question[0].qclass;
      // Repeated hits on one expired entry don't multiply queries: Refresh goes through
      // StartFlight, which joins an exchange already running for the key.
      Refresh(std::string(key), std::move(m));
    }
    return e;
  }

  // Writes a cached reply into out and returns its length, or 0 when there is no usable entry or
  // out is too small. The key is built for class IN, so the caller must have checked the
  // question's class.
  std::size_t AnswerFromCache(std::string_view name, std::uint16_t qtype, std::uint16_t id,
                              std::span<std::uint8_t> out) {
    Key key(name, qtype);
    if (key.View().empty()) return 0;
    bool expired = false;
    std::uint32_t left = 0;
    EntryPtr e = Fresh(key.View(), qtype, expired, left);
    if (!e || e->wire.empty() || e->wire.size() > out.size()) return 0;
    std::memcpy(out.data(), e->wire.data(), e->wire.size());
    // The packed form was stored with id 0, so the caller's id goes over the first two bytes.
    out[0] = static_cast<std::uint8_t>(id >> 8);
    out[1] = static_cast<std::uint8_t>(id);
    // Each original TTL is read from the copy in out and overwritten there; the shared entry stays
    // unchanged.
    for (const auto& t : e->ttls) {
      std::uint8_t* p = out.data() + t.offset;
      std::uint32_t ttl = ShownTtl(Read32(p), e->section_min[t.section], left, expired);
      for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(ttl >> (24 - 8 * i));
    }
    return e->wire.size();
  }

  asio::awaitable<Result<BatchAnswer>> IPExchange(const Msg& m, net::Deadline deadline) {
    const std::string& name = m.question[0].name;
    // A policy match settles the servers: neither the fallback list nor its filters are consulted.
    if (const auto* clients = MatchPolicy(name)) co_return co_await BatchExchange(*clients, m, deadline);
    std::string plain = NameNoDot(name);
    // Names that a domain filter claims go to the fallback servers alone, so the main servers
    // never see them.
    for (const auto& f : opts.fallback_domain_filters)
      if (f->MatchDomain(plain)) co_return co_await BatchExchange(opts.fallback, m, deadline);
    if (opts.fallback.empty()) co_return co_await BatchExchange(opts.main, m, deadline);
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Pending> fallback;
    auto start_fallback = [&] {
      // Held by shared_ptr because the spawned task may outlive this coroutine: when the main
      // answer is accepted, nobody waits for the fallback.
      fallback = std::make_shared<Pending>(ex);
      asio::co_spawn(
          ex,
          [self = shared_from_this(), fallback, m, deadline]() -> asio::awaitable<void> {
            fallback->result = co_await BatchExchange(self->opts.fallback, m, deadline);
            fallback->ch.try_send(net::error_code());
          },
          asio::detached);
    };
    // Asked at the same time as the main servers by default, so a rejected main answer costs no
    // extra wait. The lazy setting starts it only on rejection.
    if (!opts.fallback_lazy_query) start_fallback();
    auto main = co_await BatchExchange(opts.main, m, deadline);
    if (main) {
      auto ips = main->msg.AnswerIPs();
      bool hit = false;
      for (const auto& ip : ips)
        for (const auto& f : opts.fallback_ip_filters) hit = hit || f->MatchIP(ip);
      // The main answer stands only if it has addresses and none of them matches an IP filter. An
      // error, an empty answer or a single filtered address hands the question to the fallback.
      if (!ips.empty() && !hit) co_return main;
    }
    if (!fallback) start_fallback();
    // The task stores its result before it signals, so the result is complete once this returns.
    co_await fallback->ch.async_receive(kTok);
    co_return std::move(fallback->result);
  }

  // The shared work of one question, on its own time limit.
  asio::awaitable<Result<Msg>> DoExchange(Msg m) {
    // Counts real exchanges: cache hits and callers who join a running flight don't add to it.
    ++exchanges;
    net::Deadline deadline = net::Clock::now() + kSharedTimeout;
    const Question& q = m.question[0];
    Result<BatchAnswer> r;
    // Fallback servers and their filters apply to address-like questions only. Other types go to
    // the policy's clients or the main servers.
    if (q.qclass == ClassINET && (q.qtype == TypeA || q.qtype == TypeAAAA || q.qtype == TypeCNAME)) {
      r = co_await IPExchange(m, deadline);
    } else {
      const auto* clients = MatchPolicy(q.name);
      r = co_await BatchExchange(clients ? *clients : opts.main, m, deadline);
    }
    if (!r) co_return r.error();
    // Cached before StartFlight removes the flight, so someone who asks after the removal finds a
    // cacheable answer in place.
    if (!r->fixed_rcode) Cache(CacheKey(q), r->msg);
    co_return std::move(r->msg);
  }

  // Returns the running exchange for the key or starts one. Lookup and insertion share one hold of
  // the lock, so a key has at most one flight in the map. The task holds the Impl itself, so the
  // exchange finishes even if every caller gives up or the Resolver goes away.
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
            // Removed whether it succeeded or failed, so a failure reaches only those already
            // holding the flight and the next question tries again.
            self->flights.erase(key);
          }
          std::vector<std::shared_ptr<Channel>> waiters;
          {
            std::lock_guard lock(flight->mu);
            flight->done = true;
            flight->result = std::move(r);
            // Taken out under the lock and signalled after it, so a woken waiter doesn't run
            // straight into the held mutex.
            waiters.swap(flight->waiters);
          }
          for (auto& w : waiters) w->try_send(net::error_code());
        },
        asio::detached);
    return flight;
  }

  // Waits for the key's flight until the caller's own deadline. Running out of time ends only this
  // wait; the exchange carries on for the others.
  asio::awaitable<Result<Msg>> Shared(const std::string& key, const Msg& m, net::Deadline deadline) {
    auto flight = StartFlight(key, m);
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<Channel>(ex, 1);
    {
      std::lock_guard lock(flight->mu);
      // If the flight has already finished, nobody would signal a new waiter, so it isn't added
      // and the wait below is skipped.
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
      // The first to finish cancels the other; index 1 is the timer.
      auto r = co_await (ch->async_receive(kTok) || timer.async_wait(kTok));
      if (r.index() == 1) co_return ErrTimeout;
    }
    std::lock_guard lock(flight->mu);
    if (!flight->result) co_return flight->result.error();
    // A copy, since other waiters read the same result, each with its own id.
    Msg copy = *flight->result;
    copy.id = m.id;
    co_return copy;
  }

  // Runs an exchange for its effect on the cache alone; the result is dropped.
  void Refresh(const std::string& key, Msg m) {
    asio::co_spawn(
        Runtime::Get().Executor(),
        [self = shared_from_this(), key, m]() -> asio::awaitable<void> {
          (void)co_await self->Shared(key, m, net::Clock::now() + kSharedTimeout);
        },
        asio::detached);
  }

  // Takes the cache first, then the shared flight. Only the first question of the message counts
  // for the key.
  asio::awaitable<Result<Msg>> Exchange(Msg m, net::Deadline deadline) {
    if (m.question.empty()) co_return Error::New("should have one question at least");
    std::string key = CacheKey(m.question[0]);
    bool expired = false;
    std::uint32_t left = 0;
    if (EntryPtr e = Fresh(key, m.question[0].qtype, expired, left)) {
      Msg copy = e->msg;
      copy.id = m.id;
      std::array<std::vector<RR>*, 3> sections{&copy.answer, &copy.ns, &copy.extra};
      for (std::size_t i = 0; i < 3; ++i)
        for (auto& rr : *sections[i]) rr.ttl = ShownTtl(rr.ttl, e->section_min[i], left, expired);
      co_return copy;
    }
    auto r = co_await Shared(key, m, deadline);
    // If just this caller's deadline passed, the refresh joins the flight still under way; if the
    // exchange itself timed out, it gets another try in the background. Either way a later caller
    // may find the answer cached.
    if (!r && r.error().Is(ErrTimeout)) Refresh(key, m);
    co_return r;
  }

  asio::awaitable<Result<dialer::Addrs>> Lookup(std::string host, std::uint16_t type) {
    if (auto ip = IpAddr::Parse(host)) {
      IpAddr a = ip->Unmap();
      if ((type == TypeA) == a.Is4()) co_return dialer::Addrs{a};
      co_return resolver::ErrIPVersion;
    }
    if (Key key(host, type); !key.View().empty()) {
      bool expired = false;
      std::uint32_t left = 0;
      if (EntryPtr e = Fresh(key.View(), type, expired, left)) {
        // The name is known to have no address of this type, so no server is asked again until the
        // entry expires.
        if (e->ips.empty()) co_return resolver::ErrIPNotFound;
        co_return e->ips;
      }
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
  // The local copy keeps the Impl alive across the suspension, even if the Resolver is destroyed
  // meanwhile. The other lookups below do the same.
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

// Looks up both families and puts the IPv4 addresses first. AAAA runs as a task of its own while A
// is awaited here, and once A is done AAAA gets only a short extra wait.
asio::awaitable<Result<dialer::Addrs>> Resolver::LookupIP(std::string host) {
  auto impl = impl_;
  if (!impl->opts.ipv6) co_return co_await impl->Lookup(std::move(host), TypeA);
  // Both families cached: no task, timer or channel for the AAAA side.
  if (Key a(host, TypeA), aaaa(host, TypeAAAA); !a.View().empty() && !IpAddr::Parse(host)) {
    bool expired = false;
    std::uint32_t left = 0;
    EntryPtr e4 = impl->Fresh(a.View(), TypeA, expired, left);
    // The AAAA entry is looked at only when A is cached. If either is missing, the general path
    // below runs and still gets the cached side through Lookup.
    EntryPtr e6 = e4 ? impl->Fresh(aaaa.View(), TypeAAAA, expired, left) : nullptr;
    if (e6) {
      if (e4->ips.empty() && e6->ips.empty()) co_return resolver::ErrIPNotFound;
      dialer::Addrs out;
      out.reserve(e4->ips.size() + e6->ips.size());
      out.insert(out.end(), e4->ips.begin(), e4->ips.end());
      out.insert(out.end(), e6->ips.begin(), e6->ips.end());
      co_return out;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // Both are shared with the task, which goes on after a timeout and then writes its result where
  // nobody reads it.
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
  // Counted from the end of the A lookup, not from the start. A setting of zero or less means 100
  // milliseconds.
  auto timeout = impl->opts.ipv6_timeout.count() > 0 ? impl->opts.ipv6_timeout : std::chrono::milliseconds(100);
  asio::steady_timer timer(ex);
  // With A failed, nothing is gained by giving up early on AAAA: it gets the
  // rest of the lookup's time instead of the short timer.
  timer.expires_after(a ? timeout : std::chrono::duration_cast<std::chrono::milliseconds>(kSharedTimeout));
  auto r = co_await (aaaa->ch.async_receive(kTok) || timer.async_wait(kTok));
  // AAAA came too late. Its result must not be read here, as the task may still be writing it.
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

// One after the other: AAAA is asked only after A has failed, so a name with IPv4 addresses costs
// a single question.
asio::awaitable<Result<dialer::Addrs>> Resolver::LookupIPPrimaryIPv4(std::string host) {
  auto impl = impl_;
  auto a = co_await impl->Lookup(host, TypeA);
  if (a) co_return a;
  auto aaaa = co_await impl->Lookup(host, TypeAAAA);
  if (aaaa) co_return aaaa;
  co_return resolver::ErrIPNotFound;
}

std::size_t Resolver::AnswerFromCache(std::string_view name, std::uint16_t qtype, std::uint16_t id,
                                      std::span<std::uint8_t> out) {
  return impl_->AnswerFromCache(name, qtype, id, out);
}

// Callers fall back to the system's resolver when there are no main servers.
bool Resolver::Usable() const { return !impl_->opts.main.empty(); }
void Resolver::ClearCache() { impl_->cache.Clear(); }
std::uint64_t Resolver::Exchanges() const { return impl_->exchanges.load(); }

void Resolver::ResetConnection() {
  for (const auto& c : impl_->opts.main) c->ResetConnection();
  for (const auto& c : impl_->opts.fallback) c->ResetConnection();
}

// ---- building ----

namespace {

// Clients already made, so that equal servers in different lists share one. The bootstrap resolver
// is handed to each new client and is null for the bootstrap's own servers.
struct ClientCache {
  dialer::ResolverPtr bootstrap;
  std::vector<std::pair<NameServer, ClientPtr>> made;
  std::vector<ClientPtr> Make(const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& ns : servers) {
      ClientPtr c;
      for (const auto& [s, client] : made) {
        // Three steps: an equal server reuses its client, one that differs only outside its
        // transport gets a new wrapper around the existing client, and anything else gets a new
        // client.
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

// Turns the ordered policy list into entries that MatchPolicy walks. Neighbouring domain policies
// are gathered in one trie, and a matcher closes the trie before it. Two domains, a matcher and
// another domain give three entries: trie, matcher, trie. Within a trie the trie's own matching
// decides, not the list order.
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
      // Emits the domains gathered so far first, so that they keep their precedence over this
      // matcher.
      flush();
      ResolverOptions::PolicyEntry e;
      e.matcher = p.Matcher;
      e.lists.push_back(clients.Make(p.NameServers));
      out.push_back(std::move(e));
      continue;
    }
    if (!trie) trie = std::make_shared<DomainTrie<std::size_t>>();
    // The stored value is the index the client list will have. A rejected domain adds no list, so
    // later indices still line up.
    if (auto err = trie->Insert(p.Domain, current.lists.size())) {
      log::Warnln("[DNS] skip invalid nameserver policy: %s", p.Domain);
      continue;
    }
    current.lists.push_back(clients.Make(p.NameServers));
  }
  flush();
  return out;
}

// Swapped as a whole: a lookup that loaded the old set keeps it alive and finishes with it.
std::atomic<std::shared_ptr<const Resolvers>> g_resolvers;
std::atomic<bool> g_ipv6_disabled{false};

}  // namespace

// Builds the bootstrap resolver first, because the clients of the others receive it. The proxy and
// direct resolvers exist only when servers are configured for them; Pick uses the default one in
// their place. A cache size of zero or less means 4096.
std::shared_ptr<const Resolvers> BuildResolvers(const Config& c) {
  auto out = std::make_shared<Resolvers>();
  std::size_t size = c.CacheMaxSize > 0 ? static_cast<std::size_t>(c.CacheMaxSize) : 4096;
  ClientCache boot_clients{nullptr, {}};
  ResolverOptions boot;
  boot.main = boot_clients.Make(c.DefaultNameserver);
  boot.cache_size = size;
  boot.arc = c.ArcCache;
  boot.ipv6 = c.IPv6;
  out->bootstrap = std::make_shared<Resolver>(std::move(boot));

  // A second cache of clients, not the one above: its clients are tied to the bootstrap resolver.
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
  // Copied before main is moved from; the direct resolver may need it below.
  auto policy = main.policy;
  out->default_resolver = std::make_shared<Resolver>(std::move(main));
  if (!c.ProxyServerNameserver.empty()) {
    ResolverOptions o;
    o.main = clients.Make(c.ProxyServerNameserver);
    o.policy = BuildPolicy(c.ProxyServerNameserverPolicy, clients);
    o.ipv6 = c.IPv6;
    o.ipv6_timeout = std::chrono::milliseconds(c.IPv6Timeout);
    o.cache_size = size;
    o.arc = c.ArcCache;
    out->proxy_server = std::make_shared<Resolver>(std::move(o));
  }
  if (!c.DirectNameServer.empty()) {
    ResolverOptions o;
    o.main = clients.Make(c.DirectNameServer);
    if (c.DirectFollowPolicy) o.policy = policy;
    o.ipv6 = c.IPv6;
    o.ipv6_timeout = std::chrono::milliseconds(c.IPv6Timeout);
    o.cache_size = size;
    o.arc = c.ArcCache;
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

// Allocated once and never destroyed, so a task on the blocking pool during exit still finds it.
SystemHosts& Sys() {
  static auto* s = new SystemHosts();
  return *s;
}

// Reads the file again when it is older than 5 seconds and changed.
void RefreshSystemHosts() {
  auto& s = Sys();
  std::lock_guard lock(s.mu);
  auto now = std::chrono::steady_clock::now();
  // Checked again here because several lookups may have posted a refresh before the first one ran;
  // the later ones return at once.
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
    // Cuts off an interface suffix, so fe80::1%lo0 is read as fe80::1.
    auto ip = IpAddr::Parse(addr.substr(0, addr.find('%')));
    if (!ip) continue;
    while (ls >> name) {
      // A name on several lines collects all its addresses in file order, without duplicates.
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
  // Dropping the table forces a read of the new path, whatever the time of the last check or the
  // file's mtime.
  Sys().table.reset();
}

// Tries the configured hosts, then the system's file under the last alias reached. An empty result
// means no entry was found, or that the file hasn't been read yet.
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
  // With no resolvers published the system file is still used, unless the environment variable
  // turns it off.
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

// Mapped IPv4 addresses count as IPv4 and come out in their plain form.
dialer::Addrs Family(const std::vector<IpAddr>& ips, bool v4) {
  dialer::Addrs out;
  for (const auto& ip : ips)
    if (ip.Unmap().Is4() == v4) out.push_back(ip.Unmap());
  return out;
}

bool UsableResolver(const ResolverPtr& r) { return r && r->Usable(); }

}  // namespace

// A hosts entry beats even a literal address. An entry with only IPv6 addresses doesn't count
// here, and the lookup goes on to the resolver.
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
    // With IPv6 off, an entry that holds only IPv6 addresses becomes empty and the lookup
    // continues over IPv4.
    if (IPv6Disabled()) hit = Family(hit, true);
    if (!hit.empty()) co_return hit;
  }
  if (IPv6Disabled()) co_return co_await LookupIPv4WithResolver(std::move(r), std::move(host));
  if (auto ip = IpAddr::Parse(host)) co_return dialer::Addrs{ip->Unmap()};
  if (UsableResolver(r)) co_return co_await r->LookupIP(std::move(host));
  co_return co_await dialer::SystemResolver()->LookupIP(std::move(host));
}

// Picks one address at random, among the IPv4 ones if there are any.
asio::awaitable<Result<IpAddr>> ResolveIPWithResolver(ResolverPtr r, std::string host) {
  auto ips = co_await LookupIPWithResolver(std::move(r), host);
  if (!ips) co_return ips.error();
  auto v4 = Family(*ips, true);
  const auto& pool = v4.empty() ? *ips : v4;
  if (pool.empty()) co_return Errorf("%w: %s", resolver::ErrIPNotFound, host);
  // One generator per thread needs no lock. Nothing suspends after this point, so the coroutine
  // can't change threads while using it.
  thread_local std::minstd_rand rng{std::random_device{}()};
  co_return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
}

namespace {

enum class Role { Default, ProxyServer, Direct };

// A role without a usable resolver of its own gets the default one. Null, when no set is
// published, sends the lookup to the system's resolver.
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
  // Only the role is stored, so a newly published set takes effect at the next lookup without
  // installing anything again.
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
  // Initialising a local static runs once even with concurrent callers, so repeated calls do
  // nothing.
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
  // The captured set keeps the resolvers alive until the posted task has run, even if a new set
  // replaces them first.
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
