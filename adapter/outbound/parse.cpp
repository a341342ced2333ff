/*
 * Turns one proxy's YAML mapping into an adapter. ParseAdapter reads the "type" text, finds its
 * row in a constant table and calls that row's builder with the mapping and the caller's preset.
 * The builder decodes the mapping into the option struct of that kind, checks it, and hands it
 * either to the kind's own constructor function or to NewUnsupported, which gets the kind name and
 * an identity derived from the option. Errors return to the caller at the first step that fails,
 * and the code keeps no mutable state between calls.
 */
#include "adapter/outbound/parse.h"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/builtin.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/ssh.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/unsupported.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"

namespace vornik::outbound {
namespace {

// The first port of a port-hopping text such as "443,8000-9000".
int FirstPort(std::string_view ranges) {
  // Stays 0 when the text is empty, starts with a non-number or holds a value too large for int,
  // because from_chars then leaves its output untouched. Parsing stops at the first character that
  // is not a digit, so "8000-9000" gives 8000.
  int port = 0;
  std::from_chars(ranges.data(), ranges.data() + ranges.size(), port);
  return port;
}

// A port of 0 counts as not set. With port 443 and "8000-9000" the result is 443; with port 0 it
// is 8000.
int PortOr(int port, std::string_view ranges) { return port != 0 ? port : FirstPort(ranges); }

// Takes its strings and options by value so that callers choose between copying and moving. Only
// the kinds with an XUDP setting pass the last argument; the others report false.
BaseOption Identity(std::string name, std::string addr, AdapterType type, bool udp, BasicOption basic,
                    bool xudp = false) {
  return BaseOption{std::move(name), std::move(addr), type, udp, xudp, std::move(basic)};
}

// Either setting is enough: the flag itself, or a packet encoding spelled exactly "xudp".
bool XUDPOf(bool xudp, const std::string& packet_encoding) { return xudp || packet_encoding == "xudp"; }

// ---- the identity each kind reports until its protocol is built -------------------

[[maybe_unused]] BaseOption IdentityOf(ShadowSocksOption& o) {
  // The overloads copy the name but move Basic out of the option, which is why they take a
  // non-const reference. The option's Basic must not be relied on after the call.
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Shadowsocks, o.UDP, std::move(o.Basic));
}
BaseOption IdentityOf(ShadowSocksROption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::ShadowsocksR, o.UDP, std::move(o.Basic));
}
[[maybe_unused]] BaseOption IdentityOf(Socks5Option& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Socks5, o.UDP, std::move(o.Basic));
}
[[maybe_unused]] BaseOption IdentityOf(HttpOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Http, false, std::move(o.Basic));
}
[[maybe_unused]] BaseOption IdentityOf(VmessOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Vmess, o.UDP, std::move(o.Basic),
                  XUDPOf(o.XUDP, o.PacketEncoding));
}
[[maybe_unused]] BaseOption IdentityOf(VlessOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Vless, o.UDP, std::move(o.Basic),
                  XUDPOf(o.XUDP, o.PacketEncoding));
}
[[maybe_unused]] BaseOption IdentityOf(TrojanOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Trojan, o.UDP, std::move(o.Basic));
}
BaseOption IdentityOf(SnellOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Snell, o.UDP, std::move(o.Basic));
}
// The QUIC-based kinds carry UDP by nature.
BaseOption IdentityOf(HysteriaOption& o) {
  // A configuration that gives only a port range still reports a usable address: Port 0 with Ports
  // "8000-9000" is shown with port 8000.
  return Identity(o.Name, ServerAddr(o.Server, PortOr(o.Port, o.Ports)), AdapterType::Hysteria, true,
                  std::move(o.Basic));
}
BaseOption IdentityOf(Hysteria2Option& o) {
  return Identity(o.Name, ServerAddr(o.Server, PortOr(o.Port, o.Ports)), AdapterType::Hysteria2, true,
                  std::move(o.Basic));
}
BaseOption IdentityOf(TuicOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Tuic, true, std::move(o.Basic));
}
BaseOption IdentityOf(WireGuardOption& o) {
  // Without top-level server keys the first of `peers` is the server.
  const WireGuardPeerOption& peer = o.Peer.Server.empty() && !o.Peers.empty() ? o.Peers.front() : o.Peer;
  // A top-level server wins over the list. If the chosen peer has no server either, the address is
  // left empty instead of being built from an empty host.
  std::string addr = peer.Server.empty() ? std::string() : ServerAddr(peer.Server, peer.Port);
  return Identity(o.Name, std::move(addr), AdapterType::WireGuard, o.UDP, std::move(o.Basic));
}
[[maybe_unused]] BaseOption IdentityOf(SshOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Ssh, false, std::move(o.Basic));
}
BaseOption IdentityOf(MieruOption& o) {
  // The port falls back to the start of PortRange when Port is 0, as with the port-hopping kinds.
  return Identity(o.Name, ServerAddr(o.Server, PortOr(o.Port, o.PortRange)), AdapterType::Mieru, o.UDP,
                  std::move(o.Basic));
}
BaseOption IdentityOf(AnyTLSOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::AnyTLS, o.UDP, std::move(o.Basic));
}
BaseOption IdentityOf(SudokuOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Sudoku, false, std::move(o.Basic));
}
BaseOption IdentityOf(MasqueOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::Masque, o.UDP, std::move(o.Basic));
}
BaseOption IdentityOf(TrustTunnelOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::TrustTunnel, o.UDP, std::move(o.Basic));
}
BaseOption IdentityOf(ShadowQuicOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::ShadowQuic, true, std::move(o.Basic));
}
BaseOption IdentityOf(OpenVPNOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::OpenVPN, o.UDP, std::move(o.Basic));
}
// The overlay networks have no single server.
BaseOption IdentityOf(TailscaleOption& o) {
  return Identity(o.Name, "", AdapterType::Tailscale, o.UDP, std::move(o.Basic));
}
BaseOption IdentityOf(ZeroTierOption& o) {
  return Identity(o.Name, "", AdapterType::ZeroTier, o.UDP, std::move(o.Basic));
}
BaseOption IdentityOf(EasyTierOption& o) {
  return Identity(o.Name, "", AdapterType::EasyTier, o.UDP, std::move(o.Basic));
}
BaseOption IdentityOf(GostRelayOption& o) {
  return Identity(o.Name, ServerAddr(o.Server, o.Port), AdapterType::GostRelay, o.UDP, std::move(o.Basic));
}

