/*
 * Carries UDP between clients and outbounds, one flow per client address and flow id. A datagram
 * passes from Handle through Offer into a worker's queue, and HandleOne then finds or creates the
 * flow's PacketSender in the shared nat table and hands it over. For a new flow, the Flow
 * coroutine picks a proxy, dials it, gives the connection to the sender through Process, and then
 * relays answers in Replies. Datagrams that arrive before Process wait in the sender, and
 * DrainLoop writes them out afterwards. When Flow ends for whatever reason, it closes the sender
 * and removes the table entry, so the client's next datagram starts afresh.
 */
#include "tunnel/udp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "tunnel/internal.h"

namespace vornik::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A worker's queue is shared by all the flows hashed to it, while the sender queue below belongs
// to one flow and has to hold what arrives during the dial.
constexpr std::size_t kWorkerQueue = 64;
constexpr std::size_t kSenderQueue = 128;
// Idle limit of a flow: both a received reply and a successful send move the read deadline this
// far ahead, so traffic in either direction keeps the flow alive.
constexpr auto kUDPTimeout = 60s;
constexpr std::size_t kMaxDatagram = 65535;

// A client address, and the inbound's flow when it has several per address.
struct FlowKey {
  SocketAddr addr;
  std::uint64_t flow = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct PacketAdapter {
  UDPPacketPtr packet;
  Metadata metadata;
  FlowKey key;

  // Harmless on an adapter whose packet has been moved away or already dropped, because the
  // pointer is null by then. Send and Offer depend on this to tell a queued datagram from a
  // refused one.
  void Drop() {
    if (packet) packet->Drop();
    packet.reset();
  }
};

// Seeded once per process so clients cannot aim their flows at one worker.
struct KeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept { return (*this)(k.addr, k.flow); }
  std::size_t operator()(const SocketAddr& a, std::uint64_t flow = 0) const noexcept {
    // Two draws of 32 bits fill the 64-bit seed. It has to stay constant for the life of the
    // process, since nat and the address maps store entries by this hash.
    static const std::uint64_t seed = std::random_device{}() | (std::uint64_t(std::random_device{}()) << 32);
    std::uint64_t h = seed ^ 0x9e3779b97f4a7c15ULL;
    auto mix = [&h](std::uint64_t v) {
      h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h *= 0xff51afd7ed558ccdULL;
      h ^= h >> 33;
    };
    const auto& b = a.ip.Bytes();
    std::uint64_t lo, hi;
    std::memcpy(&lo, b.data(), 8);
    std::memcpy(&hi, b.data() + 8, 8);
    mix(lo);
    mix(hi);
    // The family flag sits just above the 16 port bits, so the two cannot collide: port 53 gives
    // 53 for IPv4 and 65536 + 53 = 65589 for IPv6.
    mix(a.port | (std::uint64_t(a.ip.Is6()) << 16));
    if (flow) mix(flow);
    return static_cast<std::size_t>(h);
  }
};

// A bounded ring. Its storage grows to the deepest backlog seen (at most
// N), so an idle flow holds no more than it ever queued, and nothing is
// allocated once that depth has been reached.
template <class T, std::size_t N>
class Ring {
 public:
  // Returns false only when N items are waiting, and then leaves v untouched, so the caller still
  // owns it and can drop it. The newest item is the one refused; the older ones keep their places.
  bool Push(T&& v) {
    if (count_ == items_.size()) {
      if (items_.size() == N) return false;
      // Appending is only correct when the oldest item is at index 0. With storage [d, b, c] and
      // head_ 1, the rotation gives [b, c, d], and the new item then lands behind d.
      std::rotate(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end());
      head_ = 0;
      items_.push_back(std::move(v));
      ++count_;
      return true;
    }
    // Storage is not empty here, since an empty vector has count_ equal to its size and takes the
    // branch above, so the modulo is well defined.
    items_[(head_ + count_) % items_.size()] = std::move(v);
    ++count_;
    return true;
  }
  bool Pop(T& out) {
    if (count_ == 0) return false;
    out = std::move(items_[head_]);
    head_ = (head_ + 1) % items_.size();
    --count_;
    return true;
  }
  bool Empty() const { return count_ == 0; }

 private:
  std::vector<T> items_;
  // head_ indexes the oldest item and count_ never exceeds items_.size(). The ring does no
  // locking; its users guard it with their own mutex.
  std::size_t head_ = 0, count_ = 0;
};

