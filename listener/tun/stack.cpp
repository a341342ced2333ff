/*
 * Runs a TUN device's traffic through the proxy: a read loop takes IP packets from the device and
 * splits them by protocol. TCP is rewritten in place and sent back into the device, so that the
 * kernel's own TCP connects the client to a local listener, and Accepted looks up the real
 * endpoints by the translated port. UDP datagrams are grouped into flows whose replies are built
 * as fresh packets, and ICMP echoes are answered locally or forwarded. The NAT, flow and echo-log
 * tables are shared between threads, each under its own mutex, and a periodic sweep expires them.
 * Start must open the listeners before it begins reading.
 */
#include "listener/tun/stack.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "listener/inbound.h"
#include "listener/tun/packet.h"
#include "listener/udp_pool.h"
#include "log/log.h"

namespace vornik::tun {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

// Steady time does not jump when the wall clock is set, so the idle times computed from
// differences of these values stay right.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// Reads the address as two 64-bit halves and mixes in the port. The final shift brings high bits
// down to the low ones, where a hash table that uses few bits would otherwise miss them.
struct AddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept {
    const auto& b = a.ip.Bytes();
    std::uint64_t lo, hi;
    std::memcpy(&lo, b.data(), 8);
    std::memcpy(&hi, b.data() + 8, 8);
    std::uint64_t h = lo * 0x9e3779b97f4a7c15ULL ^ hi * 0xc2b2ae3d27d4eb4fULL ^ a.port;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// Direction matters: a pair and its reverse are different keys, and the tables here store the
// client's side as src.
struct PairKey {
  SocketAddr src, dst;
  friend bool operator==(const PairKey&, const PairKey&) = default;
};
struct PairHash {
  std::size_t operator()(const PairKey& k) const noexcept {
    // The factor 31 makes the order of the two ends count; with a plain XOR, A to B and B to A
    // would collide.
    return AddrHash()(k.src) * 31 ^ AddrHash()(k.dst);
  }
};

// The device as writers see it: closed under the lock, so a late reply never
// writes to a descriptor number that was reused.
class Writer {
 public:
  Writer(int fd, bool vnet) : fd_(fd), vnet_(vnet) {}
  // A packet of our own: with offload on, behind an empty virtio-net header.
  void Write(const std::uint8_t* data, std::size_t n) {
    // Writers share the lock and may write at the same time. Close takes it exclusively, so it
    // waits for writes in progress, and later ones see closed_.
    std::shared_lock lock(mu_);
    if (closed_) return;
    // A full device queue drops the packet, as a congested link would.
    if (!vnet_) {
      (void)!::write(fd_, data, n);
      return;
    }
    VnetHdr hdr{};
    // Header and packet go out in one writev because the device takes one write as one packet; two
    // writes would be read as two broken ones.
    iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<std::uint8_t*>(data), n}};
    (void)!::writev(fd_, iov, 2);
  }
  // A packet exactly as the device reads it (its header included).
  void WriteRaw(const std::uint8_t* data, std::size_t n) {
    std::shared_lock lock(mu_);
    if (closed_) return;
    (void)!::write(fd_, data, n);
  }
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  bool Closed() {
    std::shared_lock lock(mu_);
    return closed_;
  }

 private:
  std::shared_mutex mu_;
  int fd_;
  bool vnet_;
  bool closed_ = false;
};

// Builds an IP/UDP packet from -> to carrying data into out; its length.
std::size_t BuildUDP(std::uint8_t* out, std::size_t cap, const SocketAddr& from, const SocketAddr& to,
                     std::span<const std::uint8_t> data) {
  // The client's address decides the IP version of the packet, whatever version the source has.
  bool v6 = to.ip.Is6();
  std::size_t ip_len = v6 ? 40 : 20, total = ip_len + 8 + data.size();
  // The IPv4 total length has 16 bits, so the payload can be at most 65535 - 20 - 8 = 65507 bytes.
  // A result of 0 means nothing was built.
  if (total > cap || (!v6 && total > 65535)) return 0;
  // The output buffer is reused between packets, so old bytes must go. This also leaves the
  // checksum fields zero while the sums are taken.
  std::memset(out, 0, ip_len + 8);
  if (v6) {
    out[0] = 0x60;
    Store16(out + 4, static_cast<std::uint16_t>(8 + data.size()));
    out[6] = kProtoUDP;
    out[7] = 64;
  } else {
    out[0] = 0x45;
    Store16(out + 2, static_cast<std::uint16_t>(total));
    out[8] = 64;
    out[9] = kProtoUDP;
  }
  IpAddr src = from.ip.Unmap();
  if (v6 && src.Is4()) {
    // A v6 client sees v4 sources as mapped addresses.
    std::array<std::uint8_t, 16> m{};
    m[10] = m[11] = 0xff;
    std::memcpy(m.data() + 12, src.Bytes().data(), 4);
    src = IpAddr::V6(m);
  }
  // A v6 source cannot be written in a packet to a v4 client, so the reply is refused.
  if (!v6 && !src.Is4()) return 0;
  SetAddr(out + (v6 ? 8 : 12), src, v6);
  SetAddr(out + (v6 ? 24 : 16), to.ip, v6);
  if (!v6) FixIPv4HeaderChecksum(out);
  std::uint8_t* udp = out + ip_len;
  Store16(udp, from.port);
  Store16(udp + 2, to.port);
  Store16(udp + 4, static_cast<std::uint16_t>(8 + data.size()));
  std::memcpy(udp + 8, data.data(), data.size());
  // PseudoSum reads the addresses from a view, so the packet just built is parsed back. This needs
  // the version, length and address fields to be in place already.
  IpView v;
  Parse(out, total, v);
  std::uint16_t c = Fold(Sum(udp, 8 + data.size(), PseudoSum(v, kProtoUDP, 8 + data.size())));
  // In UDP a checksum field of zero means that none was computed, so a computed zero is sent as
  // its one's-complement equal, 0xffff.
  if (c == 0) c = 0xffff;
  std::memcpy(udp + 6, &c, 2);
  return total;
}