// ---- building ------------------------------------------------------------------------

using Builder = Result<ProxyAdapterPtr> (*)(const YAML::Node& mapping, const BasicOption& preset);

// Fills the option in a fixed order: preset values, then the mapping, then the option's own check,
// which therefore sees the decoded values. Of the preset, just these three fields are carried
// over; anything else in it is not applied here.
template <class O>
Error DecodeOption(const YAML::Node& mapping, const BasicOption& preset, O& option) {
  option.Basic.DialerForAPI = preset.DialerForAPI;
  option.Basic.Tunnel = preset.Tunnel;
  option.Basic.ProviderName = preset.ProviderName;
  if (auto err = ProxyDecoder().Decode(mapping, option)) return err;
  // The test is made at compile time, so an option type without a Check method still compiles and
  // counts as valid once decoded.
  if constexpr (requires { option.Check(); }) return option.Check();
  return {};
}

// A kind whose adapter is built by make(option).
template <class O, auto make>
Result<ProxyAdapterPtr> Build(const YAML::Node& mapping, const BasicOption& preset) {
  O option;
  if (auto err = DecodeOption(mapping, preset, option)) return err;
  // Reached only with a decoded and checked option. It is moved, so make owns it from here on, and
  // an error from make is returned as it is.
  return make(std::move(option));
}

// The kind is a reference parameter because a string_view cannot itself be a template value. It
// must therefore name a constant with static storage, not a literal.
template <std::string_view const& kind>
struct NotYet {
  template <class O>
  static Result<ProxyAdapterPtr> Make(O option) {
    // The overload is picked by the option type, so a new pending kind needs its own IdentityOf or
    // the table will not compile. Moving out of the option is harmless because Make holds it by
    // value and drops it on return.
    return NewUnsupported(kind, IdentityOf(option));
  }
};

// A kind that parses fully but has no wire protocol yet.
template <class O, std::string_view const& kind>
Result<ProxyAdapterPtr> Pending(const YAML::Node& mapping, const BasicOption& preset) {
  // Going through Build means a pending kind is decoded and checked like a finished one: a bad
  // mapping gives an error, not an unsupported adapter.
  return Build<O, NotYet<kind>::template Make<O>>(mapping, preset);
}

