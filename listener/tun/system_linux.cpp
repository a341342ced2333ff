/*
 * Opens or adopts a TUN device, gives it addresses and steers traffic into it with routes and
 * policy rules, mostly through short netlink exchanges over libmnl. The device has to be opened
 * first, because addresses and routes are attached by its interface index. Rules sit at four
 * consecutive priorities per address family, and cleanup finds them by family and priority alone.
 * They outlive the process that added them, so delete messages are also kept ready for a signal
 * handler. The rest reads the main routing table and the address lists to name interfaces, and
 * watches the kernel's route and link notifications.
 */
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <libmnl/libmnl.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/format.h"
#include "listener/tun/packet.h"
#include "listener/tun/system.h"
#include "log/log.h"

namespace vornik::tun {

namespace asio = boost::asio;

namespace {

// Install spreads its rules over these slots and DeleteRules clears the same span, so a rule in a
// fifth slot would need this number raised. With a first priority of 9000 the span is 9000 to
// 9003.
constexpr std::uint32_t kRuleSpan = 4;  // priorities first .. first+3
constexpr std::uint32_t kMainTable = RT_TABLE_MAIN;

Error Errno(std::string_view what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// One request/acknowledge exchange per call on a private socket. The calls
// are kernel round trips without network waits.
class Netlink {
 public:
  // A failed open and a failed bind both leave nl_ null, which Run turns into -1, so a caller that
  // does not ask Ok still gets a plain failure.
  Netlink() : nl_(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)) {
    if (nl_ && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl_);
      nl_ = nullptr;
    }
  }
  ~Netlink() {
    if (nl_) mnl_socket_close(nl_);
  }
  bool Ok() const { return nl_ != nullptr; }

  // The message lives in buf_, so an object builds one request at a time and the pointer is stale
  // after the next Begin. The fresh sequence number lets Run match replies to this request.
  nlmsghdr* Begin(std::uint16_t type, std::uint16_t flags) {
    std::memset(buf_, 0, sizeof(nlmsghdr));
    nlmsghdr* h = mnl_nlmsg_put_header(buf_);
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | flags;
    h->nlmsg_seq = ++seq_;
    return h;
  }

  // Sends and waits for the acknowledgement (or the dump's end).
  int Run(nlmsghdr* h, mnl_cb_t cb = nullptr, void* data = nullptr) {
    if (!nl_) return -1;
    if (mnl_socket_sendto(nl_, h, h->nlmsg_len) < 0) return -1;
    unsigned portid = mnl_socket_get_portid(nl_);
    // A dump arrives in several datagrams, so reading goes on while mnl_cb_run returns more than
    // MNL_CB_STOP. An acknowledgement or the end of a dump gives MNL_CB_STOP; an error reported by
    // the kernel gives -1 with errno set.
    for (;;) {
      int n = static_cast<int>(mnl_socket_recvfrom(nl_, rbuf_, sizeof(rbuf_)));
      if (n < 0) return -1;
      int r = mnl_cb_run(rbuf_, n, seq_, portid, cb, data);
      if (r <= MNL_CB_STOP) return r;
    }
  }