// The state of one client and destination pair. Queued packets and running DNS answers hold it by
// shared_ptr, so it outlives its removal from the table by Sweep or Close.
class UdpFlow {
 public:
  UdpFlow(std::shared_ptr<Writer> writer, SocketAddr src, SocketAddr dst, std::uint64_t id)
      : writer_(std::move(writer)), src_(src), dst_(dst), id_(id), last_(NowSeconds()) {}
  const SocketAddr& Src() const { return src_; }
  const SocketAddr& Dst() const { return dst_; }
  std::uint64_t Id() const { return id_; }
  // Relaxed order is enough, as the time guards no other data; a slightly stale value only shifts
  // the expiry.
  void Touch() { last_.store(NowSeconds(), std::memory_order_relaxed); }
  std::int64_t Last() const { return last_.load(std::memory_order_relaxed); }
  Metadata base;                 // built once per flow
  // Sweep keeps the flow while this is above zero.
  std::atomic<int> inflight{0};  // hijacked queries being answered
  // Set in FindFlow before the flow enters the table and not changed afterwards, so HandleUDP
  // reads it without a lock.
  bool hijacked = false;

  Error Write(std::span<const std::uint8_t> data, const SocketAddr& from) {
    // One scratch buffer per thread lets replies be built in parallel without a lock or an
    // allocation per packet. The 48 bytes are room for an IPv6 and a UDP header.
    thread_local std::vector<std::uint8_t> out(65535 + 48);
    std::size_t n = BuildUDP(out.data(), out.size(), from, src_, data);
    if (n == 0) return Error::New("udp reply does not fit");
    writer_->Write(out.data(), n);
    // Replies count as activity too, so a flow that only receives does not expire.
    Touch();
    return {};
  }

 private:
  std::shared_ptr<Writer> writer_;
  SocketAddr src_, dst_;
  std::uint64_t id_;
  std::atomic<std::int64_t> last_;
};

// One datagram of a flow, its payload in a pooled buffer; replies go back
// through the flow.
class TunPacket final : public UDPPacket {
 public:
  // Called right after the packet is taken from the pool. Holding the flow here keeps the reply
  // path usable even after the flow has left the table.
  void Fill(inbound::PooledBuffer buf, std::size_t len, std::shared_ptr<UdpFlow> flow) {
    std::lock_guard lock(mu_);
    buf_ = std::move(buf);
    len_ = len;
    flow_ = std::move(flow);
  }
  std::span<const std::uint8_t> Data() const override {
    std::lock_guard lock(mu_);
    return buf_ ? std::span<const std::uint8_t>(buf_.get(), len_) : std::span<const std::uint8_t>();
  }
  void Drop() override {
    // Declared before the lock, so it is destroyed after it: the buffer goes back once the mutex
    // is free again.
    inbound::PooledBuffer released;
    std::lock_guard lock(mu_);
    released = std::move(buf_);
    len_ = 0;
  }
  // Seen from the tunnel, the local side is the client and the inbound address is the destination
  // the client asked for.
  SocketAddr LocalAddr() const override { return flow_->Src(); }
  SocketAddr InAddr() const override { return flow_->Dst(); }
  std::uint64_t FlowId() const override { return flow_->Id(); }
  // The sender given in from becomes the source of the reply and may differ from the flow's
  // destination, so answers from other peers keep their own address.
  Error WriteBackTo(std::span<const std::uint8_t> data, const SocketAddr& from) override {
    return flow_->Write(data, from);
  }

 private:
  mutable std::mutex mu_;
  inbound::PooledBuffer buf_;
  std::size_t len_ = 0;
  std::shared_ptr<UdpFlow> flow_;
};

// One translated TCP connection, found by its NAT port. Segments in both directions refresh last,
// and src and dst are set before the entry enters the table.
struct TcpEntry {
  SocketAddr src, dst;
  std::atomic<std::int64_t> last{0};
  std::atomic<int> users{0};  // accepted connections still open
};

