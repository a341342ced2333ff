/*
 * Wraps a parsed adapter in a proxy that dials through it, tracks who still uses it and records
 * how its delay tests went. ParseProxy builds the adapter and hands it to NewProxy; connections
 * the proxy opens share a holder with it, so the adapter closes once, after the last of them is
 * gone or on an explicit Close. A delay test runs from URLTest through Measure, which dials and
 * probes, to Record, which updates a general history and one per test URL. The unified-delay flag
 * and the prober are process-wide: a test reads the flag at its start and copies the prober after
 * dialing.
 */
#include "adapter/adapter.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/url/parse.hpp>

#include "adapter/outbound/parse.h"
#include "common/json.h"
#include "component/http/http.h"
#include "common/timefmt.h"
#include "log/log.h"

namespace vornik::adapter {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHistoryLimit = 10;

std::atomic<bool> g_unified_delay{false};

std::mutex g_prober_mu;
Prober g_prober;

// HEAD over the connection the test dialed; never a second connection.
asio::awaitable<ProbeResult> HttpProbe(ConnPtr conn, ProbeRequest request) {
  ProbeResult result;
  auto url = boost::urls::parse_uri(request.url);
  if (!url) {
    result.error = Errorf("parse %q: %s", request.url, url.error().message());
    co_return result;
  }
  // Declared before the client, so the dial lambda's reference stays valid for as long as the
  // client can call it.
  bool dialed = false;
  http::Options options;
  options.dial = [conn, &dialed](std::string, std::uint16_t) -> asio::awaitable<Result<net::StreamPtr>> {
    // Should the client ask for another connection, it gets this error, and the request fails
    // instead of being timed over some other path.
    if (dialed) co_return Error::New("the test connection is gone");
    dialed = true;
    co_return net::StreamPtr(conn);
  };
  options.timeout = std::chrono::seconds(30);
  http::Client client(std::move(options));
  http::Request head{.method = "HEAD", .url = boost::urls::url(*url)};
  auto first = co_await client.Do(head);
  if (!first) {
    result.error = first.error();
    co_return result;
  }
  result.status = first->status;
  if (request.twice) {
    auto start = Clock::now();
    // The same client sends the second HEAD, so its time leaves out the dial. A failure goes to
    // second_error and keeps the first status, so the probe as a whole still succeeds.
    auto second = co_await client.Do(head);
    if (second) {
      result.status = second->status;
      result.second_start = start;
    } else {
      result.second_error = second.error();
    }
  }
  co_return result;
}

// Returns a copy, so a probe runs without the lock and a SetProber during it affects later tests.
// An empty global selects HttpProbe.
Prober CurrentProber() {
  std::lock_guard lock(g_prober_mu);
  return g_prober ? g_prober : Prober(HttpProbe);
}

// A bounded list of measurements, oldest first.
class DelayQueue {
 public:
  void Put(vornik::DelayHistory h) {
    std::unique_lock lock(mu_);
    // The new item goes in before the trim: with ten stored, the eleventh pushes out the oldest.
    items_.push_back(h);
    // Trim by at most one, as concurrent tests may briefly overfill it.
    if (items_.size() > kHistoryLimit) items_.pop_front();
  }
  std::vector<vornik::DelayHistory> Copy() const {
    std::shared_lock lock(mu_);
    return {items_.begin(), items_.end()};
  }
  // An empty history gives a value-initialized record, not an error; LastDelayForTestUrl reads a
  // Delay of 0 as no delay.
  vornik::DelayHistory Last() const {
    std::shared_lock lock(mu_);
    return items_.empty() ? vornik::DelayHistory{} : items_.back();
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<vornik::DelayHistory> items_;
};

// Held by shared_ptr in the map, so a reader that got it from Find may use it after the map's lock
// is released. The atomic and the queue's own lock protect the contents.
struct UrlState {
  std::atomic<bool> alive{true};
  DelayQueue history;
};

// Closes the adapter once, when the last proxy or connection holding it
// lets go or on an explicit Close, so a replaced adapter serves its open
// connections to the end.
class AutoCloseHolder {
 public:
  explicit AutoCloseHolder(ProxyAdapterPtr a) : adapter_(std::move(a)) {}
  ~AutoCloseHolder() { Close(); }
  // The destructor comes through here too. With call_once, an explicit Close followed by
  // destruction, or two concurrent calls, closes the adapter a single time.
  void Close() {
    std::call_once(closed_, [&] {
      log::Debugln("Closing outdated proxy [%s]", adapter_->Name());
      adapter_->Close();
    });
  }
  const ProxyAdapterPtr& Adapter() const { return adapter_; }