// These wrappers give Build a function that takes the option alone and returns
// Result<ProxyAdapterPtr>.
Result<ProxyAdapterPtr> MakeDirect(DirectOption o) { return NewDirectWithOption(std::move(o)); }
Result<ProxyAdapterPtr> MakeReject(RejectOption o) { return NewRejectWithOption(std::move(o)); }
Result<ProxyAdapterPtr> MakeDns(DnsOption o) { return NewDnsWithOption(std::move(o)); }

// Named constants let the same text serve as the table key and as the template argument of
// Pending.
constexpr std::string_view kSs = "ss", kSsr = "ssr", kSocks5 = "socks5", kHttp = "http", kVmess = "vmess",
                           kVless = "vless", kTrojan = "trojan", kSnell = "snell", kHysteria = "hysteria",
                           kHysteria2 = "hysteria2", kTuic = "tuic", kWireGuard = "wireguard", kSsh = "ssh",
                           kMieru = "mieru", kAnyTLS = "anytls", kSudoku = "sudoku", kMasque = "masque",
                           kTrustTunnel = "trusttunnel", kShadowQuic = "shadowquic", kOpenVPN = "openvpn",
                           kTailscale = "tailscale", kZeroTier = "zerotier", kEasyTier = "easytier",
                           kGostRelay = "gost-relay";

// One table row, pairing the text accepted in "type" with the function that builds it.
struct Kind {
  std::string_view type;
  Builder build;
};

// The search takes the first match, so a second row with the same text would never be reached;
// otherwise row order has no effect. Giving a pending kind a real adapter means changing its row
// from Pending to Build with the new make function.
constexpr Kind kKinds[] = {
    {"direct", Build<DirectOption, MakeDirect>},
    {"reject", Build<RejectOption, MakeReject>},
    {"dns", Build<DnsOption, MakeDns>},
    {"rematch", Build<RematchOption, NewRematch>},
    {kSs, Build<ShadowSocksOption, NewShadowSocks>},
    {kSsr, Pending<ShadowSocksROption, kSsr>},
    {kSocks5, Build<Socks5Option, NewSocks5>},
    {kHttp, Build<HttpOption, NewHttp>},
    {kVmess, Build<VmessOption, NewVmess>},
    {kVless, Build<VlessOption, NewVless>},
    {kTrojan, Build<TrojanOption, NewTrojan>},
    {kSnell, Pending<SnellOption, kSnell>},
    {kHysteria, Pending<HysteriaOption, kHysteria>},
    {kHysteria2, Pending<Hysteria2Option, kHysteria2>},
    {kTuic, Pending<TuicOption, kTuic>},
    {kWireGuard, Pending<WireGuardOption, kWireGuard>},
    {kSsh, Build<SshOption, NewSsh>},
    {kMieru, Pending<MieruOption, kMieru>},
    {kAnyTLS, Pending<AnyTLSOption, kAnyTLS>},
    {kSudoku, Pending<SudokuOption, kSudoku>},
    {kMasque, Pending<MasqueOption, kMasque>},
    {kTrustTunnel, Pending<TrustTunnelOption, kTrustTunnel>},
    {kShadowQuic, Pending<ShadowQuicOption, kShadowQuic>},
    {kOpenVPN, Pending<OpenVPNOption, kOpenVPN>},
    {kTailscale, Pending<TailscaleOption, kTailscale>},
    {kZeroTier, Pending<ZeroTierOption, kZeroTier>},
    {kEasyTier, Pending<EasyTierOption, kEasyTier>},
    {kGostRelay, Pending<GostRelayOption, kGostRelay>},
};

}  // namespace

// The map test comes before the lookup because yaml-cpp throws when a scalar is indexed by key.
Result<ProxyAdapterPtr> ParseAdapter(const YAML::Node& mapping, const BasicOption& preset) {
  std::string type;
  if (!mapping.IsMap()) return Errorf("missing type");
  // Indexing a const node does not add the key; a missing one yields an undefined node.
  const YAML::Node node = mapping["type"];
  // The order matters: yaml-cpp throws if an undefined node is asked whether it is null. A missing
  // key, an empty value and a value that fails to decode as text share one message.
  if (!node.IsDefined() || node.IsNull() || structure::Decoder().DecodeValue("type", node, type))
    return Errorf("missing type");
  for (const Kind& kind : kKinds) {
    // The comparison is exact and case-sensitive, so "ss" matches but "SS" falls through to the
    // error below.
    if (kind.type == type) return kind.build(mapping, preset);
  }
  return Errorf("unsupport proxy type: %s", type);
}

}  // namespace vornik::outbound
