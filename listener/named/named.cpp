// Named listeners of the "listeners" section: mixed, SOCKS, HTTP and port
// forwards are served here; other kinds are parsed and kept in the registry
// but fail to listen until their protocol servers exist.
#include <algorithm>
#include <charconv>
#include <mutex>

#include <yaml-cpp/yaml.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/structure/structure.h"
#include "component/ca/ca.h"
#include "component/http/tls_stream.h"
#include "listener/tunnel/forward.h"
#include "log/log.h"

namespace vornik {

namespace {

using namespace std::chrono_literals;

// Turns entries of the "listeners" section into listener objects and keeps the running ones in a
// registry keyed by name. ParseListener checks the type, decodes the options, expands the port
// text into addresses and builds one of three NamedBase subclasses, without opening a socket.
// PatchInboundListeners then compares each parsed listener's config with the running one of that
// name, closes the old one if they differ, and calls Listen on the new one. Equality rests on a
// canonical dump of the options, so a reload leaves unchanged listeners running. The registry has
// one mutex, and ProxyServer and TunnelListener each guard their open sockets with their own.
struct UserOption {
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{Field("username", &UserOption::Username), Field("password", &UserOption::Password)};
  }
};

// Settings shared by the listener kinds. Kinds not served here are decoded into this struct alone,
// so their other keys are not checked.
struct BaseOption {
  std::string Name;
  std::string Listen = "0.0.0.0";
  // Text rather than a number, because it may hold a list with ranges; ParsePorts expands it. Left
  // empty, it yields a single address with port 0.
  std::string Port;
  std::string Rule;
  std::string Proxy;
  int RoutingMark = 0;
  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("name", &BaseOption::Name),
        Field("listen,omitempty", &BaseOption::Listen),
        Field("port,omitempty", &BaseOption::Port),
        Field("rule,omitempty", &BaseOption::Rule),
        Field("proxy,omitempty", &BaseOption::Proxy),
        Field("routing-mark,omitempty", &BaseOption::RoutingMark),
    };
  }
};

struct ProxyServerOption {
  BaseOption Base;
  // Optional so that a missing key and an empty list stay distinct: ParseListener takes the
  // default auth store for the first and NilAuthStore for the second.
  std::optional<std::vector<UserOption>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // Kept as a raw node because TlsWrap only asks whether it is present.
  YAML::Node RealityConfig;
  bool UDP = true;
  static constexpr auto Fields() {
    using O = ProxyServerOption;
    using structure::Field;
    return std::tuple{
        Field(",squash", &O::Base),
        Field("users,omitempty", &O::Users),
        Field("certificate,omitempty", &O::Certificate),
        Field("private-key,omitempty", &O::PrivateKey),
        Field("client-auth-type,omitempty", &O::ClientAuthType),
        Field("client-auth-cert,omitempty", &O::ClientAuthCert),
        Field("ech-key,omitempty", &O::EchKey),
        Field("reality-config,omitempty", &O::RealityConfig),
        Field("udp,omitempty", &O::UDP),
    };
  }
};

struct TunnelOption {
  BaseOption Base;
  // Empty means both tcp and udp; TunnelListener::Listen fills that in.
  std::vector<std::string> Network;
  std::string Target;
  static constexpr auto Fields() {
    using O = TunnelOption;
    using structure::Field;
    return std::tuple{
        Field(",squash", &O::Base),
        Field("network,omitempty", &O::Network),
        Field("target", &O::Target),
    };
  }
};

// One decoder shared by every kind, built on first use; initialization of a function-local static
// is thread-safe.
const structure::Decoder& InboundDecoder() {
  static const structure::Decoder d(
      structure::Option{.weakly_typed_input = true, .key_replacer = structure::DefaultKeyReplacer});
  return d;
}

// The type names ParseListener accepts. The check against this list comes before the branches on
// type, so a newly served kind has to be listed here as well. Names without a branch of their own
// become Unavailable.
constexpr std::string_view kTypes[] = {"tun",    "http",     "tuic",       "mieru",      "mixed",
                                       "redir",  "vless",    "vmess",      "snell",      "socks",
                                       "tproxy", "trojan",   "tunnel",     "anytls",     "sudoku",
                                       "hysteria2", "shadowquic", "shadowsocks", "trusttunnel", "hysteria2-realm"};