 private:
  mnl_socket* nl_;
  alignas(nlmsghdr) char buf_[8192];
  alignas(nlmsghdr) char rbuf_[32768];
  unsigned seq_ = 0;
};

// The attributes after a message's fixed header.
template <class F>
void ForEachAttr(const nlmsghdr* h, std::size_t header, F&& f) {
  auto* a = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(h, header));
  auto* tail = static_cast<char*>(mnl_nlmsg_get_payload_tail(h));
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

std::uint8_t Family(const IpAddr& ip) { return ip.Is4() ? AF_INET : AF_INET6; }

void PutAddr(nlmsghdr* h, std::uint16_t type, const IpAddr& ip) {
  mnl_attr_put(h, type, ip.Is4() ? 4 : 16, ip.Bytes().data());
}

// Delete messages for the rules installed, prepared before they are needed
// so a signal handler can send them with plain system calls.
struct Emergency {
  std::atomic<bool> armed{false};
  alignas(nlmsghdr) char buf[16384];
  std::size_t len = 0;
};
// Allocated once and never freed, so the buffer still exists for a signal that arrives while the
// process is exiting.
Emergency& EmergencyState() {
  static auto* e = new Emergency();
  return *e;
}

// Rebuilds the whole buffer from the list, with armed false meanwhile so that a signal cannot send
// a half-written message. Each installed rule gets its own delete: three exclusions at one
// priority give three identical messages, as the kernel removes a single rule for each.
void PrepareEmergency(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& rules) {
  auto& e = EmergencyState();
  e.armed.store(false);
  e.len = 0;
  for (const auto& [family, prio] : rules) {
    // 64 bytes are more than one message takes: 16 for the netlink header, 12 for the rule header
    // and 8 for the priority attribute make 36.
    if (e.len + 64 > sizeof(e.buf)) break;
    auto* h = mnl_nlmsg_put_header(e.buf + e.len);
    h->nlmsg_type = RTM_DELRULE;
    h->nlmsg_flags = NLM_F_REQUEST;
    auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
    frh->family = family;
    mnl_attr_put_u32(h, FRA_PRIORITY, prio);
    e.len += NLMSG_ALIGN(h->nlmsg_len);
  }
  e.armed.store(true);
}

// Deletes every rule of family at priority; true when one was deleted.
bool DeleteRule(Netlink& nl, std::uint8_t family, std::uint32_t priority) {
  auto* h = nl.Begin(RTM_DELRULE, NLM_F_ACK);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
  frh->family = family;
  mnl_attr_put_u32(h, FRA_PRIORITY, priority);
  // The kernel removes one matching rule per request and answers with an error when none is left,
  // which is what ends the loop in DeleteRules.
  return nl.Run(h) >= 0;
}

void DeleteRules(std::uint32_t first) {
  Netlink nl;
  if (!nl.Ok()) return;
  // Several rules may share a priority, so each delete is repeated until it fails, with the guard
  // as an upper bound. The match is on family and priority alone, so rules of other programs in
  // this span go too.
  for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)})
    for (std::uint32_t p = first; p < first + kRuleSpan; ++p)
      for (int guard = 0; guard < 4096 && DeleteRule(nl, family, p); ++guard) {
      }
}

struct RouteScan {
  int best_oif = 0;
  std::uint32_t best_metric = ~0u;
};

int OnRoute(const nlmsghdr* h, void* data) {
  auto* scan = static_cast<RouteScan*>(data);
  auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(h));
  // Only a default route, with prefix length 0, counts; a blackhole or unreachable one has another
  // type and leads to no interface.
  if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  std::uint32_t table = rt->rtm_table, metric = 0;
  int oif = 0;
  ForEachAttr(h, sizeof(*rt), [&](nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      // rtm_table has only 8 bits, so this attribute, when present, carries the full table number.
      case RTA_TABLE: table = mnl_attr_get_u32(a); break;
      case RTA_OIF: oif = static_cast<int>(mnl_attr_get_u32(a)); break;
      case RTA_PRIORITY: metric = mnl_attr_get_u32(a); break;
      default: break;
    }
  });
  // A route without RTA_PRIORITY has metric 0 and beats the others; of metrics 100 and 600 the 100
  // wins, and on a tie the first one seen stays. A route without RTA_OIF, such as a multipath one,
  // leaves oif at 0 and is skipped.
  if (table == kMainTable && oif != 0 && metric < scan->best_metric) {
    scan->best_metric = metric;
    scan->best_oif = oif;
  }
  return MNL_CB_OK;
}

struct AddrScan {
  const IpAddr* want;
  int index = 0;
};

int OnAddr(const nlmsghdr* h, void* data) {
  auto* scan = static_cast<AddrScan*>(data);
  auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(h));
  ForEachAttr(h, sizeof(*ifa), [&](nlattr* a) {
    auto type = mnl_attr_get_type(a);
    if (type != IFA_LOCAL && type != IFA_ADDRESS) return;
    std::size_t len = mnl_attr_get_payload_len(a);
    const auto& want = scan->want->Bytes();
    // The length is checked first, so a 4-byte address is never compared with a 16-byte one. If
    // several interfaces hold the address, the last one in the dump is kept.
    if (len == (scan->want->Is4() ? 4u : 16u) && std::memcmp(mnl_attr_get_payload(a), want.data(), len) == 0)
      scan->index = static_cast<int>(ifa->ifa_index);
  });
  return MNL_CB_OK;
}

std::string IndexName(int index) {
  char name[IF_NAMESIZE] = {};
  if (index <= 0 || !if_indextoname(static_cast<unsigned>(index), name)) return {};
  return name;
}

}  // namespace