constexpr int kMaxHijackInflight = 64;
// A hijacked UDP answer stays within the query's EDNS0 size (512 without)
// and this, with the truncation bit set when cut: the client retries on TCP.
constexpr std::size_t kMaxHijackAnswer = 4096;
constexpr std::size_t kMaxFlows = 65536;

class SystemStack final : public Stack, public std::enable_shared_from_this<SystemStack> {
 public:
  // The stack reads and writes its own duplicate of the device descriptor,
  // so the device lives until the read loop has really stopped.
  explicit SystemStack(StackConfig c)
      : cfg_(std::move(c)),
        fd_(::fcntl(cfg_.fd, F_DUPFD_CLOEXEC, 0)),
        writer_(std::make_shared<Writer>(fd_, cfg_.vnet)),
        sd_(Runtime::Get().Executor()),
        timer_(Runtime::Get().Executor()) {
    // A failed duplicate leaves fd_ negative, which Start checks. Once assigned, sd_ owns the
    // descriptor and closes it.
    if (fd_ >= 0) sd_.assign(fd_);
  }

  // Opens one listener for each IP version that has an address. It uses weak_from_this, so the
  // object must already be owned by a shared_ptr and this cannot move into the constructor.
  Error Listen() {
    for (int v = 4; v <= 6; v += 2) {
      const auto& inet = v == 4 ? cfg_.inet4 : cfg_.inet6;
      // A version without an address keeps port 0, and HandleTCP drops its packets on that sign.
      if (inet.empty()) continue;
      Family& f = v == 4 ? v4_ : v6_;
      f.addr = inet.front().addr;
      f.peer = NextAddr(f.addr);
      inbound::TcpConfig tc;
      tc.lan_check = false;
      // The stack owns the listener, so a strong pointer in its callback would form a cycle and
      // keep both alive.
      std::weak_ptr<SystemStack> weak = weak_from_this();
      auto l = inbound::TcpListener::Listen(
          JoinHostPort(f.addr.String(), "0"), std::move(tc),
          [weak](net::StreamPtr conn, AuthStorePtr) -> asio::awaitable<void> {
            if (auto self = weak.lock()) co_await self->Accepted(std::move(conn));
          });
      if (!l) return l.error();
      f.listener = *l;
      // The listener was asked for port 0, so the system picked one. HandleTCP needs the real
      // number to address the listener and to recognise its replies.
      f.port = (*l)->LocalAddr().port;
    }
    return {};
  }

  void Begin() {
    // Set before the loop is spawned, so that Close knows there is a loop to wait for. Both
    // coroutines hold the stack alive until they end.
    started_ = true;
    auto self = shared_from_this();
    asio::co_spawn(sd_.get_executor(), [self]() { return self->ReadLoop(); }, asio::detached);
    asio::co_spawn(timer_.get_executor(), [self]() { return self->Sweep(); }, asio::detached);
  }

  void Close() override {
    {
      std::lock_guard lock(sd_mu_);
      // The flag is set under the mutex that WaitReadable takes: a wait either began earlier and
      // is cancelled below, or sees the flag and is aborted. A second call returns here.
      if (closed_.exchange(true)) return;
      boost::system::error_code ec;
      sd_.cancel(ec);
    }
    // From here on late replies are dropped, before the read loop closes the descriptor they would
    // use.
    writer_->Close();
    // A new device of the same name can only come once this one is gone.
    for (int i = 0; i < 1000 && started_ && !loop_done_.load(); ++i) std::this_thread::sleep_for(1ms);
    timer_.cancel();
    for (Family* f : {&v4_, &v6_})
      if (f->listener) f->listener->Close();
    std::lock_guard lock(udp_mu_);
    udp_.clear();
  }

  int Fd() const { return fd_; }

  std::size_t TCPEntries() const override {
    std::shared_lock lock(tcp_mu_);
    return v4_.by_port.size() + v6_.by_port.size();
  }
  std::size_t UDPFlows() const override {
    std::lock_guard lock(udp_mu_);
    return udp_.size();
  }

 private:
  // The NAT state of one IP version. by_port and by_pair mirror each other and change together
  // under tcp_mu_; addr, peer and port are set in Listen, before packets are read.
  struct Family {
    IpAddr addr, peer;
    std::uint16_t port = 0;
    inbound::TcpListenerPtr listener;
    std::unordered_map<std::uint16_t, std::shared_ptr<TcpEntry>> by_port;
    std::unordered_map<PairKey, std::uint16_t, PairHash> by_pair;
    std::uint16_t next = 0;
  };