 private:
  ProxyAdapterPtr adapter_;
  std::once_flag closed_;
};

// A connection that keeps its adapter open while it lives.
// Groups name themselves in the chain as a connection unwinds through them;
// every other adapter is the last hop and is named here.
bool IsGroup(AdapterType t) {
  switch (t) {
    case AdapterType::Relay:
    case AdapterType::Selector:
    case AdapterType::Fallback:
    case AdapterType::URLTest:
    case AdapterType::LoadBalance: return true;
    default: return false;
  }
}

// Holds a share of the holder next to the connection, so dropping the proxy alone leaves the
// adapter open until this object goes as well.
class HeldConn final : public StreamConn {
 public:
  HeldConn(const ConnPtr& c, std::shared_ptr<AutoCloseHolder> h) : StreamConn(c), holder_(std::move(h)) {}

 private:
  std::shared_ptr<AutoCloseHolder> holder_;
};

class HeldPacketConn final : public PacketConn {
 public:
  HeldPacketConn(PacketConnPtr c, std::shared_ptr<AutoCloseHolder> h) : c_(std::move(c)), holder_(std::move(h)) {
    // Copies the Connection part of the inner connection, so what the adapter already recorded
    // there carries over to the wrapper that callers see.
    static_cast<Connection&>(*this) = static_cast<const Connection&>(*c_);
  }
  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer b) override { return c_->ReadFrom(b); }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer d, SocketAddr to) override {
    return c_->WriteTo(d, to);
  }
  asio::awaitable<Error> ResolveUDP(Metadata& md) override { return c_->ResolveUDP(md); }
  void Close() override { c_->Close(); }
  SocketAddr LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(net::Deadline d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { c_->SetWriteDeadline(d); }

 private:
  PacketConnPtr c_;
  std::shared_ptr<AutoCloseHolder> holder_;
};

class ProxyImpl final : public Proxy {
 public:
  explicit ProxyImpl(ProxyAdapterPtr a)
      : holder_(std::make_shared<AutoCloseHolder>(a)), adapter_(std::move(a)) {}