Result<std::unique_ptr<Device>> Device::Open(Options& o) {
  int fd = -1;
  ifreq ifr{};
  if (o.fd > 0) {
    // Works on a duplicate, so closing the Device leaves the caller's descriptor open.
    fd = ::dup(o.fd);
    if (fd < 0 || ::ioctl(fd, TUNGETIFF, &ifr) < 0) {
      if (fd >= 0) ::close(fd);
      return Errno("read tun device");
    }
    o.name = ifr.ifr_name;
  } else {
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return Errno("open /dev/net/tun");
    // IFF_NO_PI drops the 4-byte prefix, so a read starts with the IP packet itself, or with the
    // virtio-net header under gso.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (o.gso ? IFF_VNET_HDR : 0);
    std::strncpy(ifr.ifr_name, o.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      auto err = Errno("create tun device");
      ::close(fd);
      return err;
    }
    // The kernel writes back the name it chose, which differs from the request when that held a
    // pattern such as tun%d.
    o.name = ifr.ifr_name;
    if (o.gso) {
      // Large TCP segments and unfinished checksums cross the device as they
      // are: one read per 64 KiB instead of one per MTU.
      int hdr = static_cast<int>(sizeof(VnetHdr));
      unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0 || ::ioctl(fd, TUNSETOFFLOAD, offload) < 0) {
        auto err = Errno("enable tun offload");
        ::close(fd);
        return err;
      }
    }
  }
  // File status flags belong to the open file description, which a duplicate shares, so a
  // descriptor passed in o.fd becomes non-blocking for its owner too.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int index = static_cast<int>(if_nametoindex(o.name.c_str()));
  if (index == 0) {
    auto err = Errno("find tun device");
    ::close(fd);
    return err;
  }
  return std::unique_ptr<Device>(new Device(fd, index, o.name));
}

Device::~Device() { ::close(fd_); }

