/*
 * Keeps at most one TUN listener running and brings it in line with the wanted settings.
 * ReCreateTun compares them with the last ones and, when they differ, stops the old listener and
 * starts a new one under a single lock. A start goes through monitor, interface finder, device,
 * addresses, routing mark and rules to the packet stack. A failure on the way runs the same Close
 * as a normal stop, so Close has to cope with parts that were never made. Interface names are kept
 * in a shared object with its own lock, because callbacks can outlive the listener.
 */
#include "listener/tun/tun.h"

#include <mutex>

#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "dns/service.h"
#include "listener/tun/options.h"
#include "listener/tun/stack.h"
#include "listener/tun/system.h"
#include "log/log.h"

namespace vornik {

namespace asio = boost::asio;

namespace tun {

namespace {

// Sockets of the kernel carry this mark unless the profile names its own.
constexpr int kDefaultRoutingMark = 0x2022;

struct HijackSlot {
  std::mutex mu;
  DnsHijackHandler handler;
};
HijackSlot& Hijack() {
  // Never destroyed, so a thread still asking for the handler at exit finds it intact.
  static auto* s = new HijackSlot();
  return *s;
}

// Answers from the kernel's resolver until the DNS service installs itself.
asio::awaitable<Result<std::vector<std::uint8_t>>> ServiceAnswer(std::span<const std::uint8_t> query,
                                                                  std::size_t max_size) {
  std::string out;
  if (auto err = co_await dns::RelayDnsPacket(query, out, max_size)) co_return err;
  co_return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace

void SetDnsHijackHandler(DnsHijackHandler handler) {
  std::lock_guard lock(Hijack().mu);
  Hijack().handler = std::move(handler);
}

DnsHijackHandler CurrentDnsHijackHandler() {
  std::lock_guard lock(Hijack().mu);
  // Hands out a copy, so the handler runs outside the lock. Storing an empty handler brings the
  // built-in one back.
  if (Hijack().handler) return Hijack().handler;
  return ServiceAnswer;
}

namespace {

// One running TUN: device, routes, stack, monitor, interface finder.
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> New(const config::TunSettings& settings, TunnelPtr tunnel) {
    std::unique_ptr<Listener> l(new Listener(settings));
    if (auto err = l->Start(std::move(tunnel))) {
      l->Close();
      return err;
    }
    return l;
  }
  ~Listener() { Close(); }

  const config::TunSettings& Config() const { return settings_; }
  const std::string& Address() const { return address_; }

  void OnReload() {
    // Only fills an empty place; a finder that is already in force stays.
    if (finder_ && !dialer::DefaultInterfaceFinder()) dialer::SwapDefaultInterfaceFinder(nullptr, finder_);
  }

  void Close() {
    // New closes a listener that failed to start and its destructor closes it again, so the second
    // call must do nothing.
    if (closed_) return;
    closed_ = true;
    if (!options_.dns_servers.empty()) dns::RemoveSystemDnsBlacklist(options_.dns_servers);
    // The mark is cleared only if this listener set it and it still has that value; one configured
    // in the meantime stays.
    if (mark_set_ && dialer::DefaultRoutingMark() == kDefaultRoutingMark) dialer::SetDefaultRoutingMark(0);
    if (finder_) dialer::SwapDefaultInterfaceFinder(finder_, nullptr);
    // The stack goes first because it uses the descriptor without owning it, then the rules, and
    // then the device, whose closing takes its routes along.
    if (stack_) stack_->Close();
    routes_.reset();
    device_.reset();
    if (monitor_) monitor_->Close();
  }

 private:
  explicit Listener(const config::TunSettings& s) : settings_(s) {}

  Error Start(TunnelPtr tunnel) {
    // Switched off in the stored copy, so Config reports it as off too.
    settings_.AutoRedirect = false;
    auto opts = BuildOptions(settings_);
    if (!opts) return opts.error();
    options_ = std::move(*opts);
    // An adopted descriptor skips this, because Device::Open reads its name from the kernel.
    if (options_.fd <= 0) {
      if (options_.name.empty()) {
        options_.name = kDefaultDeviceName;
      } else if (!ValidDeviceName(options_.name)) {
        log::Warnln("[TUN] Unsupported tunName(%s) in %s, force regenerate by ourselves.", options_.name, "linux");
        options_.name = kDefaultDeviceName;
      }
    }
    if (settings_.AutoRoute || settings_.AutoDetectInterface) {
      // Captures iface rather than this, since the callback may still run after the listener is
      // gone. An unchanged name returns early, so DNS connections are reset only on a real change.
      auto monitor = RouteMonitor::Start(Runtime::Get().Executor(), [iface = iface_](const std::string& name) {
        std::lock_guard lock(iface->mu);
        if (name == iface->name) return;
        if (name.empty()) {
          log::Errorln("[TUN] default interface lost by monitor");
        } else {
          log::Warnln("[TUN] default interface changed by monitor, => %s", name);
        }
        iface->name = name;
        dns::ResetConnection();
      });
      if (!monitor) return Errorf("start DefaultInterfaceMonitor: %w", monitor.error());
      monitor_ = *monitor;
      // Read after the monitor has started: an earlier change is already in the answer, and a
      // later one arrives through the callback.
      std::lock_guard lock(iface_->mu);
      iface_->name = DefaultInterfaceName();
    }
    if (settings_.AutoDetectInterface) {
      auto finder = std::make_shared<const dialer::InterfaceFinder>(
          [iface = iface_](const IpAddr& dst) { return FindInterface(*iface, dst); });
      if (!dialer::SwapDefaultInterfaceFinder(nullptr, finder)) {
        return Error::New("not allowed two tun listener using auto-detect-interface");
      }
      finder_ = finder;
    }

    // A creation that failed slowly may have met a busy system: try again.
    Result<std::unique_ptr<Device>> device = Error::New("not tried");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto started = std::chrono::steady_clock::now();
      device = Device::Open(options_);
      // Stops on success and also on a failure quicker than one second, so only slow failures are
      // retried.
      if (device || std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) break;
      log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", device.error(), attempt, 3);
    }
    if (!device) return Errorf("configure tun interface: %w", device.error());
    device_ = std::move(*device);
    {
      std::lock_guard lock(iface_->mu);
      iface_->tun = options_.name;
    }
    if (auto err = ConfigureDevice(*device_, options_)) return Errorf("configure tun interface: %w", err);

    // Our own sockets must never come back through the device, whatever
    // auto-detect-interface says: they carry a mark the rules let pass.
    int mark = dialer::DefaultRoutingMark();
    // The value must be settled before Install, which puts it into the first rule. mark_set_ tells
    // Close that the default is ours to undo.
    if (mark == 0) {
      mark = kDefaultRoutingMark;
      dialer::SetDefaultRoutingMark(mark);
      mark_set_ = true;
    }
    if (settings_.AutoRoute) {
      // Has to come before Install, because it deletes by priority and would take the new rules as
      // well.
      RemoveStaleRules(options_.rule_index);
      auto routes = RouteSet::Install(*device_, options_, mark);
      if (!routes) return Errorf("configure tun interface: %w", routes.error());
      routes_ = std::move(*routes);
    }
    if (!options_.dns_servers.empty()) dns::AddSystemDnsBlacklist(options_.dns_servers);

    if (settings_.Stack != TUNStack::System) {
      log::Infoln("[TUN] %s stack is served by the System stack on this platform", ToString(settings_.Stack));
    }
    StackConfig sc;
    sc.fd = device_->Fd();
    sc.mtu = options_.mtu;
    // Device::Open asks for the virtio-net header only on a device it creates, so packets of an
    // adopted one are taken without it.
    sc.vnet = options_.gso && options_.fd <= 0;
    sc.inet4 = options_.inet4;
    sc.inet6 = options_.inet6;
    sc.hijack = options_.hijack;
    sc.udp_timeout = options_.udp_timeout;
    sc.icmp_timeout = options_.icmp_timeout;
    sc.disable_icmp_forwarding = options_.disable_icmp_forwarding;
    sc.routing_mark = mark;
    sc.tunnel = std::move(tunnel);
    sc.additions = {WithInName("DEFAULT-TUN"), WithSpecialRules("")};
    auto stack = Stack::Start(std::move(sc));
    if (!stack) return stack.error();
    stack_ = *stack;
    if (!settings_.AutoDetectInterface) dns::ResetConnection();
    address_ = AddressText(settings_, options_);
    return {};
  }

  // Shared with the monitor and the dialer, which may call in after Close.
  struct Iface {
    std::mutex mu;
    std::string name;  // the default interface as the monitor last saw it
    std::string tun;   // our own device
  };

  static std::string FindInterface(Iface& iface, const IpAddr& dst) {
    for (const IpAddr& ip : {dst, *IpAddr::Parse("0.0.0.0"), *IpAddr::Parse("::")}) {
      std::string name = InterfaceOwning(ip), tun;
      {
        std::lock_guard lock(iface.mu);
        if (name.empty()) name = iface.name;
        tun = iface.tun;
      }
      if (name == tun) {
        log::Warnln("[TUN] Auto detect interface for %s get same name with tun", ip.String());
        continue;
      }
      if (name.empty() || name == "<nil>") {
        log::Warnln("[TUN] Auto detect interface for %s get empty name.", ip.String());
        continue;
      }
      log::Debugln("[TUN] Auto detect interface for %s --> %s", ip.String(), name);
      return name;
    }
    log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback", dst.String());
    return "<invalid>";
  }

  config::TunSettings settings_;
  Options options_;
  std::unique_ptr<Device> device_;
  std::unique_ptr<RouteSet> routes_;
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<RouteMonitor> monitor_;
  dialer::InterfaceFinderPtr finder_;
  std::shared_ptr<Iface> iface_ = std::make_shared<Iface>();
  std::string address_;
  bool mark_set_ = false;
  bool closed_ = false;
};

struct Slot {
  std::mutex mu;
  std::unique_ptr<Listener> running;
  // Sorted settings of the last attempt. Enable is cleared after a failed start and by CloseTun,
  // so asking for the same enabled settings again starts anew.
  config::TunSettings last;
  // While this is false and nothing runs, LastTunSettings returns nullopt.
  bool applied = false;
};
Slot& TunSlot() {
  static auto* s = new Slot();
  return *s;
}

}  // namespace
}  // namespace tun

void ReCreateTun(const config::TunSettings& wanted, TunnelPtr tunnel) {
  auto& slot = tun::TunSlot();
  // Held through teardown and start, so concurrent calls take turns.
  std::lock_guard lock(slot.mu);
  config::TunSettings settings = tun::Sorted(wanted);
  if (settings == slot.last) {
    if (slot.running) slot.running->OnReload();
    return;
  }
  // The old listener must be gone before the new one starts, since both may want the same rule
  // priorities and the single finder place.
  slot.running.reset();
  slot.last = settings;
  slot.applied = true;
  if (!settings.Enable) return;
  auto l = tun::Listener::New(settings, std::move(tunnel));
  if (!l) {
    log::Errorln("Start TUN listening error: %s", l.error());
    slot.last.Enable = false;
    return;
  }
  slot.running = std::move(*l);
  log::Infoln("[TUN] Tun adapter listening at: %s", slot.running->Address());
}

void CloseTun() {
  auto& slot = tun::TunSlot();
  std::lock_guard lock(slot.mu);
  slot.running.reset();
  slot.last.Enable = false;
}

std::optional<config::TunSettings> LastTunSettings() {
  auto& slot = tun::TunSlot();
  std::lock_guard lock(slot.mu);
  // The running listener's copy comes first because it includes what Start changed.
  if (slot.running) return slot.running->Config();
  if (!slot.applied) return std::nullopt;
  return slot.last;
}

}  // namespace vornik
