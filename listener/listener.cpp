// The registry of single-port listeners: one slot per kind, each under its
// own lock, so re-creating one kind never waits for another.
#include <charconv>
#include <mutex>

#include "listener/inbound.h"
#include "log/log.h"

namespace vornik {

namespace {

using inbound::SocksUdpListenerPtr;
using inbound::TcpListenerPtr;

// mu guards both pointers. They are null while nothing listens; udp is filled only for the kinds
// that relay SOCKS datagrams.
struct PortSlot {
  std::mutex mu;
  TcpListenerPtr tcp;
  SocksUdpListenerPtr udp;
};

struct TextSlot {
  std::mutex mu;
  std::string config;
};

// The slots are created on first use and never destroyed, so a call late in process exit still
// finds a valid mutex.
PortSlot& HttpSlot() { static auto* s = new PortSlot(); return *s; }
PortSlot& SocksSlot() { static auto* s = new PortSlot(); return *s; }
PortSlot& MixedSlot() { static auto* s = new PortSlot(); return *s; }
PortSlot& RedirSlot() { static auto* s = new PortSlot(); return *s; }
PortSlot& TProxySlot() { static auto* s = new PortSlot(); return *s; }
TextSlot& ShadowSocksSlot() { static auto* s = new TextSlot(); return *s; }
TextSlot& VmessSlot() { static auto* s = new TextSlot(); return *s; }
TextSlot& TuicSlot() { static auto* s = new TextSlot(); return *s; }

Additions DefaultAdditions(const char* name) { return {WithInName(name), WithSpecialRules("")}; }

// Keeps what already listens on address; closes the rest. True when nothing
// needs to be created.
bool KeepOrClose(PortSlot& slot, const std::string& address, bool with_udp) {
  // Compares the address as it was asked for, not the one bound. A change of allow-lan or bind
  // address alters that text even with the same port, and so replaces the listener.
  bool tcp_kept = slot.tcp && slot.tcp->RawAddress() == address;
  bool udp_kept = slot.udp && slot.udp->RawAddress() == address;
  if (tcp_kept && (!with_udp || udp_kept)) return true;
  // A half kept pair would collide with its own replacement: start over.
  if (slot.tcp) slot.tcp->Close();
  if (slot.udp) slot.udp->Close();
  slot.tcp.reset();
  slot.udp.reset();
  return false;
}

// The same host with the port the TCP side really got (port 0 asks for any).
std::string SamePortAddress(const std::string& address, const inbound::TcpListener& tcp) {
  std::string_view host, port;
  SplitHostPort(address, host, port);
  return JoinHostPort(host, std::to_string(tcp.LocalAddr().port));
}

enum class Kind { HTTP, Socks, Mixed, Redir };

struct KindInfo {
  const char* name;
  const char* listening;
  const char* start_error;
};

KindInfo Info(Kind k) {
  switch (k) {
    case Kind::HTTP: return {"DEFAULT-HTTP", "HTTP proxy listening at: %s", "Start HTTP server error: %s"};
    case Kind::Socks: return {"DEFAULT-SOCKS", "SOCKS proxy listening at: %s", "Start SOCKS server error: %s"};
    case Kind::Mixed:
      return {"DEFAULT-MIXED", "Mixed(http+socks) proxy listening at: %s", "Start Mixed(http+socks) server error: %s"};
    case Kind::Redir: return {"DEFAULT-REDIR", "Redirect proxy listening at: %s", "Start Redir server error: %s"};
  }
  // Reached only by a value outside the enum; the texts are then null.
  return {};
}

// The destination before redirection cannot be learned on this platform:
// redirected connections are closed at once.
inbound::Serve CloseAtOnce() {
  // The lambda captures nothing, so its coroutine does not depend on the closure object staying
  // alive; the parameters live in the coroutine's own frame.
  return [](net::StreamPtr conn, AuthStorePtr) -> boost::asio::awaitable<void> {
    conn->Close();
    co_return;
  };
}

// Settles what already listens, then binds TCP, then UDP on the same port, and fills the slot only
// when all of it worked. A failure after KeepOrClose leaves the kind stopped; the former listener
// does not come back.
void ReCreate(Kind kind, PortSlot& slot, int port, TunnelPtr tunnel) {
  // Held through closing and binding, so two calls for one kind cannot race for the port, and
  // SlotPort waits for the finished result.
  std::lock_guard lock(slot.mu);
  KindInfo info = Info(kind);
  std::string address = ListenAddress(port);
  bool with_udp = kind == Kind::Socks || kind == Kind::Mixed;
  if (KeepOrClose(slot, address, with_udp)) return;
  // The stop request: KeepOrClose has already closed and cleared the slot. Returning here also
  // means that a null tunnel is never used.
  if (port == 0) return;
  if (port < 0 || port > 65535) {
    log::Errorln(info.start_error, Sprintf("listen tcp %s: invalid port", address));
    return;
  }

  Additions additions = DefaultAdditions(info.name);
  // One object goes to both sides: the TCP server's context and the UDP relay's config, so the
  // relay can look up clients the TCP side has authenticated. A new one is made each time, so
  // entries of a replaced listener do not carry over.
  auto associations = std::make_shared<inbound::Associations>();
  inbound::ServeContext ctx{tunnel, additions, associations};
  inbound::Serve serve;
  switch (kind) {
    case Kind::HTTP: serve = inbound::HTTPServe(ctx); break;
    case Kind::Socks: serve = inbound::SocksServe(ctx); break;
    case Kind::Mixed: serve = inbound::MixedServe(ctx); break;
    case Kind::Redir: serve = CloseAtOnce(); break;
  }
  // Redirected connections are closed without being read, so their accept must not wait for the
  // client's first bytes as the proxy kinds do.
  auto tcp = inbound::TcpListener::Listen(
      address, {.lan_check = true, .store = DefaultAuthStore(), .client_speaks_first = kind != Kind::Redir}, serve);
  if (!tcp) {
    log::Errorln(info.start_error, tcp.error().Message());
    return;
  }
  if (with_udp) {
    // Bound after TCP because its address takes the port TCP really got.
    auto udp = inbound::SocksUdpListener::Listen(
        SamePortAddress(address, **tcp), tunnel, additions,
        {.lan_check = true, .store = DefaultAuthStore(), .associations = associations});
    // TCP is already accepting at this point and is not in the slot yet, so it has to be closed
    // here; otherwise the kind would run without its UDP half.
    if (!udp) {
      (*tcp)->Close();
      log::Errorln(info.start_error, udp.error().Message());
      return;
    }
    slot.udp = std::move(*udp);
  }
  // Only a warning: the TCP side of this kind still starts and is stored below.
  if (kind == Kind::Redir) {
    log::Warnln("Failed to start Redir UDP Listener: %s", "not supported on current platform");
  }
  slot.tcp = std::move(*tcp);
  // The slot remembers the address it was asked for.
  log::Infoln(info.listening, slot.tcp->Address());
}

// The port really bound, or 0 when nothing listens.
int PortOf(const TcpListenerPtr& l) { return l ? l->LocalAddr().port : 0; }

int SlotPort(PortSlot& slot) {
  std::lock_guard lock(slot.mu);
  return PortOf(slot.tcp);
}

// Servers whose protocols this build does not carry.
void ReCreateUnavailable(TextSlot& slot, const std::string& config, const char* start_error, const char* what) {
  std::lock_guard lock(slot.mu);
  // Cleared in either case, so a refused config does not show up in GetPorts as if it were being
  // served.
  slot.config.clear();
  if (config.empty()) return;
  log::Errorln(start_error, Sprintf("%s inbound is not available in this build", what));
}

}  // namespace

void ReCreateHTTP(int port, TunnelPtr tunnel) { ReCreate(Kind::HTTP, HttpSlot(), port, std::move(tunnel)); }
void ReCreateSocks(int port, TunnelPtr tunnel) { ReCreate(Kind::Socks, SocksSlot(), port, std::move(tunnel)); }
void ReCreateMixed(int port, TunnelPtr tunnel) { ReCreate(Kind::Mixed, MixedSlot(), port, std::move(tunnel)); }
void ReCreateRedir(int port, TunnelPtr tunnel) { ReCreate(Kind::Redir, RedirSlot(), port, std::move(tunnel)); }

// No listener is ever created here, so the slot stays empty and GetPorts reports 0. Port 0 and
// ports out of range return silently; a valid port logs the error.
void ReCreateTProxy(int port, TunnelPtr tunnel) {
  PortSlot& slot = TProxySlot();
  std::lock_guard lock(slot.mu);
  std::string address = ListenAddress(port);
  if (KeepOrClose(slot, address, false)) return;
  if (port <= 0 || port > 65535) return;
  log::Errorln("Start TProxy server error: %s", "not supported on current platform");
}

void ReCreateShadowSocks(const std::string& config, TunnelPtr) {
  ReCreateUnavailable(ShadowSocksSlot(), config, "Start ShadowSocks server error: %s", "shadowsocks");
}
void ReCreateVmess(const std::string& config, TunnelPtr) {
  ReCreateUnavailable(VmessSlot(), config, "Start Vmess server error: %s", "vmess");
}
void ReCreateTuic(const TuicServer& settings, TunnelPtr) {
  // Disabled settings count as empty text, so they empty the slot without logging an error.
  ReCreateUnavailable(TuicSlot(), settings.enable ? settings.text : std::string(), "Start Tuic server error: %s",
                      "tuic");
}

// Takes the slot locks one after another, never two together. Each value is right for its own
// slot, but the whole is not one snapshot if listeners are re-created meanwhile.
Ports GetPorts() {
  Ports p;
  p.port = SlotPort(HttpSlot());
  p.socks_port = SlotPort(SocksSlot());
  p.redir_port = SlotPort(RedirSlot());
  p.tproxy_port = SlotPort(TProxySlot());
  p.mixed_port = SlotPort(MixedSlot());
  {
    std::lock_guard lock(ShadowSocksSlot().mu);
    p.ss_config = ShadowSocksSlot().config;
  }
  {
    std::lock_guard lock(VmessSlot().mu);
    p.vmess_config = VmessSlot().config;
  }
  return p;
}

void StopAll() {
  // Port 0 closes whatever is in the slot and returns before the tunnel is needed, which is why
  // null will do.
  ReCreateHTTP(0, nullptr);
  ReCreateSocks(0, nullptr);
  ReCreateRedir(0, nullptr);
  ReCreateTProxy(0, nullptr);
  ReCreateMixed(0, nullptr);
  ReCreateShadowSocks("", nullptr);
  ReCreateVmess("", nullptr);
  ReCreateTuic({}, nullptr);
  PatchInboundListeners({}, nullptr, true);
  PatchTunnel({}, nullptr);
}

}  // namespace vornik
