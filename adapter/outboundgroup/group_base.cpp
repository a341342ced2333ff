/*
 * Gives proxy groups their member list, their dialing and their failure tracking. Members caches a
 * filtered list built from the providers and rebuilds it when a provider version moves. Failed
 * dials, and failed first writes of connections whose handshake is still due, pass through
 * OnDialFailed to CountFailure, which starts GroupHealthCheck after a refusal or after enough
 * failures within the window. The counter, the window start and the checking flag are shared by
 * all connections of a group, so the count is changed under a coroutine lock or reset atomically.
 */
#include "adapter/outboundgroup/group_base.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"

namespace vornik::outboundgroup {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const Error ErrFormat = Error::New("format error");
const Error ErrUnsupportedType = Error::New("unsupported type");
const Error ErrMissProxy = Error::New("`use` or `proxies` missing");
const Error ErrDuplicateProvider = Error::New("duplicate provider name");
const Error ErrUnsupportedStrategy = Error::New("unsupported strategy");
const Error ErrUnsupportedHashKey = Error::New("unsupported hash-key");

namespace {

// The casts matter: tolower is undefined for negative values, which a plain char can hold.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool MatchesAny(const std::vector<provider::NamePattern>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.Match(name); });
}

// Failures of these members say nothing about the group's health.
bool IgnoredMemberType(AdapterType t) {
  switch (t) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Completes the first write of a watched connection, telling the group first.
struct FirstWrite {
  // Weak, so a write still pending does not keep a removed group alive. The inner handler runs
  // either way.
  std::weak_ptr<GroupBase> group;
  AdapterType member_type;
  asio::any_io_executor executor;
  net::IoHandler inner;

  void operator()(net::error_code ec, std::size_t n) {
    if (auto g = group.lock()) g->OnFirstWrite(member_type, ec, executor);
    std::move(inner)(ec, n);
  }

  using cancellation_slot_type = asio::cancellation_slot;
  // Passes on the caller's slot; without it, cancelling the caller's operation would not reach the
  // wrapped write.
  cancellation_slot_type get_cancellation_slot() const noexcept { return inner.get_cancellation_slot(); }
};

}  // namespace vornik::outboundgroup

// The caller's coroutine resumes where it would without the watch.
template <class Candidate>
struct boost::asio::associated_executor<vornik::outboundgroup::FirstWrite, Candidate> {
  using type = typename associated_executor<vornik::net::IoHandler, Candidate>::type;
  static type get(const vornik::outboundgroup::FirstWrite& h, const Candidate& c = Candidate()) noexcept {
    return associated_executor<vornik::net::IoHandler, Candidate>::get(h.inner, c);
  }
};

namespace vornik::outboundgroup {
namespace {

// A member connection whose protocol handshake goes out with the first
// write: only that write is watched, every later operation goes straight
// through.
class FirstWriteConn final : public StreamConn {
 public:
  FirstWriteConn(const ConnPtr& c, std::weak_ptr<GroupBase> group, AdapterType member_type)
      : StreamConn(c), group_(std::move(group)), member_type_(member_type) {}

  void AsyncWriteSome(std::span<const asio::const_buffer> b, net::IoHandler h) override {
    // The group pointer and the handler wrapper are used up by the first write, so later writes
    // must take this branch.
    if (written_.load(std::memory_order_relaxed)) {
      s_->AsyncWriteSome(b, std::move(h));
      return;
    }
    // Set before the write starts, since its completion may already issue the next write.
    written_.store(true, std::memory_order_relaxed);
    s_->AsyncWriteSome(b, net::IoHandler(FirstWrite{std::move(group_), member_type_, s_->get_executor(), std::move(h)}));
  }
  // Spliced bytes would pass the watch by.
  net::SocketStream* PassThroughSocket() override {
    return written_.load(std::memory_order_relaxed) ? s_->PassThroughSocket() : nullptr;
  }