  const ProxyAdapterPtr& Adapter() const override { return adapter_; }
  bool Alive() const override { return alive_.load(); }
  const std::string& Name() const override { return adapter_->Name(); }
  AdapterType Type() const override { return adapter_->Type(); }
  const std::string& Addr() const override { return adapter_->Addr(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  vornik::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool IsL3Protocol(const Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  ProxyPtr Unwrap(const Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  // Goes through the holder, not straight to the adapter, so the holder's destructor later finds
  // the work done and does not close twice.
  void Close() override { holder_->Close(); }

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    auto c = co_await adapter_->DialContext(md);
    if (!c) co_return c.error();
    auto held = std::make_shared<HeldConn>(std::move(c).value(), holder_);
    // Runs after the dial succeeded and on the wrapper, since that is the object handed to the
    // caller.
    if (!IsGroup(adapter_->Type())) held->AppendToChains(*adapter_);
    co_return ConnPtr(std::move(held));
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& md) override {
    auto c = co_await adapter_->ListenPacketContext(md);
    if (!c) co_return c.error();
    auto held = std::make_shared<HeldPacketConn>(std::move(c).value(), holder_);
    if (!IsGroup(adapter_->Type())) held->AppendToChains(*adapter_);
    co_return PacketConnPtr(std::move(held));
  }

  std::vector<vornik::DelayHistory> DelayHistory() const override { return history_.Copy(); }

  std::map<std::string, ProxyState> ExtraDelayHistories() const override {
    std::map<std::string, ProxyState> out;
    std::shared_lock lock(extra_mu_);
    // The map lock covers the whole walk, and each history is copied under its own lock, so the
    // result is independent of later tests.
    for (const auto& [url, st] : extra_) out[url] = ProxyState{st->alive.load(), st->history.Copy()};
    return out;
  }

  bool AliveForTestUrl(std::string_view url) const override {
    // A URL tested before has its own verdict; an unknown one falls back to the general flag,
    // which is true until a test fails.
    if (auto st = Find(url)) return st->alive.load();
    return alive_.load();
  }

  std::uint16_t LastDelayForTestUrl(std::string_view url) const override {
    auto st = Find(url);
    // Covers a URL without a test as well as one whose last verdict was negative.
    if (!st || !st->alive.load()) return kNoDelay;
    auto last = st->history.Last();
    return last.Delay == 0 ? kNoDelay : last.Delay;
  }

  // Returns the measured delay even when the status is not an expected one; the mismatch shows
  // only in the per-URL state. With 204 expected, an answer of 503 after 120 ms returns 120 and
  // puts 120 in the general history, but marks the URL not alive with delay 0.
  asio::awaitable<Result<std::uint16_t>> URLTest(std::string url, IntRanges<std::uint16_t> expected) override {
    bool unified = UnifiedDelay();
    int status = -1;
    Result<std::uint16_t> result = co_await Measure(url, unified, status);
    // The order matters: status is still -1 after a failed Measure, and the short circuit keeps
    // that from being cast and checked.
    bool satisfied = result.ok() && expected.Check(static_cast<std::uint16_t>(status));
    Record(url, result.ok() ? *result : 0, result.ok(), satisfied);
    co_return result;
  }

  Result<boost::json::object> MarshalJSON() const override {
    auto inner = adapter_->MarshalJSON();
    if (!inner) return inner.error();
    boost::json::object o = std::move(inner).value();
    o["history"] = HistoryJson(history_.Copy());
    boost::json::object extra;
    for (const auto& [url, st] : ExtraDelayHistories()) {
      boost::json::object state;
      state["alive"] = st.Alive;
      state["history"] = HistoryJson(st.History);
      extra[url] = std::move(state);
    }
    o["extra"] = json::SortedObject(std::move(extra));
    auto info = adapter_->ProxyInfo();
    // Set after the adapter's own object was taken over, so these values replace any of the same
    // key in it.
    o["alive"] = alive_.load();
    o["name"] = adapter_->Name();
    o["udp"] = adapter_->SupportUDP();
    o["uot"] = adapter_->SupportUOT();
    o["xudp"] = info.XUDP;
    o["tfo"] = info.TFO;
    o["mptcp"] = info.MPTCP;
    o["smux"] = info.SMUX;
    o["interface"] = info.Interface;
    o["routing-mark"] = info.RoutingMark;
    o["provider-name"] = info.ProviderName;
    o["dialer-proxy"] = info.DialerProxy;
    return json::SortedObject(std::move(o));  // a map: keys in order
  }

 private:
  static boost::json::array HistoryJson(const std::vector<vornik::DelayHistory>& h) {
    boost::json::array a;
    for (const auto& d : h) {
      boost::json::object item;
      item["time"] = RFC3339Nano(d.Time);
      item["delay"] = d.Delay;
      a.push_back(std::move(item));
    }
    return a;
  }

  std::shared_ptr<UrlState> Find(std::string_view url) const {
    std::shared_lock lock(extra_mu_);
    auto it = extra_.find(std::string(url));
    return it == extra_.end() ? nullptr : it->second;
  }

  // Looks under the shared lock first, as the URL is usually known after its first test. Two
  // threads may both miss; the second then finds the slot filled under the exclusive lock and
  // keeps that state.
  std::shared_ptr<UrlState> FindOrCreate(const std::string& url) {
    if (auto st = Find(url)) return st;
    std::unique_lock lock(extra_mu_);
    auto& slot = extra_[url];
    if (!slot) slot = std::make_shared<UrlState>();
    return slot;
  }

  // Takes url and status by reference, so the caller must keep both alive until the coroutine
  // ends; URLTest does by awaiting it directly. status is written only on success.
  asio::awaitable<Result<std::uint16_t>> Measure(const std::string& url, bool unified, int& status) {
    auto dest = TestDestination(url);
    if (!dest) co_return dest.error();
    Metadata md;
    md.Type = InboundType::INNER;
    if (auto err = md.SetRemoteAddress(*dest)) co_return err;
    // Started before the dial, so without unified delay the result covers connecting plus the
    // first request.
    auto start = Clock::now();
    auto conn = co_await adapter_->DialContext(md);
    if (!conn) co_return conn.error();
    ConnPtr c = std::move(conn).value();
    struct Closer {
      ConnPtr& c;
      // Closes the connection on every way out from here, including the early error returns.
      ~Closer() { c->Close(); }
    } closer{c};
    Prober prober = CurrentProber();
    if (!prober) co_return Error::New("no HTTP client for delay tests");
    ProbeRequest request{url, unified};
    ProbeResult probe = co_await prober(c, std::move(request));
    if (probe.error) co_return probe.error;
    if (unified) {
      // A good second response moves the start to its request. If it failed, the start stays
      // before the dial, and the delay covers the dial and both requests.
      if (!probe.second_error) {
        start = probe.second_start;
      } else if (url.rfind("http://", 0) == 0) {
        log::Errorln("%s failed to get the second response from %s: %v", adapter_->Name(), url, probe.second_error);
        log::Warnln(
            "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. "
            "Due to some proxy providers hijacking test addresses and not being compatible with repeated HEAD "
            "requests, using HTTP may result in failed tests.");
      }
    }
    status = probe.status;
    // Whole milliseconds, cut off: 0.4 ms counts as 0 and is then raised to 1, because the
    // histories use 0 for a failed test.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Saturate: a delay past 16 bits must not wrap into a small one.
    if (ms < 1) ms = 1;
    // A delay of 70000 ms gives 65534 here; the plain cast would give 4464.
    if (ms > 0xFFFE) ms = 0xFFFE;
    co_return static_cast<std::uint16_t>(ms);
  }

  // Writes one test twice: the general history and flag follow ok, meaning a response came, while
  // the per-URL ones follow satisfied, meaning its status was accepted too.
  void Record(const std::string& url, std::uint16_t delay, bool ok, bool satisfied) {
    vornik::DelayHistory record{std::chrono::system_clock::now(), ok ? delay : std::uint16_t(0)};
    history_.Put(record);
    alive_ = ok;
    auto st = FindOrCreate(url);
    // The general history already holds its own copy, so this zeroes the delay in the per-URL
    // record alone.
    if (!satisfied) record.Delay = 0;
    st->alive = satisfied;
    st->history.Put(record);
  }

  // Must stay declared before adapter_: the constructor copies its argument into the holder first
  // and then moves it into adapter_.
  std::shared_ptr<AutoCloseHolder> holder_;
  ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  DelayQueue history_;
  mutable std::shared_mutex extra_mu_;
  std::unordered_map<std::string, std::shared_ptr<UrlState>> extra_;
};

// Multiplexing is parsed but not built yet: the adapter reports it and
// refuses to dial rather than silently connecting without it.
class SmuxPending final : public ProxyAdapter {
 public:
  explicit SmuxPending(ProxyAdapterPtr a) : a_(std::move(a)) {}
  const std::string& Name() const override { return a_->Name(); }
  AdapterType Type() const override { return a_->Type(); }
  const std::string& Addr() const override { return a_->Addr(); }
  bool SupportUDP() const override { return a_->SupportUDP(); }
  vornik::ProxyInfo ProxyInfo() const override {
    auto info = a_->ProxyInfo();
    // ProxyImpl::MarshalJSON takes its smux field from here, so the proxy is listed with smux on
    // although its dials fail.
    info.SMUX = true;
    return info;
  }
  asio::awaitable<Result<ConnPtr>> DialContext(Metadata&) override {
    co_return Errorf("smux is not supported yet: %w", ErrNotSupport);
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata&) override {
    co_return Errorf("smux is not supported yet: %w", ErrNotSupport);
  }
  Result<boost::json::object> MarshalJSON() const override { return a_->MarshalJSON(); }
  void Close() override { a_->Close(); }

 private:
  ProxyAdapterPtr a_;
};

}  // namespace

Result<ProxyPtr> ParseProxy(const YAML::Node& mapping, const ProxyOptions& options) {
  outbound::BasicOption preset;
  preset.DialerForAPI = options.DialerForAPI;
  preset.Tunnel = options.Tunnel;
  preset.ProviderName = options.ProviderName;
  auto adapter = outbound::ParseAdapter(mapping, preset);
  if (!adapter) return adapter.error();
  ProxyAdapterPtr a = std::move(adapter).value();
  if (mapping.IsMap()) {
    // A missing key or a value that is not a map leaves the adapter as it is. The options are
    // decoded before Enabled is looked at, so a decoding error fails the proxy even with smux off.
    if (auto smux = mapping["smux"]; smux && smux.IsMap()) {
      auto opts = outbound::DecodeSmuxOption(smux);
      if (!opts) return opts.error();
      if (opts->Enabled) a = std::make_shared<SmuxPending>(std::move(a));
    }
  }
  return NewProxy(std::move(a));
}

void SetUnifiedDelay(bool on) { g_unified_delay = on; }
bool UnifiedDelay() { return g_unified_delay.load(); }

void SetProber(Prober prober) {
  std::lock_guard lock(g_prober_mu);
  g_prober = std::move(prober);
}

ProxyPtr NewProxy(ProxyAdapterPtr adapter) { return std::make_shared<ProxyImpl>(std::move(adapter)); }

// An explicit port wins whatever the scheme; otherwise an https URL for example.com gives
// example.com:443.
Result<std::string> TestDestination(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf("parse %q: %s", url, u.error().message());
  std::string host(u->encoded_host());
  std::string port(u->port());
  if (port.empty()) {
    auto scheme = u->scheme();
    if (scheme == "http") port = "80";
    else if (scheme == "https") port = "443";
    else return Errorf("%s scheme not Support", url);
  }
  // An IPv6 host comes out of the URL in brackets. They are removed because JoinHostPort adds its
  // own around a host with a colon.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return JoinHostPort(host, port);
}

}  // namespace vornik::adapter