  // Starts one wait under sd_mu_: Close comes from other threads.
  template <class Token>
  auto WaitReadable(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(sd_mu_);
          if (closed_) {
            // The handler is posted, not called, because calling it here would resume the read
            // loop while sd_mu_ is held.
            asio::post(sd_.get_executor(), asio::append(std::move(handler), asio::error::operation_aborted));
            return;
          }
          sd_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
        },
        token);
  }

  asio::awaitable<void> ReadLoop() {
    // Runs however the loop ends. The descriptor is closed before loop_done_ is set, so Close,
    // which waits on that flag, sees the device really released.
    struct Done {
      SystemStack& s;
      ~Done() {
        std::lock_guard lock(s.sd_mu_);
        boost::system::error_code ec;
        s.sd_.close(ec);
        s.loop_done_.store(true);
      }
    } done{*this};
    const std::size_t head = cfg_.vnet ? sizeof(VnetHdr) : 0;
    // With offload the kernel may hand over a merged segment far larger than the MTU, hence 64 KiB
    // plus the header. Without it an MTU of 9000 gives 9064 bytes.
    std::vector<std::uint8_t> buf(head + (cfg_.vnet ? 65536 : std::max<std::size_t>(cfg_.mtu, 1500)) + 64);
    for (;;) {
      auto [ec] = co_await WaitReadable(asio::as_tuple(asio::use_awaitable));
      if (ec || closed_) co_return;
      // Reads a batch per wakeup. The limit makes a busy device return to the wait above, where
      // closing is noticed and other tasks can run.
      for (int i = 0; i < 256; ++i) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) {
          // An empty queue or an interrupted read just goes back to waiting; other errors end the
          // loop, and are logged unless the stack is closing.
          if (n < 0 && errno != EAGAIN && errno != EINTR) {
            if (!closed_) log::Warnln("%s listener get error: %+v", "Tun", Error::New(std::strerror(errno)));
            co_return;
          }
          break;
        }
        if (static_cast<std::size_t>(n) <= head) continue;
        HandlePacket(buf.data() + head, static_cast<std::size_t>(n) - head,
                     cfg_.vnet ? reinterpret_cast<const VnetHdr*>(buf.data()) : nullptr);
      }
    }
  }

  void HandlePacket(std::uint8_t* data, std::size_t n, const VnetHdr* hdr) {
    IpView v;
    if (!Parse(data, n, v)) return;
    switch (v.proto) {
      case kProtoTCP: return HandleTCP(v, hdr);
      case kProtoUDP: return HandleUDP(v);
      case kProtoICMP:
        if (!v.v6) HandleICMP(v);
        return;
      case kProtoICMPv6:
        if (v.v6) HandleICMP(v);
        return;
      default: return;
    }
  }

  // ---- TCP

  // hdr: the packet's virtio-net header, which sits right before it.
  void HandleTCP(IpView& v, const VnetHdr* hdr) {
    if (v.L4Size() < 20) return;
    Family& f = v.v6 ? v6_ : v4_;
    if (!f.port) return;
    std::uint8_t* tcp = v.L4();
    std::uint16_t sport = Load16(tcp), dport = Load16(tcp + 2);
    std::uint8_t* csum = tcp + 16;
    const std::size_t alen = v.AddrLen();
    // Both addresses and both ports, before and after: 2 * 16 + 4 = 36 bytes for IPv6, 12 for
    // IPv4. The old copy must be taken before the rewriting below.
    std::uint8_t old[36], now[36];
    std::memcpy(old, v.SrcBytes(), alen);
    std::memcpy(old + alen, v.DstBytes(), alen);
    std::memcpy(old + 2 * alen, tcp, 4);

    // The listener's address and port as the source mark the way back; the destination port is
    // then the NAT port.
    if (v.src == f.addr && sport == f.port) {
      // The listener's reply: back to the client as from the destination.
      std::shared_ptr<TcpEntry> e;
      {
        std::shared_lock lock(tcp_mu_);
        auto it = f.by_port.find(dport);
        if (it == f.by_port.end()) return;
        e = it->second;
      }
      e->last.store(NowSeconds(), std::memory_order_relaxed);
      SetAddr(v.SrcBytes(), e->dst.ip, v.v6);
      SetAddr(v.DstBytes(), e->src.ip, v.v6);
      Store16(tcp, e->dst.port);
      Store16(tcp + 2, e->src.port);
    } else {
      PairKey key{{v.src, sport}, {v.dst, dport}};
      std::uint16_t nat = 0;
      {
        std::shared_lock lock(tcp_mu_);
        auto it = f.by_pair.find(key);
        if (it != f.by_pair.end()) {
          nat = it->second;
          if (auto e = f.by_port.find(nat); e != f.by_port.end())
            e->second->last.store(NowSeconds(), std::memory_order_relaxed);
        }
      }
      // Port 0 is not handed out by AllocatePort, so it can stand for "no entry".
      if (nat == 0) {
        // SYN without ACK opens a connection, and nothing else may create an entry.
        bool syn = (tcp[13] & 0x02) != 0 && (tcp[13] & 0x10) == 0;
        if (!syn) return;  // a segment of a connection we never saw
        nat = AllocatePort(f, key);
        if (nat == 0) return;
      }
      SetAddr(v.SrcBytes(), f.peer, v.v6);
      SetAddr(v.DstBytes(), f.addr, v.v6);
      Store16(tcp, nat);
      Store16(tcp + 2, f.port);
    }
    std::memcpy(now, v.SrcBytes(), alen);
    std::memcpy(now + alen, v.DstBytes(), alen);
    std::memcpy(now + 2 * alen, tcp, 4);
    if (hdr && (hdr->flags & kVnetNeedsCsum)) {
      // The field holds only the pseudo-header's sum, not complemented; the
      // ports are summed with the segment when the checksum is finished.
      csum[0] = static_cast<std::uint8_t>(~csum[0]);
      // AdjustChecksum expects a complemented field and leaves one, so the field is inverted
      // before and after it. A plain sum of 0x1234 goes in as 0xedcb, and if one word grew by one
      // it ends as 0x1235.
      csum[1] = static_cast<std::uint8_t>(~csum[1]);
      AdjustChecksum(csum, old, now, 2 * alen);
      csum[0] = static_cast<std::uint8_t>(~csum[0]);
      csum[1] = static_cast<std::uint8_t>(~csum[1]);
    } else {
      AdjustChecksum(csum, old, now, 2 * alen + 4);
    }
    // The IPv4 header checksum covers the addresses but not the ports. IPv6 has no header
    // checksum.
    if (!v.v6) AdjustChecksum(v.data + 10, old, now, 2 * alen);
    if (hdr) {
      // The header is sent back as it was read, so the segmentation and checksum work it describes
      // is still done by the kernel.
      writer_->WriteRaw(reinterpret_cast<const std::uint8_t*>(hdr), sizeof(*hdr) + v.size);
    } else {
      writer_->Write(v.data, v.size);
    }
  }

  // Enters the connection in both tables and returns its port, or 0 when the search finds none
  // free, in which case the SYN is dropped.
  std::uint16_t AllocatePort(Family& f, const PairKey& key) {
    std::unique_lock lock(tcp_mu_);
    // The caller released its shared lock before this one was taken, so the pair is looked up
    // again.
    if (auto it = f.by_pair.find(key); it != f.by_pair.end()) return it->second;
    for (int tries = 0; tries < 64512; ++tries) {
      // Maps the counter onto ports 1024 to 65535: 0 gives 1024 and 64511 gives 65535. Moving on
      // each time also delays the reuse of a port just freed.
      std::uint16_t p = static_cast<std::uint16_t>(1024 + (f.next++ % 64512));
      if (f.by_port.count(p)) continue;
      auto e = std::make_shared<TcpEntry>();
      e->src = key.src;
      e->dst = key.dst;
      e->last.store(NowSeconds());
      f.by_port.emplace(p, std::move(e));
      f.by_pair.emplace(key, p);
      return p;
    }
    return 0;
  }

  asio::awaitable<void> Accepted(net::StreamPtr conn) {
    // The remote port is the NAT port that HandleTCP put in as the source.
    SocketAddr remote = conn->RemoteAddr();
    Family& f = remote.ip.Unmap().Is4() ? v4_ : v6_;
    std::shared_ptr<TcpEntry> e;
    {
      std::shared_lock lock(tcp_mu_);
      auto it = f.by_port.find(remote.port);
      if (it != f.by_port.end() && it->second) e = it->second;
    }
    // Connections that did not come through the translation, such as one made to the listener
    // directly, lack the peer address or an entry and are closed.
    if (!e || remote.ip.Unmap() != f.peer) {
      conn->Close();
      co_return;
    }
    // Holds the entry through quiet periods: Sweep does not remove it while users is above zero.
    e->users.fetch_add(1);
    struct Release {
      TcpEntry& e;
      ~Release() {
        // The time is stored before the count drops, so once Sweep sees zero users it counts the
        // minute from the close, not from the last segment.
        e.last.store(NowSeconds());
        e.users.fetch_sub(1);
      }
    } release{*e};
    if (cfg_.hijack.Match(e->dst.ip, e->dst.port)) {
      log::Debugln("[DNS] hijack tcp:%s", e->dst.String());
      co_await ServeDnsStream(std::move(conn));
      co_return;
    }
    Metadata m;
    m.NetWork = NetWork::TCP;
    m.Type = InboundType::TUN;
    m.RawSrcAddr = e->src;
    m.RawDstAddr = e->dst;
    Additions first{WithDstAddr(e->dst), WithSrcAddr(e->src), WithInAddr(conn->LocalAddr())};
    Apply(first, m);
    Apply(cfg_.additions, m);
    co_await cfg_.tunnel->HandleTCPConn(std::move(conn), std::move(m));
  }

  // DNS over TCP: two-byte length, message; 10 s to read each one.
  asio::awaitable<void> ServeDnsStream(net::StreamPtr conn) {
    auto handler = CurrentDnsHijackHandler();
    std::vector<std::uint8_t> msg;
    for (;;) {
      std::uint8_t len[2];
      conn->SetReadDeadline(net::Clock::now() + 10s);
      auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // The length is big-endian: bytes 0x01 0x2c announce a message of 300 bytes. The deadline
      // set above covers this body as well.
      msg.resize(Load16(len));
      auto [ec2, n2] = co_await asio::async_read(*conn, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
      if (ec2) break;
      auto answer = co_await handler(msg, 0);
      if (!answer) break;
      std::uint8_t out_len[2];
      Store16(out_len, static_cast<std::uint16_t>(answer->size()));
      std::array<asio::const_buffer, 2> bufs{asio::buffer(out_len), asio::buffer(*answer)};
      auto [ec3, n3] = co_await asio::async_write(*conn, bufs, asio::as_tuple(asio::use_awaitable));
      if (ec3) break;
    }
    conn->Close();
  }

  // ---- UDP

  void HandleUDP(IpView& v) {
    if (v.L4Size() < 8) return;
    std::uint8_t* udp = v.L4();
    std::size_t len = Load16(udp + 4);
    // The UDP length, not the end of the IP packet, bounds the payload: a length of 20 means 12
    // bytes of data, and anything after them is ignored.
    if (len < 8 || len > v.L4Size()) return;
    SocketAddr src{v.src, Load16(udp)}, dst{v.dst, Load16(udp + 2)};
    std::span<const std::uint8_t> payload(udp + 8, len - 8);
    std::shared_ptr<UdpFlow> flow = FindFlow(src, dst);
    if (!flow) return;
    flow->Touch();
    if (flow->hijacked) return HijackUDP(flow, payload);
    auto packet = pool_.Acquire();
    auto buf = inbound::AcquireBuffer();
    // The payload must be copied because the read loop reuses its buffer for the next packet.
    std::memcpy(buf.get(), payload.data(), payload.size());
    packet->Fill(std::move(buf), payload.size(), flow);
    Metadata m = flow->base;
    cfg_.tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }

  // Finds or creates the flow. Whether it is hijacked and what its metadata holds is settled once,
  // under the lock, before the flow becomes visible.
  std::shared_ptr<UdpFlow> FindFlow(const SocketAddr& src, const SocketAddr& dst) {
    PairKey key{src, dst};
    std::lock_guard lock(udp_mu_);
    auto it = udp_.find(key);
    if (it != udp_.end()) return it->second;
    // At the limit new pairs are refused and their datagrams dropped, while existing flows go on.
    if (udp_.size() >= kMaxFlows) return nullptr;
    // The id comes from a counter under udp_mu_, so a pair that expired and returns gets a new
    // one.
    auto flow = std::make_shared<UdpFlow>(writer_, src, dst, ++flow_ids_);
    if (cfg_.hijack.Match(dst.ip, dst.port)) {
      flow->hijacked = true;
      log::Debugln("[DNS] hijack udp:%s from %s", dst.String(), src.String());
    } else {
      Metadata& m = flow->base;
      m.NetWork = NetWork::UDP;
      m.Type = InboundType::TUN;
      m.RawSrcAddr = src;
      m.RawDstAddr = dst;
      Additions first{WithDstAddr(dst), WithSrcAddr(src), WithInAddr(dst)};
      Apply(first, m);
      Apply(cfg_.additions, m);
    }
    udp_.emplace(key, flow);
    return flow;
  }

  void HijackUDP(const std::shared_ptr<UdpFlow>& flow, std::span<const std::uint8_t> payload) {
    // A flood of queries from one flow must not pile up tasks without bound.
    if (flow->inflight.fetch_add(1) >= kMaxHijackInflight) {
      flow->inflight.fetch_sub(1);
      return;
    }
    std::vector<std::uint8_t> query(payload.begin(), payload.end());
    // Its own strand: the race with the timer is not safe on an executor run
    // by several threads.
    asio::co_spawn(
        asio::make_strand(Runtime::Get().Executor()),
        [flow, query = std::move(query)]() -> asio::awaitable<void> {
          // Releases the slot on every way out of the coroutine, be it an answer, an error or a
          // timeout.
          struct Done {
            UdpFlow& f;
            ~Done() { f.inflight.fetch_sub(1); }
          } done{*flow};
          asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
          auto handler = CurrentDnsHijackHandler();
          // The first to finish wins and the other is cancelled; index 0 is the handler, so
          // anything else means that the 5 seconds ran out.
          auto r = co_await (handler(query, kMaxHijackAnswer) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
          if (r.index() != 0) co_return;
          auto& answer = std::get<0>(r);
          if (!answer) co_return;
          // Sent from the address the client asked, since a resolver ignores answers from
          // elsewhere.
          flow->Write(*answer, flow->Dst());
        },
        asio::detached);
  }

  // ---- ICMP echo

  void HandleICMP(IpView& v) {
    if (v.L4Size() < 8) return;
    std::uint8_t* icmp = v.L4();
    const std::uint8_t request = v.v6 ? 128 : 8, reply = v.v6 ? 129 : 0;
    if (icmp[0] != request || icmp[1] != 0) return;
    // Echoes to the device's own prefixes or to fake IPs have no real host to ask, so they are
    // answered here.
    bool fake = cfg_.disable_icmp_forwarding || OwnPrefix(v.dst);
    if (!fake) {
      if (auto enhancer = resolver::DefaultEnhancer(); enhancer && enhancer->IsFakeIP(v.dst)) fake = true;
    }
    LogICMP(v, fake);
    if (fake) {
      std::uint8_t tmp[16];
      std::memcpy(tmp, v.SrcBytes(), v.AddrLen());
      // Swapping the addresses leaves the IPv4 header sum and the ICMPv6 pseudo-header sum
      // unchanged, as the order of addition does not matter. The changed type is thus the one
      // thing to correct.
      std::memcpy(v.SrcBytes(), v.DstBytes(), v.AddrLen());
      std::memcpy(v.DstBytes(), tmp, v.AddrLen());
      std::uint8_t old[2] = {icmp[0], icmp[1]};
      icmp[0] = reply;
      std::uint8_t now[2] = {icmp[0], icmp[1]};
      // For IPv4 the first word goes from 0x0800 to 0, so a checksum of 0x1000 becomes 0x1800.
      AdjustChecksum(icmp + 2, old, now, 2);
      writer_->Write(v.data, v.size);
      return;
    }
    std::vector<std::uint8_t> echo(icmp, icmp + v.L4Size());
    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::Get().Executor(),
        [self, src = v.src, dst = v.dst, echo = std::move(echo)]() mutable { return self->ForwardEcho(src, dst, std::move(echo)); },
        asio::detached);
  }

  bool OwnPrefix(const IpAddr& ip) const {
    for (const auto* list : {&cfg_.inet4, &cfg_.inet6})
      for (const auto& p : *list)
        if (IpPrefix{p.addr.Prefix(p.bits), p.bits}.Contains(ip)) return true;
    return false;
  }

  // Logs the start of a ping series, not each echo, as every echo renews the time. With a timeout
  // of 30, pings a second apart give one line, and another follows after 30 seconds of silence.
  void LogICMP(const IpView& v, bool fake) {
    PairKey key{{v.src, 0}, {v.dst, 0}};
    std::int64_t now = NowSeconds();
    {
      std::lock_guard lock(icmp_mu_);
      auto [it, fresh] = icmp_seen_.try_emplace(key, now);
      if (!fresh && now - it->second < cfg_.icmp_timeout.count()) {
        it->second = now;
        return;
      }
      it->second = now;
    }
    const char* network = v.v6 ? "icmpv6" : "icmp";
    if (fake) {
      log::Infoln("[ICMP] %s %s --> %s using fake ping echo", network, v.src.String(), v.dst.String());
    } else {
      log::Infoln("[ICMP] %s %s --> %s using DIRECT", network, v.src.String(), v.dst.String());
    }
  }

  // A real echo to the destination from a socket that bypasses the device;
  // the answer goes back to the client as it came.
  asio::awaitable<void> ForwardEcho(IpAddr src, IpAddr dst, std::vector<std::uint8_t> echo) {
    auto ex = co_await asio::this_coro::executor;
    bool v6 = dst.Is6();
    asio::ip::icmp::socket s(ex);
    boost::system::error_code ec;
    s.open(v6 ? asio::ip::icmp::v6() : asio::ip::icmp::v4(), ec);
    if (!ec && cfg_.routing_mark != 0) {
      int mark = cfg_.routing_mark;
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    asio::ip::address to = v6 ? asio::ip::address(asio::ip::make_address_v6(dst.Bytes()))
                              : asio::ip::address(asio::ip::address_v4(dst.V4HostOrder()));
    if (!ec) s.send_to(asio::buffer(echo), asio::ip::icmp::endpoint(to, 0), 0, ec);
    if (ec) {
      log::Warnln("[ICMP] failed to connect to %s", dst.String());
      co_return;
    }
    log::Debugln("[ICMP] success connect to %s", dst.String());
    std::vector<std::uint8_t> in(65536);
    asio::steady_timer timer(ex, cfg_.icmp_timeout);
    // Closing the socket makes the pending receive fail, which ends the loop below. A cancelled
    // timer passes an error and leaves the socket alone.
    timer.async_wait([&s](auto e) {
      if (!e) s.close();
    });
    for (;;) {
      asio::ip::icmp::endpoint from;
      auto [rec, n] = co_await s.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      std::size_t off = 0;
      if (!v6) {
        if (n < 20) continue;
        // The low four bits count 32-bit words, so a first byte of 0x45 gives 20 bytes. IPv6 raw
        // sockets deliver the message without its IP header, so the offset stays 0 there.
        off = (in[0] & 0x0f) * 4u;  // raw IPv4 sockets see the IP header
      }
      if (n < off + 8) continue;
      const std::uint8_t* r = in.data() + off;
      std::uint8_t want = v6 ? 129 : 0;
      // A raw socket also receives ICMP meant for others. An answer counts if it is an echo reply
      // from the destination with the same identifier and sequence number, bytes 4 to 7.
      if (r[0] != want || std::memcmp(r + 4, echo.data() + 4, 4) != 0 || from.address() != to) continue;
      std::size_t body = n - off;
      std::vector<std::uint8_t> out((v6 ? 40 : 20) + body);
      std::uint8_t* ip = out.data();
      std::size_t ip_len = v6 ? 40 : 20;
      if (v6) {
        ip[0] = 0x60;
        Store16(ip + 4, static_cast<std::uint16_t>(body));
        ip[6] = kProtoICMPv6;
        ip[7] = 64;
      } else {
        ip[0] = 0x45;
        Store16(ip + 2, static_cast<std::uint16_t>(out.size()));
        ip[8] = 64;
        ip[9] = kProtoICMP;
      }
      SetAddr(ip + (v6 ? 8 : 12), dst, v6);
      SetAddr(ip + (v6 ? 24 : 16), src, v6);
      if (!v6) FixIPv4HeaderChecksum(ip);
      std::memcpy(ip + ip_len, r, body);
      IpView ov;
      Parse(out.data(), out.size(), ov);
      std::uint8_t* icmp = ov.L4();
      // The checksum is computed anew because the ICMPv6 one covers the addresses, and the
      // destination here is the client, not this host. ICMP for IPv4 has no pseudo-header, so its
      // sum starts at 0.
      icmp[2] = icmp[3] = 0;
      std::uint64_t acc = v6 ? PseudoSum(ov, kProtoICMPv6, body) : 0;
      std::uint16_t c = Fold(Sum(icmp, body, acc));
      std::memcpy(icmp + 2, &c, 2);
      writer_->Write(out.data(), out.size());
      break;
    }
    timer.cancel();
  }

  // ---- expiry

  asio::awaitable<void> Sweep() {
    for (;;) {
      timer_.expires_after(10s);
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Close cancels the timer, which ends the coroutine and releases its hold on the stack.
      if (ec || closed_) co_return;
      std::int64_t now = NowSeconds();
      {
        std::unique_lock lock(tcp_mu_);
        for (Family* f : {&v4_, &v6_}) {
          for (auto it = f->by_port.begin(); it != f->by_port.end();) {
            const auto& e = *it->second;
            // Closed connections linger a minute for their last segments.
            if (e.users.load() == 0 && now - e.last.load() > 60) {
              // The pair goes first: e refers to the entry that erasing by_port may destroy.
              f->by_pair.erase(PairKey{e.src, e.dst});
              it = f->by_port.erase(it);
            } else {
              ++it;
            }
          }
        }
      }
      {
        std::lock_guard lock(udp_mu_);
        for (auto it = udp_.begin(); it != udp_.end();) {
          // A flow with queries still being answered stays, even past its timeout.
          if (now - it->second->Last() > cfg_.udp_timeout.count() && it->second->inflight.load() == 0) {
            it = udp_.erase(it);
          } else {
            ++it;
          }
        }
      }
      {
        std::lock_guard lock(icmp_mu_);
        for (auto it = icmp_seen_.begin(); it != icmp_seen_.end();) {
          if (now - it->second > cfg_.icmp_timeout.count()) {
            it = icmp_seen_.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
  }

  StackConfig cfg_;
  // Members are initialised in declared order: the duplicate is made from cfg_, and writer_ is
  // then built from fd_, so these three must keep their order.
  int fd_;
  std::shared_ptr<Writer> writer_;
  std::mutex sd_mu_;
  asio::posix::stream_descriptor sd_;
  asio::steady_timer timer_;
  std::atomic<bool> closed_{false};
  bool started_ = false;
  std::atomic<bool> loop_done_{false};

  mutable std::shared_mutex tcp_mu_;
  Family v4_, v6_;

  mutable std::mutex udp_mu_;
  std::unordered_map<PairKey, std::shared_ptr<UdpFlow>, PairHash> udp_;
  std::uint64_t flow_ids_ = 0;
  inbound::PacketPool<TunPacket> pool_;

  std::mutex icmp_mu_;
  std::unordered_map<PairKey, std::int64_t, PairHash> icmp_seen_;
};

}  // namespace

// The listeners come up before reading starts, so the first packet already finds their ports set.
// If one fails, Close shuts those already open and does not wait, as no loop was started.
Result<std::shared_ptr<Stack>> Stack::Start(StackConfig config) {
  auto s = std::make_shared<SystemStack>(std::move(config));
  if (s->Fd() < 0) return Error::New("duplicate tun descriptor");
  if (auto err = s->Listen()) {
    s->Close();
    return err;
  }
  s->Begin();
  return std::shared_ptr<Stack>(s);
}

}  // namespace vornik::tun
