/*
 * Builds dial options and holds the process-wide switches. Each With function returns a closure
 * that edits an Options record, and ApplyOptions runs them over a default one. The switches live
 * in a single State() object as separate atomics, so setters and readers on different threads need
 * no lock and a change shows up at the next read.
 */
#include <atomic>

#include "component/dialer/dialer.h"

namespace vornik::dialer {

// The extern declarations in dialer.h give these const objects external linkage; without them they
// would be local to this translation unit.
const Error ErrNoIPAddress = Error::New("no ip address");
const Error ErrInvalidNetworkStack = Error::New("invalided network stack");
const Error ErrAddrNotFound = Error::New("addr not found");
const Error ErrInterfaceNotFound = Error::New("interface not found");
const Error ErrIPVersion = Error::New("ip version error");

Option WithInterface(std::string name) {
  // The closure copies the name rather than moving it out, so one Option can be applied many
  // times.
  return [name = std::move(name)](Options& o) { o.interface_name = name; };
}
Option WithFallbackBind(bool on) {
  return [on](Options& o) { o.fallback_bind = on; };
}
Option WithAddrReuse(bool on) {
  return [on](Options& o) { o.address_reuse = on; };
}
Option WithRoutingMark(int mark) {
  return [mark](Options& o) { o.routing_mark = mark; };
}
// True selects 4 and false selects 6; dual stack is what remains when this setter is not used.
Option WithOnlySingleStack(bool ipv4) {
  return [ipv4](Options& o) { o.network = ipv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](Options& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](Options& o) { o.prefer = 6; };
}
Option WithTFO(bool on) {
  return [on](Options& o) { o.tfo = on; };
}
Option WithMPTCP(bool on) {
  return [on](Options& o) { o.mptcp = on; };
}
Option WithResolver(ResolverPtr resolver) {
  return [resolver = std::move(resolver)](Options& o) { o.resolver = resolver; };
}
Option WithNetDialer(NetDialerPtr dialer) {
  return [dialer = std::move(dialer)](Options& o) { o.net_dialer = dialer; };
}
// Put this first when combining: a WithRoutingMark before it is overwritten, while one after it
// survives.
Option WithOptions(Options options) {
  return [options = std::move(options)](Options& o) { o = options; };
}

Options ApplyOptions(const std::vector<Option>& options) {
  Options o;
  // Empty setters are skipped, since calling an empty std::function throws.
  for (const auto& set : options)
    if (set) set(o);
  return o;
}

std::shared_ptr<Dialer> NewDialer(std::vector<Option> options) {
  return std::make_shared<Dialer>(ApplyOptions(options));
}

namespace {

struct Switches {
  std::atomic<bool> tcp_concurrent{false};
  // A std::string cannot be atomic itself, so an immutable one is swapped whole through its
  // pointer. It starts as an empty string, not null, which lets DefaultInterface dereference
  // without a check.
  std::atomic<std::shared_ptr<const std::string>> interface_name{std::make_shared<const std::string>()};
  std::atomic<int> routing_mark{0};
  std::atomic<bool> tfo_supported{true};
  std::atomic<bool> ip4p{false};
  std::atomic<std::int64_t> keep_alive_idle{0};
  std::atomic<std::int64_t> keep_alive_interval{0};
  std::atomic<bool> keep_alive_disabled{false};
  std::atomic<InterfaceFinderPtr> finder;
  std::atomic<SocketHookPtr> hook;
};

Switches& State() {
  static Switches* s = new Switches();  // read by dials that may outlive static destruction
  return *s;
}

}  // namespace

void SetTcpConcurrent(bool on) { State().tcp_concurrent.store(on); }
bool TcpConcurrent() { return State().tcp_concurrent.load(); }

void SetDefaultInterface(std::string name) {
  State().interface_name.store(std::make_shared<const std::string>(std::move(name)));
}
// The loaded pointer keeps the string alive while it is copied, even if a setter replaces it
// meanwhile.
std::string DefaultInterface() { return *State().interface_name.load(); }

void SetDefaultRoutingMark(int mark) { State().routing_mark.store(mark); }
int DefaultRoutingMark() { return State().routing_mark.load(); }

void SetTfoSupported(bool on) { State().tfo_supported.store(on); }
bool TfoSupported() { return State().tfo_supported.load(); }

void SetIP4PEnabled(bool on) { State().ip4p.store(on); }
bool IP4PEnabled() { return State().ip4p.load(); }

void SetKeepAlive(KeepAlive keep_alive) {
  auto& s = State();
  // Stored as plain second counts; CurrentKeepAlive rebuilds them in the same unit, so the two
  // must change together.
  s.keep_alive_idle.store(keep_alive.idle.count());
  s.keep_alive_interval.store(keep_alive.interval.count());
  s.keep_alive_disabled.store(keep_alive.disabled);
}
KeepAlive CurrentKeepAlive() {
  auto& s = State();
  return KeepAlive{std::chrono::seconds(s.keep_alive_idle.load()), std::chrono::seconds(s.keep_alive_interval.load()),
                   s.keep_alive_disabled.load()};
}

void SetDefaultInterfaceFinder(InterfaceFinderPtr finder) { State().finder.store(std::move(finder)); }
InterfaceFinderPtr DefaultInterfaceFinder() { return State().finder.load(); }
bool SwapDefaultInterfaceFinder(const InterfaceFinderPtr& expected, InterfaceFinderPtr desired) {
  // A failed exchange writes the installed finder into its first argument, so a copy is passed to
  // leave the caller's pointer alone. Pointers are compared, not behaviour: two finders built from
  // the same function do not match, and a null expected succeeds only while nothing is installed.
  auto want = expected;
  return State().finder.compare_exchange_strong(want, std::move(desired));
}

void SetSocketHook(SocketHookPtr hook) { State().hook.store(std::move(hook)); }
// The caller gets its own reference, so a hook that is replaced midway stays alive until that
// caller lets go.
SocketHookPtr CurrentSocketHook() { return State().hook.load(); }

}  // namespace vornik::dialer