// Map keys sorted at every level, so equal options compare equal whatever
// order the document wrote them in.
YAML::Node Canonical(const YAML::Node& n) {
  if (n.IsMap()) {
    // A std::map, not a sorted vector: assigning YAML nodes rebinds the
    // nodes they share with the document.
    std::map<std::string, YAML::Node> items;
    // Keys are read as strings, and emplace keeps the first value if a key occurs twice.
    for (const auto& kv : n) items.emplace(kv.first.as<std::string>(), Canonical(kv.second));
    YAML::Node out(YAML::NodeType::Map);
    // Inserting in the map's order fixes the order of the dump: {port: 1, name: a} and {name: a,
    // port: 1} both come out with name first.
    for (const auto& [k, v] : items) out[k] = v;
    return out;
  }
  // Sequences keep their order, so reordering the users of a listener counts as a change and
  // restarts it.
  if (n.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    for (const auto& v : n) out.push_back(Canonical(v));
    return out;
  }
  // A clone, so the canonical tree shares no nodes with the caller's document.
  return YAML::Clone(n);
}

// The identity of a listener's settings: its name, and the type plus canonical YAML as text.
class Config final : public InboundConfig {
 public:
  Config(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
  const std::string& Name() const override { return name_; }
  // Compares the text alone. The name needs no test of its own, since the text is dumped from the
  // whole entry, name included. A different InboundConfig class makes the cast null and compares
  // unequal.
  bool Equal(const InboundConfig& other) const override {
    auto* o = dynamic_cast<const Config*>(&other);
    return o && o->text_ == text_;
  }

 private:
  std::string name_;
  std::string text_;
};

// "7890-7892,8000" → 7890 7891 7892 8000.
Result<std::vector<int>> ParsePorts(std::string_view text) {
  std::vector<int> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop after this part.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Empty parts are skipped, so "80,,81" gives 80 and 81, and blank text gives an empty list
    // rather than an error.
    if (part.empty()) continue;
    auto dash = part.find('-');
    // The whole part has to be digits that fit: "80x" stops before the end, and a huge number sets
    // ec. The lower bound matters for "80--1", whose second half parses as -1.
    auto num = [](std::string_view s, int& v) {
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      return ec == std::errc() && end == s.data() + s.size() && v >= 0 && v <= 65535;
    };
    int lo = 0, hi = 0;
    if (dash == std::string_view::npos) {
      if (!num(part, lo)) return Errorf("invalid port: %s", part);
      // Splits at the first dash, so "1-2-3" fails on its second half "2-3" and "-5" on its empty
      // first half. "90-80" is refused because lo exceeds hi.
      hi = lo;
    } else if (!num(part.substr(0, dash), lo) || !num(part.substr(dash + 1), hi) || lo > hi) {
      return Errorf("invalid port range: %s", part);
    }
    // Both ends are included. The counter is an int, so a range ending at 65535 steps to 65536 and
    // stops; a 16-bit counter would wrap to 0 and loop forever.
    for (int p = lo; p <= hi; ++p) out.push_back(p);
  }
  return out;
}