// Replies go to the reply path of the flow's latest packet.
class WriteBackProxy {
 public:
  void Update(std::shared_ptr<WriteBack> wb) { current_.store(std::move(wb), std::memory_order_release); }
  Error WriteBackTo(std::span<const std::uint8_t> data, const SocketAddr& from) {
    // The loaded pointer holds a reference for the whole call, so a concurrent Update can replace
    // the path without destroying the one in use.
    auto wb = current_.load(std::memory_order_acquire);
    if (!wb) return Error::New("no reply path");
    return wb->WriteBackTo(data, from);
  }

 private:
  std::atomic<std::shared_ptr<WriteBack>> current_;
};

}  // namespace

// One flow: queues its client's datagrams until the outbound is ready, then
// sends them in order; remembers which address each destination was dialled
// as, so replies can be shown as coming from what the client asked for.
class PacketSender : public std::enable_shared_from_this<PacketSender> {
 public:
  explicit PacketSender(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Set before the first Send; sees every client datagram of the flow.
  void SetSniffer(std::shared_ptr<UDPFlowSniffer> sniffer) { sniffer_ = std::move(sniffer); }
  const std::shared_ptr<UDPFlowSniffer>& Sniffer() const { return sniffer_; }
  const asio::any_io_executor& Executor() const { return ex_; }

  // Queues one datagram, and starts a drain only if a connection exists and no drain is running.
  // Before Process has run, pc_ is null and the datagram just waits; with 128 waiting or after
  // Close it is dropped.
  void Send(PacketAdapter&& p) {
    if (sniffer_ && p.packet) sniffer_->Feed(p.packet->Data());
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_) queue_.Push(std::move(p));  // moves only when there is room
      start = pc_ && !closed_ && !draining_ && !queue_.Empty();
      // Claimed under the lock, so two callers cannot both start a loop and reorder the flow's
      // datagrams.
      if (start) draining_ = true;
    }
    if (p.packet) p.Drop();  // not queued
    if (start) Drain();
  }

  // From now on queued datagrams go out through pc.
  void Process(PacketConnPtr pc, std::shared_ptr<statistic::UDPTracker> tracker,
               std::shared_ptr<WriteBackProxy> wb) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      // After Close the connection is not taken over, and the queue has already been emptied.
      if (closed_) return;
      pc_ = std::move(pc);
      tracker_ = std::move(tracker);
      wb_ = std::move(wb);
      // Sends whatever gathered during the dial; without this, those datagrams would sit until the
      // client sent another one.
      start = !draining_ && !queue_.Empty();
      if (start) draining_ = true;
    }
    if (start) Drain();
  }

  // Ends the flow for senders: later Sends drop their datagram, and a running DrainLoop stops at
  // its next turn, after finishing the datagram it holds. The connection itself is left to Flow.
  void Close() {
    Ring<PacketAdapter, kSenderQueue> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Swapping the queue out lets the packets be dropped after mu_ is released.
      std::swap(dropped, queue_);
    }
    PacketAdapter p;
    while (dropped.Pop(p)) p.Drop();
  }

  // Records how a requested destination was dialled, keyed by host if there is one, otherwise by
  // address. If a client asks for address A and B is dialled, by_ip_ maps A to B and reverse_ maps
  // B to A. The first entry for a key wins, so a destination keeps its address for the life of the
  // flow. A destination still unresolved is not recorded.
  void AddMapping(const Metadata& origin, const Metadata& dialled) {
    if (!dialled.DstIP.Valid()) return;
    std::unique_lock lock(map_mu_);
    if (!origin.Host.empty()) {
      by_host_.try_emplace(origin.Host, dialled.DstIP);
    } else if (origin.DstIP.Valid()) {
      by_ip_.try_emplace(origin.DstIP, dialled.DstIP);
    }
    // A request by host name alone has no address to restore, so its replies show the address they
    // came from.
    if (origin.DstIP.Valid()) reverse_.try_emplace(dialled.DstIP, origin.DstIP);
  }

  IpAddr RestoreReadFrom(const IpAddr& addr) const {
    std::shared_lock lock(map_mu_);
    auto it = reverse_.find(addr);
    return it == reverse_.end() ? addr : it->second;
  }

 private:
  struct IpHash {
    std::size_t operator()(const IpAddr& ip) const noexcept { return KeyHash()(SocketAddr{ip, 0}); }
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };

  // Looks up by the same key AddMapping chose, so it must be given the client's original metadata,
  // not a pre-handled copy.
  std::optional<IpAddr> Dialled(const Metadata& m) const {
    std::shared_lock lock(map_mu_);
    if (!m.Host.empty()) {
      auto it = by_host_.find(std::string_view(m.Host));
      if (it != by_host_.end()) return it->second;
    } else if (m.DstIP.Valid()) {
      auto it = by_ip_.find(m.DstIP);
      if (it != by_ip_.end()) return it->second;
    }
    return std::nullopt;
  }

  void Drain() {
    // The captured pointer keeps the sender alive until the loop ends, even if Flow has finished
    // and the table entry is gone. Running on ex_ keeps the writes on the same strand as the reads
    // in Replies.
    asio::co_spawn(ex_, [self = shared_from_this()]() { return self->DrainLoop(); }, asio::detached);
  }

  asio::awaitable<void> DrainLoop() {
    PacketAdapter p;
    for (;;) {
      PacketConnPtr pc;
      {
        std::lock_guard lock(mu_);
        // The empty check and the clearing of draining_ share one lock with Send. A datagram
        // queued just afterwards therefore finds draining_ false and starts a new loop instead of
        // being stranded.
        if (closed_ || !queue_.Pop(p)) {
          draining_ = false;
          co_return;
        }
        // Taken as an owning copy, because the lock has to be released before the co_await below.
        pc = pc_;
      }
      if (p.packet) wb_->Update(p.packet);
      co_await ProcessOne(*pc, p);
      p.Drop();
    }
  }

  // Sends one datagram. A failure here costs that datagram alone: the loop drops it and goes on
  // with the next.
  asio::awaitable<void> ProcessOne(PacketConn& pc, PacketAdapter& p) {
    SocketAddr target;
    // A known destination skips pre-handling and name resolution. Mappings carry no port, so
    // datagrams to ports 80 and 443 of one host share an entry and each uses its own port.
    if (auto ip = Dialled(p.metadata)) {
      target = SocketAddr{*ip, p.metadata.DstPort};
    } else {
      // Pre-handling may rewrite the metadata, while AddMapping below needs the destination as the
      // client gave it.
      Metadata copy = p.metadata;
      if (auto err = Tunnel::PreHandleMetadata(copy)) co_return;
      Metadata scratch;
      Metadata pure = copy.Pure(scratch);
      if (!pure.Host.empty()) {
        if (auto err = co_await pc.ResolveUDP(pure)) {
          log::Warnln("[UDP] Resolve Ip error: %s", err);
          co_return;
        }
      }
      if (!pure.DstIP.Valid()) {
        log::Warnln("[UDP] Destination ip not valid: %#v", pure.Json());
        co_return;
      }
      AddMapping(p.metadata, pure);
      target = SocketAddr{pure.DstIP.Unmap(), pure.DstPort};
    }
    if (!target.Valid()) {
      log::Warnln("[UDP] %s", Error::New("udp addr invalid"));
      co_return;
    }
    auto data = p.packet->Data();
    // The buffer only borrows the packet's bytes, so the packet must live until the write
    // completes; DrainLoop drops it after this coroutine returns.
    auto [ec, n] = co_await pc.WriteTo(asio::buffer(data.data(), data.size()), target);
    if (!ec) {
      tracker_->CountWritten(static_cast<std::int64_t>(n));
      pc.SetReadDeadline(net::Clock::now() + kUDPTimeout);
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<UDPFlowSniffer> sniffer_;
  // Guards the queue, both flags and the three pointers set by Process. The address maps have
  // their own lock, so lookups for replies do not contend with queueing.
  std::mutex mu_;
  Ring<PacketAdapter, kSenderQueue> queue_;
  bool closed_ = false;
  bool draining_ = false;
  PacketConnPtr pc_;
  std::shared_ptr<statistic::UDPTracker> tracker_;
  std::shared_ptr<WriteBackProxy> wb_;

  mutable std::shared_mutex map_mu_;
  std::unordered_map<std::string, IpAddr, StringHash, std::equal_to<>> by_host_;
  std::unordered_map<IpAddr, IpAddr, IpHash> by_ip_;
  std::unordered_map<IpAddr, IpAddr, IpHash> reverse_;
};

struct Udp::Impl {
  struct Worker {
    std::mutex mu;
    Ring<PacketAdapter, kWorkerQueue> queue;
    // True from the moment a DrainWorker is posted until it finds the queue empty, so at most one
    // runs per worker.
    bool draining = false;
  };

  explicit Impl(Tunnel::Impl& t) : tunnel(t) {}

  Tunnel::Impl& tunnel;
  std::once_flag workers_once;
  // Filled once and not resized afterwards. Each Worker is a separate allocation because a mutex
  // cannot be moved and posted handlers keep a reference to it.
  std::vector<std::unique_ptr<Worker>> workers;

  mutable std::mutex nat_mu;
  std::unordered_map<FlowKey, std::shared_ptr<PacketSender>, KeyHash> nat;

  void StartWorkers() {
    // hardware_concurrency may return 0 when it cannot tell, and the floor of four covers that
    // too.
    unsigned n = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
  }

  void Offer(PacketAdapter&& p) {
    // Equal keys pick the same worker, which is what keeps a client's flow in order and lets only
    // one thread at a time handle that flow in HandleOne.
    Worker& w = *workers[KeyHash()(p.key) % workers.size()];
    bool start = false;
    {
      std::lock_guard lock(w.mu);
      if (!w.queue.Push(std::move(p))) {
        // full: the datagram is dropped below
      } else if (!w.draining) {
        w.draining = start = true;
      }
    }
    // A successful Push has moved the packet out, so this drops only a refused datagram.
    if (p.packet) p.Drop();
    if (start) asio::post(Runtime::Get().Executor(), [this, &w] { DrainWorker(w); });
  }

  // One datagram after another, so a client's flow keeps its order.
  void DrainWorker(Worker& w) {
    PacketAdapter p;
    for (;;) {
      {
        std::lock_guard lock(w.mu);
        if (!w.queue.Pop(p)) {
          w.draining = false;
          return;
        }
      }
      HandleOne(std::move(p));
    }
  }

  void HandleOne(PacketAdapter&& p) {
    Tunnel::Impl& t = tunnel;
    if (!t.Admit(p.metadata)) return p.Drop();
    if (!p.metadata.Valid()) {
      log::Warnln("[Metadata] not valid: %#v", p.metadata.Json());
      return p.Drop();
    }
    FixMetadata(p.metadata);
    // Only address mapping can make pre-handling fail; spare the copy otherwise.
    if (auto enhancer = resolver::DefaultEnhancer(); enhancer && enhancer->MappingEnabled()) {
      // Only a trial run: a datagram that fails is rejected before it can create a flow, and
      // p.metadata keeps the requested destination that the sender's mappings are keyed by.
      Metadata copy = p.metadata;
      if (auto err = Tunnel::PreHandleMetadata(copy)) {
        log::Debugln("[Metadata PreHandle] error: %s", err);
        return p.Drop();
      }
    }
    std::shared_ptr<PacketSender> sender;
    bool created = false;
    {
      std::lock_guard lock(nat_mu);
      // Inserts an empty slot for a new key and fills it before the lock is released, so other
      // threads never see a null sender.
      auto& slot = nat[p.key];
      if (!slot) {
        // The flow's replies and its sends share one carrier stream (a TLS
        // session is not safe to touch from two threads): one strand for both.
        slot = std::make_shared<PacketSender>(asio::make_strand(Runtime::Get().Io()));
        created = true;
      }
      sender = slot;
    }
    if (created) {
      auto routing = t.Load();
      // Flag and dispatcher come from one loaded snapshot, so they belong to the same
      // configuration. The sniffer has to be in place before Flow is spawned and before Send, as
      // both read it without a lock.
      if (routing->sniffing && routing->sniffer && routing->sniffer->Enable())
        sender->SetSniffer(routing->sniffer->UDPSniff(p.metadata));
    }
    if (created) {
      // Copied because Send below moves p away, and Flow needs the first datagram's destination
      // for routing and mapping.
      auto first = p.metadata;
      auto wb = std::make_shared<WriteBackProxy>();
      wb->Update(p.packet);
      asio::co_spawn(sender->Executor(), Flow(sender, p.key, std::move(first), std::move(wb)), asio::detached);
    }
    sender->Send(std::move(p));
  }

  // Erases the entry only if it still holds this very sender, so a different flow under the same
  // key is left alone.
  void Remove(const FlowKey& key, const std::shared_ptr<PacketSender>& sender) {
    std::lock_guard lock(nat_mu);
    auto it = nat.find(key);
    if (it != nat.end() && it->second == sender) nat.erase(it);
  }

  asio::awaitable<void> Flow(std::shared_ptr<PacketSender> sender, FlowKey key, Metadata first,
                             std::shared_ptr<WriteBackProxy> wb);
  asio::awaitable<void> Replies(PacketConn& pc, statistic::UDPTracker& tracker, PacketSender& sender,
                                WriteBackProxy& wb, const Metadata& dialled);
};

asio::awaitable<void> Udp::Impl::Flow(std::shared_ptr<PacketSender> sender, FlowKey key, Metadata first,
                                      std::shared_ptr<WriteBackProxy> wb) {
  // Runs on every exit, including a failed dial. Closing comes before removal, so a datagram that
  // still finds the old entry is dropped rather than queued where nothing would drain it.
  struct Cleanup {
    Impl& self;
    std::shared_ptr<PacketSender>& sender;
    FlowKey& key;
    ~Cleanup() {
      sender->Close();
      self.Remove(key, sender);
    }
  } cleanup{*this, sender, key};

  Metadata md = first;
  Error pre = Tunnel::PreHandleMetadata(md);
  if (const auto& sniffer = sender->Sniffer()) {
    std::string host = md.Host;
    co_await sniffer->Apply(md);
    // A host name found by the sniffer replaces the missing one, so the earlier pre-handling
    // failure no longer matters.
    if (md.Host != host) pre = {};
  }
  if (pre) {
    log::Warnln("[UDP] Parse metadata failed: %s", pre);
    co_return;
  }
  auto decision = co_await tunnel.owner.ResolveMetadata(md);
  if (!decision) {
    log::Warnln("[UDP] Parse metadata failed: %s", decision.error());
    co_return;
  }
  Metadata scratch;
  // The outbound may resolve the destination into the dial metadata itself.
  Metadata dial_md = md.Pure(scratch);
  const ProxyPtr& proxy = decision->proxy;
  // Captures by reference, which works because Retry is awaited right here and the frame outlives
  // each attempt.
  auto attempt = [&]() -> asio::awaitable<Result<PacketConnPtr>> {
    co_return co_await proxy->ListenPacketContext(dial_md);
  };
  auto pc = co_await tunnel.Retry<PacketConnPtr>(attempt, net::Clock::now() + kDialBudget, md, *proxy,
                                                 decision->rule);
  if (!pc) co_return;
  PacketConnPtr conn = std::move(pc).value();
  tunnel.LogConnection(md, decision->rule, conn->Chains());
  statistic::ConnInfo info{conn->Chains(), conn->ProviderChains(), conn->RemoteDestination()};
  auto tracker = statistic::NewUDPTracker([conn] { conn->Close(); }, info, *tunnel.manager, md,
                                          decision->rule.get(), 0, 0, true);
  // Comes before Process so the first queued datagram already finds its mapping and goes to the
  // address that was dialled. It pairs the untouched request with the dial metadata; if the
  // outbound left the address unresolved, nothing is stored and ProcessOne resolves it.
  sender->AddMapping(first, dial_md);
  sender->Process(conn, tracker, wb);
  co_await Replies(*conn, *tracker, *sender, *wb, dial_md);
  tracker->Close();
}

// Relays answers until reading fails, the idle deadline passes or the client's reply path reports
// an error. Returning from here is what ends an established flow.
asio::awaitable<void> Udp::Impl::Replies(PacketConn& pc, statistic::UDPTracker& tracker, PacketSender& sender,
                                         WriteBackProxy& wb, const Metadata& dialled) {
  // Left uninitialised: a flow of small datagrams touches one page of it.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kMaxDatagram]);
  const SocketAddr fallback{dialled.DstIP.Unmap(), dialled.DstPort};
  for (;;) {
    pc.SetReadDeadline(net::Clock::now() + kUDPTimeout);
    auto [ec, n, from] = co_await pc.ReadFrom(asio::buffer(buffer.get(), kMaxDatagram));
    if (ec) co_return;
    tracker.CountRead(static_cast<std::int64_t>(n));
    if (!from.Valid()) {
      log::Warnln(
          "server return a nil *net.UDPAddr, force replace to (%s), this may be caused by a wrongly implemented "
          "server",
          fallback.String());
      from = fallback;
    }
    // Clients often accept answers only from the address they sent to, so a dialled address is
    // turned back into the requested one. The port stays as the server sent it.
    SocketAddr shown{sender.RestoreReadFrom(from.ip.Unmap()), from.port};
    if (auto err = wb.WriteBackTo({buffer.get(), n}, shown)) co_return;
  }
}

Udp::Udp(Tunnel::Impl& tunnel) : impl_(std::make_unique<Impl>(tunnel)) {}
Udp::~Udp() = default;

// Entry point for every inbound datagram; packet must not be null, since its address and flow id
// are read at once to form the key. The workers are created on the first call.
void Udp::Handle(UDPPacketPtr packet, Metadata metadata) {
  std::call_once(impl_->workers_once, [this] { impl_->StartWorkers(); });
  PacketAdapter p{std::move(packet), std::move(metadata), {}};
  p.key = {p.packet->LocalAddr(), p.packet->FlowId()};
  impl_->Offer(std::move(p));
}

// Counts table entries, so flows still routing or dialling are included.
std::size_t Udp::Flows() const {
  std::lock_guard lock(impl_->nat_mu);
  return impl_->nat.size();
}

void Tunnel::HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) {
  impl_->udp.Handle(std::move(packet), std::move(metadata));
}

}  // namespace vornik::tunnel