 private:
  std::weak_ptr<GroupBase> group_;
  AdapterType member_type_;
  std::atomic<bool> written_{false};
};

}  // namespace

// With duplicate names the first one in list order wins.
ProxyPtr FindMember(const std::vector<ProxyPtr>& members, std::string_view name) {
  for (const auto& p : members)
    if (p->Name() == name) return p;
  return nullptr;
}

// The null cache_ forces a build on the first Members call, whatever versions the providers
// report. The fallback list is made once and shared, so a group without members costs no new list
// per rebuild.
GroupBase::GroupBase(GroupOptions options)
    : o_(std::move(options)),
      cache_versions_(o_.providers.size()),
      fallback_list_(std::make_shared<const std::vector<ProxyPtr>>(1, o_.empty_fallback)) {}

const std::string& GroupBase::Addr() const {
  static const std::string kNone;
  return kNone;
}

void GroupBase::Touch() {
  for (const auto& p : o_.providers) p->Touch();
}

// Callers get a shared snapshot: a list in use stays valid and unchanged while another thread
// replaces the cache.
GroupBase::MemberList GroupBase::Members(bool touch) {
  std::lock_guard lock(cache_mu_);
  bool same = cache_ != nullptr;
  // Runs through all providers even after a mismatch. Stopping early would leave some untouched
  // and their new versions unrecorded, which would cause another rebuild on the next call.
  for (std::size_t i = 0; i < o_.providers.size(); ++i) {
    const auto& p = o_.providers[i];
    if (touch) p->Touch();
    // Read before Build asks for the proxies. A provider that changes in between costs one extra
    // rebuild later; reading the version afterwards could mark an old list as current.
    auto v = p->Version();
    if (cache_versions_[i] != v) {
      same = false;
      cache_versions_[i] = v;
    }
  }
  if (same) return cache_;
  auto list = Build();
  // The result depends only on the versions, so an empty one is kept too.
  cache_ = list.empty() ? fallback_list_ : std::make_shared<const std::vector<ProxyPtr>>(std::move(list));
  return cache_;
}

// Order matters to the groups, as some pick by position. Without filters it is provider order,
// then each provider's own order; with filters, filter order comes first within a provider.
std::vector<ProxyPtr> GroupBase::Build() {
  std::vector<ProxyPtr> proxies;
  if (o_.filters.empty()) {
    for (const auto& pd : o_.providers) {
      auto ps = pd->Proxies();
      proxies.insert(proxies.end(), ps.begin(), ps.end());
    }
  } else {
    for (const auto& pd : o_.providers) {
      auto ps = pd->Proxies();
      // A group's own proxies were named on purpose; filters do not apply.
      if (pd->VehicleType() == VehicleType::Compatible) {
        proxies.insert(proxies.end(), ps.begin(), ps.end());
        continue;
      }
      // Starts empty for each provider, so a proxy that matches two filters appears once, at the
      // earlier filter, while equal names from different providers both stay for now. The views
      // point into names owned by the proxies in ps.
      std::unordered_set<std::string_view> taken;
      for (const auto& f : o_.filters)
        for (const auto& p : ps)
          if (f.Match(p->Name()) && taken.insert(p->Name()).second) proxies.push_back(p);
    }
  }
  // The pass above sorted by filter only inside each provider; this one sorts across them. With
  // filters HK then US, and providers holding US1, HK1 and HK2, US2, the list so far is HK1, US1,
  // HK2, US2 and becomes HK1, HK2, US1, US2. Names are now unique over all providers, the first
  // one winning.
  if (o_.providers.size() > 1 && o_.filters.size() > 1) {
    std::vector<ProxyPtr> ordered;
    std::unordered_set<std::string_view> taken;
    for (const auto& f : o_.filters)
      for (const auto& p : proxies)
        if (f.Match(p->Name()) && taken.insert(p->Name()).second) ordered.push_back(p);
    // Proxies that no filter matched, which can only be the group's own, go to the end and are not
    // lost.
    for (const auto& p : proxies)
      if (taken.insert(p->Name()).second) ordered.push_back(p);
    proxies = std::move(ordered);
  }
  // Exclusions by name and by type come last and, unlike the filters, also remove the group's own
  // proxies.
  if (!o_.exclude_filters.empty())
    std::erase_if(proxies, [&](const ProxyPtr& p) { return MatchesAny(o_.exclude_filters, p->Name()); });
  if (!o_.exclude_types.empty()) {
    std::erase_if(proxies, [&](const ProxyPtr& p) {
      auto type = ToString(p->Type());
      return std::any_of(o_.exclude_types.begin(), o_.exclude_types.end(),
                         [&](const std::string& t) { return EqualFold(t, type); });
    });
  }
  return proxies;
}

// The member is taken by value so that it lives through the suspension, even if the group's list
// changes meanwhile. The metadata is a reference and must outlive the dial.
asio::awaitable<Result<ConnPtr>> GroupBase::DialThrough(ProxyPtr member, Metadata& metadata, bool count_failures) {
  auto c = co_await member->DialContext(metadata);
  if (!c) {
    // Counting is only started here; the caller gets the error without waiting for a health check.
    if (count_failures) OnDialFailed(member->Type(), c.error(), co_await asio::this_coro::executor);
    co_return c;
  }
  ConnPtr conn = std::move(c).value();
  // A dial that leaves the handshake for later proves little about the member, so the verdict
  // waits for the first write.
  if (count_failures && conn->NeedHandshake())
    conn = std::make_shared<FirstWriteConn>(std::move(conn), weak_from_this(), member->Type());
  conn->AppendToChains(*this);
  co_return conn;
}

asio::awaitable<Result<PacketConnPtr>> GroupBase::ListenThrough(ProxyPtr member, Metadata& metadata,
                                                                bool count_failures) {
  auto c = co_await member->ListenPacketContext(metadata);
  if (c) {
    (*c)->AppendToChains(*this);
  } else if (count_failures) {
    OnDialFailed(member->Type(), c.error(), co_await asio::this_coro::executor);
  }
  co_return c;
}

// A success clears the count, but not during a health check, which clears it itself when it ends.
void GroupBase::OnFirstWrite(AdapterType member_type, net::error_code ec, const asio::any_io_executor& ex) {
  if (!ec) {
    if (!checking_.load()) failed_times_ = 0;
    return;
  }
  // Our own close or cancel says nothing about the member.
  if (ec == asio::error::operation_aborted) return;
  OnDialFailed(member_type, Error::FromCode(ec), ex);
}

void GroupBase::OnDialFailed(AdapterType member_type, const Error& error, const asio::any_io_executor& ex) {
  // A member that does not support the request is not broken, so this error must not push the
  // group towards a health check.
  if (IgnoredMemberType(member_type) || error.Is(ErrNotSupport)) return;
  // The text is searched as well, for errors that carry the refusal only in their message.
  bool refused = error.Is(std::errc::connection_refused) ||
                 error.Message().find("connection refused") != std::string::npos;
  // The detached coroutine owns a reference to the group, which may otherwise be destroyed before
  // the count is done.
  asio::co_spawn(ex, CountFailure(shared_from_this(), refused), asio::detached);
}

// With the defaults of 5 failures and 5000 ms, failures at 0, 1, 2, 3 and 4 seconds start a check
// at the fifth. If the second comes only at 6 seconds, the count returns to 0 and that failure is
// dropped; the one after it opens a new window.
asio::awaitable<void> GroupBase::CountFailure(std::shared_ptr<GroupBase> self, bool refused) {
  // Nobody listens there: no point waiting for more failures.
  if (refused) {
    co_await self->GroupHealthCheck();
    co_return;
  }
  co_await self->failure_mu_.Lock();
  // Releases the lock on each way out, exceptions included. The mutex belongs to the group, which
  // self keeps alive until after this guard is gone.
  struct Unlock {
    provider::CoMutex& mu;
    ~Unlock() { mu.Unlock(); }
  } unlock{self->failure_mu_};
  const auto& name = self->o_.name;
  // A failure that waited here during a check finds the count reset to 0, becomes number 1 and
  // opens a fresh window.
  int count = ++self->failed_times_;
  if (count == 1) {
    log::Debugln("ProxyGroup: %s first failed", name);
    self->first_failed_ = Clock::now();
    co_return;
  }
  if (Clock::now() - self->first_failed_ > self->o_.timeout) {
    self->failed_times_ = 0;
    co_return;
  }
  log::Debugln("ProxyGroup: %s failed count: %d", name, count);
  if (count >= self->o_.max_failed_times) {
    log::Warnln("because %s failed multiple times, activate health check", name);
    // Still holding the lock: later failures wait for the outcome.
    co_await self->GroupHealthCheck();
  }
}

asio::awaitable<void> GroupBase::GroupHealthCheck() {
  // The exchange lets one caller through; others return at once and do not wait for the running
  // check.
  if (checking_.exchange(true)) co_return;
  auto self = shared_from_this();
  // A destructor, so that a check ending in an exception cannot leave checking_ set, which would
  // block all later checks. It is declared after self and therefore runs while the group still
  // exists.
  struct Done {
    GroupBase& g;
    ~Done() {
      g.AroundHealthCheck();
      g.checking_ = false;
      g.failed_times_ = 0;
    }
  } done{*this};
  AroundHealthCheck();
  std::vector<asio::awaitable<void>> checks;
  for (const auto& p : o_.providers) checks.push_back(p->HealthCheck());
  co_await provider::RunAll(std::move(checks));
}

asio::awaitable<Result<std::map<std::string, std::uint16_t>>> GroupBase::URLTest(std::string url,
                                                                                 IntRanges<std::uint16_t> expected) {
  auto members = Members(false);
  // Sized up front and never resized, because each test writes through a reference to its own
  // slot.
  std::vector<Result<std::uint16_t>> results(members->size());
  std::vector<asio::awaitable<void>> tests;
  for (std::size_t i = 0; i < members->size(); ++i) {
    // The lambda captures nothing on purpose: it is a temporary, and its captures would be gone
    // when the coroutine runs. Parameters taken by value are kept in the coroutine itself.
    tests.push_back([](ProxyPtr p, std::string url, IntRanges<std::uint16_t> expected,
                       Result<std::uint16_t>& out) -> asio::awaitable<void> {
      out = co_await p->URLTest(std::move(url), std::move(expected));
    }((*members)[i], url, expected, results[i]));
  }
  co_await provider::RunAll(std::move(tests));
  std::map<std::string, std::uint16_t> delays;
  // Failed members are left out, and the call fails only if none answered. Of members with the
  // same name, the last delay stays.
  for (std::size_t i = 0; i < members->size(); ++i)
    if (results[i]) delays[(*members)[i]->Name()] = *results[i];
  if (delays.empty()) co_return Error::New("get delay: all proxies timeout");
  co_return delays;
}

json::object GroupBase::BaseJson() {
  json::object o;
  o["type"] = ToString(o_.type);
  json::array all;
  for (const auto& p : *Members(false)) all.emplace_back(p->Name());
  o["all"] = std::move(all);
  o["hidden"] = o_.hidden;
  o["icon"] = o_.icon;
  o["emptyFallback"] = o_.empty_fallback ? o_.empty_fallback->Name() : "";
  return o;
}

}  // namespace vornik::outboundgroup