std::vector<std::string> AddressList(const BaseOption& o, const std::vector<int>& ports) {
  std::vector<std::string> out;
  std::string host = o.Listen;
  if (ports.empty()) out.push_back(JoinHostPort(host, "0"));
  for (int p : ports) out.push_back(JoinHostPort(host, std::to_string(p)));
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

// Common part of the listener kinds: the name, the configured addresses and the config that
// PatchInboundListeners compares. Subclasses add the sockets.
class NamedBase : public InboundListener {
 public:
  NamedBase(std::string type, BaseOption base, std::vector<std::string> addresses, std::string canonical)
      : type_(std::move(type)), base_(std::move(base)), addresses_(std::move(addresses)),
        config_(base_.Name, type_ + "\n" + canonical) {}
  const std::string& Name() const override { return base_.Name; }
  const InboundConfig& Config() const override { return config_; }
  std::string RawAddress() const override { return Join(addresses_); }

 protected:
  // What the tunnel learns about connections from this listener: its name, and the rule and proxy
  // set for it.
  Additions MakeAdditions() const {
    return {WithInName(base_.Name), WithSpecialRules(base_.Rule), WithSpecialProxy(base_.Proxy)};
  }
  std::string type_;
  BaseOption base_;
  std::vector<std::string> addresses_;
  // Must stay declared after type_ and base_: members are initialized in declaration order, and
  // this one reads both, the constructor's parameters having been moved from by then. The
  // qualified name is needed because the Config() method hides the class here.
  vornik::Config config_;
};

// Stands in for a kind that is known but not served. Parsing succeeds, so a bad port is still
// reported, and the failure comes from Listen, which PatchInboundListeners logs before going on to
// the next listener.
class Unavailable final : public NamedBase {
 public:
  using NamedBase::NamedBase;
  std::string Address() const override { return RawAddress(); }
  Error Listen(TunnelPtr) override { return Errorf("%s listener is not available in this build", type_); }
  void Close() override {}
};

// Serves mixed, socks and http: one TCP listener per address and, unless the type is http or udp
// is off, a UDP listener on the same port.
class ProxyServer final : public NamedBase {
 public:
  ProxyServer(std::string type, ProxyServerOption o, std::vector<std::string> addresses, std::string canonical,
              AuthStorePtr store, inbound::Wrap wrap)
      : NamedBase(std::move(type), o.Base, std::move(addresses), std::move(canonical)),
        udp_(o.UDP && type_ != "http"),
        store_(std::move(store)),
        wrap_(std::move(wrap)) {}
  ~ProxyServer() override { Close(); }

  // The addresses actually bound, which differ from the configured ones when port 0 was asked for.
  // Before Listen and after Close it falls back to the configured text.
  std::string Address() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : tcp_) out.push_back(l->Address());
    return out.empty() ? RawAddress() : Join(out);
  }

  Error Listen(TunnelPtr tunnel) override {
    std::lock_guard lock(mu_);
    Additions additions = MakeAdditions();
    // Shared by all addresses of this listener: the SOCKS5 handshake records a client here on UDP
    // ASSOCIATE, and the UDP listeners hold the same object.
    auto associations = std::make_shared<inbound::Associations>();
    inbound::ServeContext ctx{tunnel, additions, associations, static_cast<bool>(wrap_)};
    inbound::Serve serve = type_ == "http"    ? inbound::HTTPServe(ctx)
                           : type_ == "socks" ? inbound::SocksServe(ctx)
                                              : inbound::MixedServe(ctx);
    // True only when the entry has no users key, since ParseListener otherwise replaces the
    // default store, even for an empty list.
    bool lan_check = store_ == DefaultAuthStore();
    for (const auto& address : addresses_) {
      auto l = inbound::TcpListener::Listen(
          address,
          {.lan_check = lan_check, .store = store_, .routing_mark = base_.RoutingMark, .wrap = wrap_,
           .client_speaks_first = true},
          serve);
      if (!l) {
        // All or nothing: one failed address closes those already opened. CloseLocked, not Close,
        // because mu_ is already held and a std::mutex cannot be locked twice by one thread.
        CloseLocked();
        return l.error();
      }
      tcp_.push_back(*l);
      if (!udp_) continue;
      std::string_view host, port;
      SplitHostPort(address, host, port);
      // Takes the port the TCP listener really got, not the configured one: with port 0 and TCP on
      // 40123, UDP is opened on 40123 too.
      auto u = inbound::SocksUdpListener::Listen(
          JoinHostPort(host, std::to_string((*l)->LocalAddr().port)), tunnel, additions,
          {.lan_check = lan_check, .store = store_, .associations = associations, .routing_mark = base_.RoutingMark});
      if (!u) {
        CloseLocked();
        return u.error();
      }
      udp_listeners_.push_back(*u);
    }
    std::vector<std::string> actual;
    for (const auto& l : tcp_) actual.push_back(l->Address());
    const char* what = type_ == "http" ? "HTTP[%s] proxy listening at: %s"
                       : type_ == "socks" ? "SOCKS[%s] proxy listening at: %s"
                                          : "Mixed(http+socks)[%s] proxy listening at: %s";
    log::Infoln(what, base_.Name, Join(actual));
    return {};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    CloseLocked();
  }

 private:
  // Needs mu_ held by the caller. Clearing the lists makes a second close harmless, which matters
  // because the destructor closes again after an explicit Close.
  void CloseLocked() {
    for (auto& l : tcp_) l->Close();
    for (auto& u : udp_listeners_) u->Close();
    tcp_.clear();
    udp_listeners_.clear();
  }

  bool udp_;
  AuthStorePtr store_;
  inbound::Wrap wrap_;
  // Guards tcp_ and udp_listeners_; mutable so that the const Address() can lock it.
  mutable std::mutex mu_;
  std::vector<inbound::TcpListenerPtr> tcp_;
  std::vector<inbound::SocksUdpListenerPtr> udp_listeners_;
};