Error ConfigureDevice(const Device& device, const Options& o) {
  Netlink nl;
  if (!nl.Ok()) return Errno("open netlink");
  auto add_addr = [&](const IpPrefix& p) -> Error {
    auto* h = nl.Begin(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
    ifa->ifa_family = Family(p.addr);
    ifa->ifa_prefixlen = static_cast<std::uint8_t>(p.bits);
    ifa->ifa_index = static_cast<unsigned>(device.Index());
    // Skipping duplicate address detection makes an IPv6 address usable at once instead of leaving
    // it tentative for a while.
    ifa->ifa_flags = p.addr.Is6() ? IFA_F_NODAD : 0;
    PutAddr(h, IFA_LOCAL, p.addr);
    PutAddr(h, IFA_ADDRESS, p.addr);
    if (nl.Run(h) < 0) return Errno(Sprintf("add address %s", p.String()));
    return {};
  };
  auto* h = nl.Begin(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_index = device.Index();
  ifi->ifi_flags = IFF_UP;
  // The change mask names IFF_UP alone, so the device's other flags stay as they are.
  ifi->ifi_change = IFF_UP;
  mnl_attr_put_u32(h, IFLA_MTU, o.mtu);
  if (nl.Run(h) < 0) return Errno("set link up");
  for (const auto& p : o.inet4)
    if (auto err = add_addr(p)) return err;
  for (const auto& p : o.inet6)
    if (auto err = add_addr(p)) return err;
  return {};
}

Result<std::unique_ptr<RouteSet>> RouteSet::Install(const Device& device, const Options& o, int mark) {
  Netlink nl;
  if (!nl.Ok()) return Errno("open netlink");
  // Created before the first rule, so an error return below destroys it and thereby removes the
  // rules already added.
  std::unique_ptr<RouteSet> set(new RouteSet(o.rule_index));
  std::vector<std::pair<std::uint8_t, std::uint32_t>> installed;
  const std::uint32_t p0 = o.rule_index;

  auto route = [&](const IpPrefix& p) -> Error {
    auto* h = nl.Begin(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rt->rtm_family = Family(p.addr);
    rt->rtm_dst_len = static_cast<std::uint8_t>(p.bits);
    rt->rtm_table = RT_TABLE_UNSPEC;
    rt->rtm_protocol = RTPROT_BOOT;
    rt->rtm_scope = RT_SCOPE_LINK;
    rt->rtm_type = RTN_UNICAST;
    mnl_attr_put_u32(h, RTA_TABLE, o.table);
    PutAddr(h, RTA_DST, p.addr.Prefix(p.bits));
    mnl_attr_put_u32(h, RTA_OIF, static_cast<std::uint32_t>(device.Index()));
    if (nl.Run(h) < 0) return Errno(Sprintf("add route %s", p.String()));
    return {};
  };
  // fill sets the rule's own attributes; table main unless told otherwise.
  auto rule = [&](std::uint8_t family, std::uint32_t prio, std::uint32_t table,
                  const std::function<void(nlmsghdr*, fib_rule_hdr*)>& fill) -> Error {
    auto* h = nl.Begin(RTM_NEWRULE, NLM_F_CREATE | NLM_F_ACK);
    auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
    frh->family = family;
    frh->action = FR_ACT_TO_TBL;
    frh->table = RT_TABLE_UNSPEC;
    mnl_attr_put_u32(h, FRA_PRIORITY, prio);
    mnl_attr_put_u32(h, FRA_TABLE, table);
    if (fill) fill(h, frh);
    if (nl.Run(h) < 0) return Errno(Sprintf("add rule %d", prio));
    installed.emplace_back(family, prio);
    // Refreshed after each rule, so a signal in the middle of the installation also removes those
    // added so far.
    PrepareEmergency(installed);
    return {};
  };

  // The kernel tries rules from the lowest priority up: our mark at p0, exclusions at p0+1,
  // specific routes of the main table at p0+2, the device's table at p0+3. Routes go in before the
  // rules that lead to them. A family without a device address gets neither.
  for (int v = 4; v <= 6; v += 2) {
    bool v6 = v == 6;
    const auto& inet = v6 ? o.inet6 : o.inet4;
    if (inet.empty()) continue;
    std::uint8_t family = v6 ? AF_INET6 : AF_INET;
    std::vector<IpPrefix> routes = v6 ? o.route6 : o.route4;
    if (routes.empty()) routes.push_back(IpPrefix{v6 ? *IpAddr::Parse("::") : *IpAddr::Parse("0.0.0.0"), 0});
    for (const auto& p : routes)
      if (auto err = route(p)) return err;

    // Our own sockets never loop back into the device.
    if (auto err = rule(family, p0, kMainTable, [&](nlmsghdr* h, fib_rule_hdr*) {
          mnl_attr_put_u32(h, FRA_FWMARK, static_cast<std::uint32_t>(mark));
          mnl_attr_put_u32(h, FRA_FWMASK, 0xffffffffu);
        }))
      return err;
    // Each exclusion is a separate rule at the same priority, so matching one of them is enough to
    // be sent to the main table.
    for (const auto& p : v6 ? o.exclude6 : o.exclude4) {
      if (auto err = rule(family, p0 + 1, kMainTable, [&](nlmsghdr* h, fib_rule_hdr* frh) {
            frh->dst_len = static_cast<std::uint8_t>(p.bits);
            PutAddr(h, FRA_DST, p.addr.Prefix(p.bits));
          }))
        return err;
    }
    for (const auto& r : o.exclude_uid) {
      if (auto err = rule(family, p0 + 1, kMainTable, [&](nlmsghdr* h, fib_rule_hdr*) {
            fib_rule_uid_range u{r.start, r.end};
            mnl_attr_put(h, FRA_UID_RANGE, sizeof(u), &u);
          }))
        return err;
    }
    for (const auto* ports : {&o.exclude_src_port, &o.exclude_dst_port}) {
      for (const auto& r : *ports) {
        std::uint16_t attr = ports == &o.exclude_src_port ? FRA_SPORT_RANGE : FRA_DPORT_RANGE;
        if (auto err = rule(family, p0 + 1, kMainTable, [&](nlmsghdr* h, fib_rule_hdr*) {
              fib_rule_port_range pr{r.start, r.end};
              mnl_attr_put(h, attr, sizeof(pr), &pr);
            }))
          return err;
      }
    }
    for (const auto& name : o.exclude_interface) {
      if (auto err = rule(family, p0 + 1, kMainTable,
                          [&](nlmsghdr* h, fib_rule_hdr*) { mnl_attr_put_strz(h, FRA_IIFNAME, name.c_str()); }))
        return err;
    }
    // Routes more specific than a default (the LAN, other tunnels) keep
    // working unless the route is strict.
    if (!o.strict_route) {
      if (auto err = rule(family, p0 + 2, kMainTable,
                          [&](nlmsghdr* h, fib_rule_hdr*) { mnl_attr_put_u32(h, FRA_SUPPRESS_PREFIXLEN, 0); }))
        return err;
    }
    // Without includes, one unconditional rule catches what is left. Otherwise a packet that
    // matches no listed user or interface goes on to the system's later rules.
    if (o.include_uid.empty() && o.include_interface.empty()) {
      if (auto err = rule(family, p0 + 3, o.table, nullptr)) return err;
    }
    for (const auto& r : o.include_uid) {
      if (auto err = rule(family, p0 + 3, o.table, [&](nlmsghdr* h, fib_rule_hdr*) {
            fib_rule_uid_range u{r.start, r.end};
            mnl_attr_put(h, FRA_UID_RANGE, sizeof(u), &u);
          }))
        return err;
    }
    for (const auto& name : o.include_interface) {
      if (auto err = rule(family, p0 + 3, o.table,
                          [&](nlmsghdr* h, fib_rule_hdr*) { mnl_attr_put_strz(h, FRA_IIFNAME, name.c_str()); }))
        return err;
    }
  }
  return set;
}

RouteSet::~RouteSet() {
  // Disarmed first, so a signal arriving from here on does not send deletes for rules that are
  // already gone.
  EmergencyState().armed.store(false);
  DeleteRules(first_);
}

void RemoveStaleRules(std::uint32_t first_priority) { DeleteRules(first_priority); }

// Called from a signal handler, so it sends bytes prepared earlier and builds nothing. The
// exchange lets one caller through when signals hit several threads.
void EmergencyCleanup() noexcept {
  auto& e = EmergencyState();
  if (!e.armed.exchange(false)) return;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  std::size_t off = 0;
  // These messages ask for no acknowledgement, so there is no reply to wait for.
  while (off < e.len) {
    auto* h = reinterpret_cast<nlmsghdr*>(e.buf + off);
    ::sendto(fd, h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    off += NLMSG_ALIGN(h->nlmsg_len);
  }
  ::close(fd);
}

namespace {
// Raising the signal again under its default action keeps the exit status a parent process
// expects. The signal is blocked while its handler runs, so the second one takes effect on return.
void CleanupAndReraise(int sig) {
  EmergencyCleanup();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

void InstallExitCleanup() {
  // SIGKILL cannot be caught; rules left behind by it stay until RemoveStaleRules is called with
  // the same first priority.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) {
    struct sigaction sa {};
    sa.sa_handler = CleanupAndReraise;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

std::string DefaultInterfaceName() {
  Netlink nl;
  // IPv6 is asked only when IPv4 yields no name. OnRoute does the filtering, and a failed exchange
  // leaves best_oif at 0, which counts as no route.
  for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
    auto* h = nl.Begin(RTM_GETROUTE, NLM_F_DUMP);
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rt->rtm_family = family;
    RouteScan scan;
    nl.Run(h, OnRoute, &scan);
    if (auto name = IndexName(scan.best_oif); !name.empty()) return name;
  }
  return {};
}

std::string InterfaceOwning(const IpAddr& ip) {
  // No interface owns the unspecified address, so the kernel is not asked.
  if (!ip.Valid() || ip.IsUnspecified()) return {};
  Netlink nl;
  auto* h = nl.Begin(RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = Family(ip);
  AddrScan scan{&ip};
  nl.Run(h, OnAddr, &scan);
  return IndexName(scan.index);
}

namespace {

class LinuxRouteMonitor final : public RouteMonitor, public std::enable_shared_from_this<LinuxRouteMonitor> {
 public:
  LinuxRouteMonitor(asio::posix::stream_descriptor sd, Callback cb) : sd_(std::move(sd)), cb_(std::move(cb)) {}
  // Starts a single wait, which the handler renews. The wait holds a shared_ptr, so the monitor
  // lives on until Close cancels it and the handler returns on the error. shared_from_this needs
  // an existing owner, so the constructor cannot call this.
  void Arm() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    sd_.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](auto ec) {
      if (ec) return;
      // The socket is emptied before the default interface is looked up, so a change that comes
      // later wakes the next wait. The callback runs without mu_ and may therefore call Close; a
      // Close that comes after Drain does not stop this one call.
      self->Drain();
      self->cb_(DefaultInterfaceName());
      self->Arm();
    });
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    sd_.close(ec);
  }

 private:
  void Drain() {
    char buf[8192];
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The contents are dropped because the tables are read afresh, and a burst of messages
    // collapses into one callback.
    while (::recv(sd_.native_handle(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
  }
  std::mutex mu_;
  bool closed_ = false;
  asio::posix::stream_descriptor sd_;
  Callback cb_;
};

}  // namespace

Result<std::shared_ptr<RouteMonitor>> RouteMonitor::Start(asio::any_io_executor ex, Callback callback) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Errno("open netlink");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
    auto err = Errno("bind netlink");
    ::close(fd);
    return err;
  }
  auto m = std::make_shared<LinuxRouteMonitor>(asio::posix::stream_descriptor(ex, fd), std::move(callback));
  m->Arm();
  return std::shared_ptr<RouteMonitor>(m);
}

}  // namespace vornik::tun