// Forwards connections and datagrams to one fixed target, with one forward per address and
// network.
class TunnelListener final : public NamedBase {
 public:
  TunnelListener(TunnelOption o, std::vector<std::string> addresses, std::string canonical)
      : NamedBase("tunnel", o.Base, std::move(addresses), std::move(canonical)), option_(std::move(o)) {}
  ~TunnelListener() override { Close(); }

  std::string Address() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& f : forwards_) out.push_back(f->Address());
    return out.empty() ? RawAddress() : Join(out);
  }

  Error Listen(TunnelPtr tunnel) override {
    std::lock_guard lock(mu_);
    // Two addresses with no network given make four forwards: tcp and udp for each.
    std::vector<std::string> networks = option_.Network.empty() ? std::vector<std::string>{"tcp", "udp"}
                                                                : option_.Network;
    for (const auto& address : addresses_) {
      for (const auto& n : networks) {
        if (n != "tcp" && n != "udp") continue;
        auto f = inbound::NewForward(n, address, option_.Target, "", tunnel, MakeAdditions());
        // As in ProxyServer, one failure undoes the forwards already open. They are closed inline
        // because Close() would lock mu_ again.
        if (!f) {
          for (auto& x : forwards_) x->Close();
          forwards_.clear();
          return f.error();
        }
        log::Infoln("Tunnel[%s](%s/%s) proxy listening at: %s", base_.Name, n, option_.Target, (*f)->Address());
        forwards_.push_back(*f);
      }
    }
    return {};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    for (auto& f : forwards_) f->Close();
    forwards_.clear();
  }

 private:
  TunnelOption option_;
  mutable std::mutex mu_;
  std::vector<inbound::ForwardPtr> forwards_;
};

// TLS in front of an accepted connection, the handshake bounded in time.
Result<inbound::Wrap> TlsWrap(const ProxyServerOption& o) {
  bool reality = o.RealityConfig.IsDefined() && !o.RealityConfig.IsNull();
  ca::ClientAuth client_auth = ca::ParseClientAuthType(o.ClientAuthType);
  // A client certificate authority given without an auth type would otherwise go unused, so it
  // implies the strictest mode.
  if (client_auth == ca::ClientAuth::None && !o.ClientAuthCert.empty()) client_auth = ca::ClientAuth::RequireAndVerify;
  // Checked before the certificate is loaded, so the conflicts with certificate and client-auth
  // are reported ahead of the general refusal.
  if (reality) {
    if (!o.Certificate.empty()) return Error::New("certificate is unavailable in reality");
    if (client_auth != ca::ClientAuth::None) return Error::New("client-auth is unavailable in reality");
    return Error::New("reality is not available in this build");
  }
  // An empty Wrap means plain connections; ProxyServer::Listen tests it as a bool to tell the
  // protocol servers whether TLS is in front.
  if (o.Certificate.empty() && o.PrivateKey.empty()) return inbound::Wrap();
  auto config = ca::GetServerTLSConfig(
      {.certificate = o.Certificate, .private_key = o.PrivateKey, .client_auth = client_auth,
       .client_auth_cert = o.ClientAuthCert});
  if (!config) return config.error();
  // Loaded once at parse time, so a bad certificate fails ParseListener, and then shared by all
  // connections.
  auto shared = std::make_shared<ca::ServerConfig>(std::move(*config));
  return inbound::Wrap([shared](net::StreamPtr conn) -> boost::asio::awaitable<Result<net::StreamPtr>> {
    auto tls = std::make_shared<http::TlsStream>(conn, shared->native_handle());
    conn->SetDeadline(net::Clock::now() + 10s);
    Error err = co_await tls->Handshake(false);
    // Lifted before the result is looked at; left in place, it would cut off an established
    // connection ten seconds after it was accepted.
    conn->SetDeadline(net::kNoDeadline);
    if (err) co_return err;
    co_return net::StreamPtr(tls);
  });
}

struct NamedRegistry {
  std::mutex mu;
  std::map<std::string, InboundListenerPtr> listeners;
};
// Allocated and never freed, so no listener is destroyed during static destruction at exit, when
// things it uses may already be gone.
NamedRegistry& Named() {
  static auto* r = new NamedRegistry();
  return *r;
}

}  // namespace

Result<InboundListenerPtr> ParseListener(const YAML::Node& options) {
  // Subscripting a scalar node throws in yaml-cpp, so anything but a map is treated as having no
  // type.
  YAML::Node type_node = options.IsMap() ? options["type"] : YAML::Node();
  // IsDefined has to come first: a lookup that found nothing gives an invalid node, on which
  // IsNull throws.
  if (!type_node.IsDefined() || type_node.IsNull()) return Error::New("missing type");
  std::string type;
  if (auto err = InboundDecoder().DecodeValue("type", type_node, type)) return err;
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes))
    return Errorf("unsupport proxy type: %s", type);
  // Taken from the raw options, not the decoded struct, so a change to a key this program does not
  // decode also counts as a change.
  std::string canonical = YAML::Dump(Canonical(options));

  if (type == "mixed" || type == "socks" || type == "http") {
    ProxyServerOption o;
    if (auto err = InboundDecoder().Decode(options, o)) return err;
    auto ports = ParsePorts(o.Base.Port);
    if (!ports) return ports.error();
    AuthStorePtr store = DefaultAuthStore();
    if (o.Users) {
      std::vector<AuthUser> users;
      for (const auto& u : *o.Users) users.push_back({u.Username, u.Password});
      store = users.empty() ? NilAuthStore() : NewAuthStore(NewAuthenticator(users));
    }
    auto wrap = TlsWrap(o);
    if (!wrap) return wrap.error();
    // Built before o is moved into the listener; the same order holds in the other branches.
    auto addresses = AddressList(o.Base, *ports);
    return InboundListenerPtr(std::make_shared<ProxyServer>(type, std::move(o), std::move(addresses),
                                                            std::move(canonical), std::move(store), *wrap));
  }
  if (type == "tunnel") {
    TunnelOption o;
    if (auto err = InboundDecoder().Decode(options, o)) return err;
    auto ports = ParsePorts(o.Base.Port);
    if (!ports) return ports.error();
    // Only checks the target, so a bad one fails at parse time; the listener keeps the text and
    // passes that to each forward.
    if (!SocksAddr::Parse(o.Target)) return Errorf("invalid target address %s", o.Target);
    auto addresses = AddressList(o.Base, *ports);
    return InboundListenerPtr(std::make_shared<TunnelListener>(std::move(o), std::move(addresses), canonical));
  }
  BaseOption o;
  if (auto err = InboundDecoder().Decode(options, o)) return err;
  auto ports = ParsePorts(o.Port);
  if (!ports) return ports.error();
  auto addresses = AddressList(o, *ports);
  return InboundListenerPtr(std::make_shared<Unavailable>(type, std::move(o), std::move(addresses), canonical));
}

// The lock is held throughout, Listen and Close calls included, so two patches cannot interleave.
// A listener that fails to start does not stop the others.
void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& listeners, TunnelPtr tunnel,
                           bool drop_missing) {
  NamedRegistry& r = Named();
  std::lock_guard lock(r.mu);
  for (const auto& [name, listener] : listeners) {
    auto it = r.listeners.find(name);
    if (it != r.listeners.end()) {
      // The running listener stays and the newly parsed one is dropped unopened, so existing
      // sockets are not disturbed.
      if (it->second->Config().Equal(listener->Config())) continue;
      // Closed before the new one listens, since both may want the same port. If the new one then
      // fails, the name is absent from the registry, so the next patch tries it again.
      it->second->Close();
      r.listeners.erase(it);
    }
    if (auto err = listener->Listen(tunnel)) {
      log::Errorln("Listener %s listen err: %s", name, err.Message());
      continue;
    }
    r.listeners[name] = listener;
  }
  if (!drop_missing) return;
  for (auto it = r.listeners.begin(); it != r.listeners.end();) {
    // Tests against the names given, not those that started. erase returns the next iterator, so
    // the loop advances by itself only when it keeps an entry.
    if (listeners.count(it->first) == 0) {
      it->second->Close();
      it = r.listeners.erase(it);
    } else {
      ++it;
    }
  }
}

// A snapshot in name order. The shared pointers keep each listener object alive for the caller
// even if a later patch closes and drops it.
std::vector<InboundListenerPtr> NamedListeners() {
  NamedRegistry& r = Named();
  std::lock_guard lock(r.mu);
  std::vector<InboundListenerPtr> out;
  for (const auto& [name, l] : r.listeners) out.push_back(l);
  return out;
}

}  // namespace vornik
