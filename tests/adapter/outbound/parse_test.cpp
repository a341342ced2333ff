/*
 * Feeds small YAML proxy mappings to ParseAdapter and checks either the adapter that comes out or
 * the exact text of the error. Most failure tests are tables of mapping and message run through
 * FailureOf. Later tests also dial through the parsed adapter to see that unsupported kinds and
 * options refuse traffic, and the last ones decode option records without building an adapter.
 */
#include "adapter/outbound/parse.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "adapter/outbound/options.h"
#include "log/log.h"

namespace vornik::outbound {
namespace {

// An omitted preset stands for a mapping that was loaded without any values supplied by the
// parser.
Result<ProxyAdapterPtr> Parse(const std::string& yaml, const BasicOption& preset = {}) {
  return ParseAdapter(YAML::Load(yaml), preset);
}

// Turns success into the word "ok", so one table can hold accepted and refused mappings side by
// side.
std::string FailureOf(const std::string& yaml) {
  auto r = Parse(yaml);
  return r.ok() ? "ok" : r.error().Message();
}

// ---- one minimal mapping per kind -------------------------------------------------

struct KindCase {
  // Also the source of the expected name, which the test reads back out of this text.
  std::string yaml;
  AdapterType type;
  // What Addr() must give, as host:port, or empty for kinds that have no single server.
  std::string addr;
  // What SupportUDP() must give. Several kinds are true without a udp key, such as direct,
  // hysteria2, tuic and shadowquic; others, such as ss and vless, are true here only where the row
  // sets it.
  bool udp;
};

TEST(ParseAdapter, MinimalMappingOfEveryKind) {
  // Some rows carry a rule beyond being minimal. A quoted port '8388' is accepted as a number, and
  // the IPv6 server ::1 gains brackets in "[::1]:1080". With a list of ports the address shows the
  // first one, so '2000-3000,4000' gives h:2000 and 2090-2099 gives h:2090. A wireguard entry with
  // peers takes its address from the first peer, p1:1.
  const KindCase cases[] = {
      {"{type: direct, name: d}", AdapterType::Direct, "", true},
      {"{type: reject, name: r}", AdapterType::Reject, "", true},
      {"{type: dns, name: n}", AdapterType::Dns, "", true},
      {"{type: rematch, name: m, target-sub-rule: sub}", AdapterType::Rematch, "", true},
      {"{type: ss, name: a, server: 1.2.3.4, port: 8388, password: p, cipher: aes-128-gcm}",
       AdapterType::Shadowsocks, "1.2.3.4:8388", false},
      {"{type: ss, name: a, server: 1.2.3.4, port: '8388', password: 'AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=', cipher: 2022-blake3-aes-256-gcm, udp: true}",
       AdapterType::Shadowsocks, "1.2.3.4:8388", true},
      {"{type: ssr, name: a, server: h, port: 1, password: p, cipher: chacha20-ietf, obfs: "
       "tls1.2_ticket_auth_compatible, protocol: auth_aes128_md5}",
       AdapterType::ShadowsocksR, "h:1", false},
      {"{type: socks5, name: a, server: '::1', port: 1080, udp: true}", AdapterType::Socks5, "[::1]:1080", true},
      {"{type: http, name: a, server: h, port: 8080}", AdapterType::Http, "h:8080", false},
      {"{type: vmess, name: a, server: h, port: 443, uuid: u, alterId: 0, cipher: auto}", AdapterType::Vmess,
       "h:443", false},
      {"{type: vless, name: a, server: h, port: 443, uuid: u, udp: true}", AdapterType::Vless, "h:443", true},
      {"{type: trojan, name: a, server: h, port: 443, password: p}", AdapterType::Trojan, "h:443", false},
      {"{type: snell, name: a, server: h, port: 1, psk: k}", AdapterType::Snell, "h:1", false},
      {"{type: hysteria, name: a, server: h, ports: '2000-3000,4000', up: 30, down: 200 Mbps}",
       AdapterType::Hysteria, "h:2000", true},
      {"{type: hysteria2, name: a, server: h, port: 443}", AdapterType::Hysteria2, "h:443", true},
      {"{type: tuic, name: a, server: h, port: 443, uuid: u, password: p}", AdapterType::Tuic, "h:443", true},
      {"{type: wireguard, name: a, private-key: k, server: 10.0.0.1, port: 51820, udp: true}",
       AdapterType::WireGuard, "10.0.0.1:51820", true},
      {"{type: wireguard, name: a, private-key: k, peers: [{server: p1, port: 1}, {server: p2, port: 2}]}",
       AdapterType::WireGuard, "p1:1", false},
      {"{type: ssh, name: a, server: h, port: 22, username: u}", AdapterType::Ssh, "h:22", false},
      {"{type: mieru, name: a, server: h, port-range: 2090-2099, transport: TCP, username: u, password: p}",
       AdapterType::Mieru, "h:2090", false},
      {"{type: anytls, name: a, server: h, port: 443, password: p}", AdapterType::AnyTLS, "h:443", false},
      {"{type: sudoku, name: a, server: h, port: 443, key: k}", AdapterType::Sudoku, "h:443", false},
      {"{type: masque, name: a, server: h, port: 443, private-key: k, public-key: K}", AdapterType::Masque,
       "h:443", false},
      {"{type: trusttunnel, name: a, server: h, port: 443}", AdapterType::TrustTunnel, "h:443", false},
      {"{type: shadowquic, name: a, server: h, port: 443}", AdapterType::ShadowQuic, "h:443", true},
      {"{type: openvpn, name: a, server: h, port: 1194, ca: pem}", AdapterType::OpenVPN, "h:1194", false},
      {"{type: tailscale, name: a, udp: true}", AdapterType::Tailscale, "", true},
      {"{type: zerotier, name: a, network: 8056c2e21c000001}", AdapterType::ZeroTier, "", false},
      {"{type: easytier, name: a}", AdapterType::EasyTier, "", false},
      {"{type: gost-relay, name: a, server: h, port: 8443}", AdapterType::GostRelay, "h:8443", false},
  };
  for (const auto& c : cases) {
    // Adds the mapping to a failure message, because the checks below are the same for each row.
    SCOPED_TRACE(c.yaml);
    auto r = Parse(c.yaml);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const ProxyAdapterPtr& a = r.value();
    EXPECT_EQ(a->Type(), c.type);
    EXPECT_EQ(a->Addr(), c.addr);
    EXPECT_EQ(a->SupportUDP(), c.udp);
    EXPECT_EQ(a->Name(), YAML::Load(c.yaml)["name"].as<std::string>());
  }
}

// A mapping with only `type` names every required key of the kind.
TEST(ParseAdapter, MissingRequiredKeys) {
  // The missing keys are expected in one message, in alphabetical order and separated by commas,
  // so a user sees them together. Kinds with another way to give the port do not list it: hysteria
  // takes ports, mieru takes port-range, and wireguard can take its servers from peers.
  const std::pair<std::string, std::string> cases[] = {
      {"direct", "name"},
      {"reject", "name"},
      {"dns", "name"},
      {"rematch", "name"},
      {"ss", "cipher, name, password, port, server"},
      {"ssr", "cipher, name, obfs, password, port, protocol, server"},
      {"socks5", "name, port, server"},
      {"http", "name, port, server"},
      {"vmess", "alterId, cipher, name, port, server, uuid"},
      {"vless", "name, port, server, uuid"},
      {"trojan", "name, password, port, server"},
      {"snell", "name, port, psk, server"},
      {"hysteria", "down, name, server, up"},
      {"hysteria2", "name, server"},
      {"tuic", "name, port, server"},
      {"wireguard", "name, private-key"},
      {"ssh", "name, port, server, username"},
      {"mieru", "name, password, server, transport, username"},
      {"anytls", "name, password, port, server"},
      {"sudoku", "key, name, port, server"},
      {"masque", "name, port, private-key, public-key, server"},
      {"trusttunnel", "name, port, server"},
      {"shadowquic", "name, port, server"},
      {"openvpn", "ca, name, port, server"},
      {"tailscale", "name"},
      {"zerotier", "name, network"},
      {"easytier", "name"},
      {"gost-relay", "name, port, server"},
  };
  for (const auto& [type, keys] : cases) {
    // The quotes in the message hold the path of the group being decoded, which is empty at the
    // top level; compare 'reality-opts' in BadValueTypes.
    EXPECT_EQ(FailureOf("{type: " + type + "}"), "'' has unset fields: " + keys) << type;
  }
  // The case the profile docs warn about: a socks5 entry without its port.
  EXPECT_EQ(FailureOf("{type: socks5, name: a, server: h}"), "'' has unset fields: port");
}

TEST(ParseAdapter, BadValueTypes) {
  // Conversion depends on the target type: text is tried as a number for port, but the quoted
  // 'yes' is refused for udp. An error inside a group names the group, as with the public-key
  // missing from reality-opts. The last row has two bad fields, and both errors are expected,
  // joined by a comma, so decoding must go on after the first.
  const std::pair<std::string, std::string> cases[] = {
      {"{type: socks5, name: a, server: h, port: abc}",
       "cannot parse 'port' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"{type: socks5, name: a, server: h, port: 1, udp: 'yes'}",
       "'udp' expected type 'bool', got unconvertible type 'string'"},
      {"{type: vmess, name: a, server: h, port: 1, uuid: u, alterId: 0, cipher: auto, ws-opts: /path}",
       "'ws-opts' expected a map, got 'string'"},
      {"{type: vless, name: a, server: h, port: 1, uuid: u, reality-opts: {short-id: ab}}",
       "'reality-opts' has unset fields: public-key"},
      {"{type: trojan, name: a, server: h, port: 1, password: p, alpn: {h2: 1}}", "'alpn' is not a slice"},
      {"{type: ss, name: [a], server: h, port: x, password: p, cipher: none}",
       "'name' expected type 'string', got unconvertible type '[]interface {}',"
       "cannot parse 'port' as int: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(FailureOf(yaml), want) << yaml;
}

TEST(ParseAdapter, TypeDispatchFailures) {
  // The type has to be a YAML string. A number, a list, a null and a document that is no mapping
  // at all give the same answer as a missing key.
  EXPECT_EQ(FailureOf("{name: a, server: h, port: 1}"), "missing type");
  EXPECT_EQ(FailureOf("{type: 5, name: a}"), "missing type");
  EXPECT_EQ(FailureOf("{type: [ss], name: a}"), "missing type");
  EXPECT_EQ(FailureOf("{type: ~, name: a}"), "missing type");
  EXPECT_EQ(FailureOf("just text"), "missing type");
  EXPECT_EQ(FailureOf("[type, ss]"), "missing type");
  EXPECT_EQ(FailureOf("{type: foo, name: a}"), "unsupport proxy type: foo");
  // Kind names are case-sensitive: "ss" is known, "SS" is not.
  EXPECT_EQ(FailureOf("{type: SS, name: a}"), "unsupport proxy type: SS");
}

TEST(ParseAdapter, ClosedVocabularies) {
  // The accepted words differ by kind, so a word that is valid for one can fail for another: xhttp
  // passes for vless but not for vmess, h2 for vmess but not for trojan, and rc4-md5 for ssr but
  // not in trojan's ss-opts. Upper case passes for the ss-opts method. Most messages begin with
  // the kind and the proxy's name, while the failed ss plugin is reported with the address, "ss
  // h:1".
  const std::pair<std::string, std::string> cases[] = {
      {"{type: ss, name: a, server: h, port: 1, password: p, cipher: aes-512-gcm}",
       "ss a: unsupported cipher: aes-512-gcm"},
      {"{type: ssr, name: a, server: h, port: 1, password: p, cipher: rc4-md5, obfs: plain, protocol: origin}", "ok"},
      {"{type: ssr, name: a, server: h, port: 1, password: p, cipher: 2022-blake3-aes-128-gcm, obfs: plain, "
       "protocol: origin}",
       "ssr a: unsupported cipher: 2022-blake3-aes-128-gcm"},
      {"{type: ssr, name: a, server: h, port: 1, password: p, cipher: none, obfs: tls1.3, protocol: origin}",
       "ssr a: unsupported obfs: tls1.3"},
      {"{type: ssr, name: a, server: h, port: 1, password: p, cipher: none, obfs: plain, protocol: auth_chain_z}",
       "ssr a: unsupported protocol: auth_chain_z"},
      {"{type: vmess, name: a, server: h, port: 1, uuid: u, alterId: 0, cipher: aes-256-cfb}",
       "vmess a: unsupported cipher: aes-256-cfb"},
      {"{type: vmess, name: a, server: h, port: 1, uuid: u, alterId: 0, cipher: zero, network: h2}", "ok"},
      {"{type: vmess, name: a, server: h, port: 1, uuid: u, alterId: 0, cipher: none, network: xhttp}",
       "vmess a: unsupported network: xhttp"},
      {"{type: vless, name: a, server: h, port: 1, uuid: u, network: xhttp}", "ok"},
      {"{type: vless, name: a, server: h, port: 1, uuid: u, network: quic}", "vless a: unsupported network: quic"},
      {"{type: trojan, name: a, server: h, port: 1, password: p, network: grpc}", "ok"},
      {"{type: trojan, name: a, server: h, port: 1, password: p, network: h2}", "trojan a: unsupported network: h2"},
      {"{type: ss, name: a, server: h, port: 1, password: p, cipher: aes-128-gcm, plugin: obfs, "
       "plugin-opts: {mode: tls}}",
       "ok"},
      {"{type: trojan, name: a, server: h, port: 1, password: p, ss-opts: {enabled: true, method: AES-256-GCM, "
       "password: x}}",
       "ok"},
      {"{type: trojan, name: a, server: h, port: 1, password: p, ss-opts: {enabled: true, method: rc4-md5, "
       "password: x}}",
       "trojan a initialize error: ss-opts: unsupported method: rc4-md5"},
      {"{type: ss, name: a, server: h, port: 1, password: p, cipher: aes-128-gcm, plugin: obfs, "
       "plugin-opts: {mode: websocket}}",
       "ss h:1 initialize error: obfs mode error: websocket"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(FailureOf(yaml), want) << yaml;
}

TEST(ParseAdapter, RematchNeedsATarget) {
  // Both targets are absent here. One is enough, as the rematch row in MinimalMappingOfEveryKind
  // shows with target-sub-rule alone.
  EXPECT_EQ(FailureOf("{type: rematch, name: back}"),
            "rematch back requires at least one of target-rematch-name or target-sub-rule");
}

// ---- dialing options and parser-set values ---------------------------------------

struct FakeLookup : ProxyLookup {
  // Finds no proxy. The test that uses it only parses and reads ProxyInfo, so a non-null Tunnel is
  // all it needs.
  ProxyPtr FindProxy(std::string_view) const override { return nullptr; }
};

TEST(ParseAdapter, PresetValuesComeOnlyFromTheParser) {
  BasicOption preset;
  preset.ProviderName = "sub";
  preset.Tunnel = std::make_shared<FakeLookup>();
  preset.TFO = true;  // not a parser-set value: the mapping decides
  // The mapping tries to set the provider name under two spellings, and a tunnel as well; neither
  // may replace what the preset holds. The other keys check loose matching: interface_name and
  // routing_mark use underscores for dashes, and Mptcp differs in case.
  auto r = Parse(
      "{type: vmess, name: a, server: h, port: 1, uuid: u, alterId: 0, cipher: auto, provider-name: evil, "
      "ProviderName: evil, tunnel: x, dialer-proxy: hop, interface_name: eth9, routing_mark: '0x10', "
      "Mptcp: 1, xudp: true}",
      preset);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ProxyInfo info = r.value()->ProxyInfo();
  EXPECT_EQ(info.ProviderName, "sub");
  EXPECT_EQ(info.DialerProxy, "hop");
  EXPECT_EQ(info.Interface, "eth9");
  // The quoted '0x10' is read with its base prefix: 1 * 16 + 0 = 16.
  EXPECT_EQ(info.RoutingMark, 16);
  // The number 1 is accepted for a boolean, unlike the string 'yes' in BadValueTypes.
  EXPECT_TRUE(info.MPTCP);
  // The preset said true and the mapping is silent, so the value falls back to off.
  EXPECT_FALSE(info.TFO);
  EXPECT_TRUE(info.XUDP);
  EXPECT_FALSE(info.SMUX);

  auto plain = Parse("{type: direct, name: d, provider-name: evil}");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value()->ProxyInfo().ProviderName, "");
}

// ---- dialing a kind without its protocol -----------------------------------------

// The failures of a TCP dial and a UDP listen through a.
std::vector<Error> DialFailures(const ProxyAdapterPtr& a) {
  // Both attempts are queued on one context and run on this thread. An attempt that succeeds
  // yields a default Error, whose message then fails the caller's comparison.
  boost::asio::io_context io;
  auto tcp = boost::asio::co_spawn(
      io, [a]() -> boost::asio::awaitable<Error> {
        Metadata md;
        md.Host = "example.com";
        md.DstPort = 80;
        auto c = co_await a->DialContext(md);
        co_return c.ok() ? Error() : c.error();
      },
      boost::asio::use_future);
  auto udp = boost::asio::co_spawn(
      io, [a]() -> boost::asio::awaitable<Error> {
        Metadata md;
        md.Host = "example.com";
        md.DstPort = 53;
        auto c = co_await a->ListenPacketContext(md);
        co_return c.ok() ? Error() : c.error();
      },
      boost::asio::use_future);
  // Has to come before the get calls: the futures are filled by this run, and waiting on them
  // first would block the only thread that can fill them.
  io.run();
  // The order is fixed, TCP first and UDP second; the check of switched-off options relies on it
  // by taking element 0.
  return {tcp.get(), udp.get()};
}

// Options the build cannot honour yet load (the rest of the profile runs),
// say so once in the log, and refuse every dial: never out without the
// protection asked for.
TEST(ParseAdapter, PendingOptionsLoadButRefuseEveryDial) {
  struct Case {
    // The option as the log line and the dial error both name it, with its value where that
    // matters. Every row sets udp to true, since the UDP listen is checked for the same refusal as
    // the TCP dial.
    std::string yaml, what;
  } cases[] = {
      {"{type: vless, name: a, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, udp: true, "
       "flow: xtls-rprx-vision}",
       "flow xtls-rprx-vision"},
      {"{type: vless, name: a, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, udp: true, "
       "encryption: mlkem768x25519plus}",
       "encryption mlkem768x25519plus"},
      {"{type: ss, name: a, server: h, port: 1, cipher: aes-128-gcm, password: p, udp: true, plugin: shadow-tls}",
       "ss plugin shadow-tls"},
      {"{type: trojan, name: a, server: h, port: 1, password: p, udp: true, ech-opts: {enable: true}}", "ech-opts"},
      {"{type: vmess, name: a, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, "
       "cipher: auto, udp: true, tls: true, shadow-tls-opts: {password: x, version: 3}}",
       "shadow-tls-opts"},
      {"{type: vless, name: a, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, udp: true, tls: true, "
       "client-fingerprint: chrome}",
       "client-fingerprint chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Subscribed before parsing, because the notice is logged during Parse and not at the first
    // dial.
    auto sub = log::Subscribe();
    auto r = Parse(c.yaml);
    log::Unsubscribe(sub);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    int said = 0;
    // Drains what was logged until Next gives nothing. Entries about other matters are passed
    // over, so only repeats of this notice can push the count above one.
    while (auto e = sub->Next())
      if (e->payload.find(c.what + " is not supported yet") != std::string::npos) ++said;
    EXPECT_EQ(said, 1);
    for (Error err : DialFailures(r.value())) {
      // The text is the notice followed by that of ErrNotSupport, and Is must still recognise the
      // error underneath, so callers can test for the kind of failure without comparing strings.
      EXPECT_EQ(err.Message(), c.what + " is not supported yet: not supported");
      EXPECT_TRUE(err.Is(ErrNotSupport));
    }
  }
  // Options that are off change nothing.
  auto off = Parse("{type: trojan, name: a, server: h, port: 1, password: p, ech-opts: {enable: false}, "
                   "ss-opts: {enabled: false}, client-fingerprint: none}");
  ASSERT_TRUE(off.ok());
  // The dial may well fail here, since h is only a placeholder host. What matters is that the
  // failure is not the refusal for an unsupported option. Only the TCP result is looked at, as
  // this mapping does not turn udp on.
  EXPECT_EQ(DialFailures(off.value())[0].Message().find("not supported yet"), std::string::npos);
}

TEST(ParseAdapter, PendingKindsFailEveryDial) {
  boost::asio::io_context io;
  // Unlike the options above, these are whole kinds that parse normally and have their required
  // keys checked, yet cannot carry traffic.
  for (const char* yaml : {"{type: snell, name: a, server: h, port: 1, psk: k}",
                           "{type: gost-relay, name: g, server: h, port: 1}"}) {
    auto r = Parse(yaml);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ProxyAdapterPtr a = r.value();
    // The message starts with the kind as written in the mapping, for example "snell is not
    // supported yet".
    std::string kind = YAML::Load(yaml)["type"].as<std::string>();
    auto tcp = boost::asio::co_spawn(
        io, [a]() -> boost::asio::awaitable<Error> {
          // Left without a destination: the refusal has to come before the adapter looks at where
          // the connection should go.
          Metadata md;
          auto c = co_await a->DialContext(md);
          co_return c.ok() ? Error() : c.error();
        },
        boost::asio::use_future);
    auto udp = boost::asio::co_spawn(
        io, [a]() -> boost::asio::awaitable<Error> {
          Metadata md;
          auto c = co_await a->ListenPacketContext(md);
          co_return c.ok() ? Error() : c.error();
        },
        boost::asio::use_future);
    // One context serves both rounds. When run finishes its work the context counts as stopped,
    // and without restart the second run would return at once, leaving the futures unfilled and
    // get waiting forever. Before the first run the call has no effect.
    io.restart();
    io.run();
    for (Error err : {tcp.get(), udp.get()}) {
      EXPECT_EQ(err.Message(), kind + " is not supported yet: not supported");
      EXPECT_TRUE(err.Is(ErrNotSupport));
    }
  }
}

// ---- records and smux -------------------------------------------------------------

TEST(OptionRecords, NestedGroupsDecode) {
  // Decodes straight into the record, so values can be checked that an adapter does not show. The
  // groups for ws, grpc, h2 and http are all filled although network selects ws: decoding does not
  // depend on the chosen transport. The port is a quoted string and skip_cert_verify uses
  // underscores, to cover both kinds of leniency in a nested record too.
  VmessOption o;
  auto err = ProxyDecoder().Decode(YAML::Load(R"(
    name: v
    server: example.com
    port: "443"
    uuid: b831381d-6324-4d53-ad4f-8cda48b30811
    alterId: 0
    cipher: auto
    network: ws
    tls: true
    alpn: [h2, http/1.1]
    skip_cert_verify: true
    servername: cdn.example.com
    ws-opts:
      path: /ray
      headers: {Host: cdn.example.com}
      max-early-data: 2048
      early-data-header-name: Sec-WebSocket-Protocol
    grpc-opts: {grpc-service-name: svc}
    h2-opts: {host: [a.example], path: /h2}
    http-opts: {method: GET, path: [/, /video], headers: {Connection: [keep-alive]}}
    reality-opts: {public-key: pk, short-id: 0123abcd}
    ech-opts: {enable: true}
    shadow-tls-opts: {password: x, version: 3}
  )"),
                                      o);
  // An Error converts to true when it holds a failure, so false means the mapping decoded.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.Port, 443);
  EXPECT_TRUE(o.Cert.SkipCertVerify);
  EXPECT_EQ(o.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(o.WSOpts.Path, "/ray");
  EXPECT_EQ(o.WSOpts.Headers.at("Host"), "cdn.example.com");
  EXPECT_EQ(o.WSOpts.MaxEarlyData, 2048);
  EXPECT_EQ(o.GrpcOpts.GrpcServiceName, "svc");
  EXPECT_EQ(o.HTTP2Opts.Host, std::vector<std::string>{"a.example"});
  EXPECT_EQ(o.HTTPOpts.Path.size(), 2u);
  EXPECT_EQ(o.HTTPOpts.Headers.at("Connection"), std::vector<std::string>{"keep-alive"});
  // Stops the test here if the group is missing, because the next line reads through the optional.
  ASSERT_TRUE(o.RealityOpts.has_value());
  EXPECT_EQ(o.RealityOpts->ShortID, "0123abcd");
  EXPECT_TRUE(o.ECHOpts.Enable);
  // This group stays a YAML node instead of a typed record, so its version is converted only when
  // it is read.
  EXPECT_EQ(o.ShadowTLSOpts["version"].as<int>(), 3);
  // A record that was given no reality-opts can be told apart from one with an empty group.
  EXPECT_FALSE(VlessOption().RealityOpts.has_value());
}

TEST(OptionRecords, SmuxDecodes) {
  // Conversions run both ways here: the quoted "4" becomes the integer MaxConnections, while the
  // bare number 100 becomes the string Down. That lets a bandwidth be written with a unit, as in
  // "50 Mbps", or without one.
  auto r = DecodeSmuxOption(YAML::Load(R"(
    enabled: true
    protocol: h2mux
    max-connections: "4"
    min_streams: 2
    max-streams: 0
    padding: true
    statistic: true
    only-tcp: true
    brutal-opts: {enabled: true, up: 50 Mbps, down: 100}
  )"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const SmuxOption& s = r.value();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Protocol, "h2mux");
  EXPECT_EQ(s.MaxConnections, 4);
  EXPECT_EQ(s.MinStreams, 2);
  EXPECT_TRUE(s.Padding && s.Statistic && s.OnlyTcp);
  EXPECT_TRUE(s.BrutalOpts.Enabled);
  EXPECT_EQ(s.BrutalOpts.Up, "50 Mbps");
  EXPECT_EQ(s.BrutalOpts.Down, "100");

  // An empty mapping is valid and leaves multiplexing off.
  auto empty = DecodeSmuxOption(YAML::Load("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().Enabled);

  // Errors carry the full path from smux down to the field, even two levels deep, and both bad
  // fields are reported in one message.
  EXPECT_EQ(DecodeSmuxOption(YAML::Load("{enabled: sure, brutal-opts: {up: [1]}}")).error().Message(),
            "'smux.enabled' expected type 'bool', got unconvertible type 'string',"
            "'smux.brutal-opts.up' expected type 'string', got unconvertible type '[]interface {}'");
  // A scalar in place of the mapping is refused as a whole, so a bare "true" does not switch
  // multiplexing on.
  EXPECT_EQ(DecodeSmuxOption(YAML::Load("true")).error().Message(), "'smux' expected a map, got 'bool'");
}

}  // namespace
}  // namespace vornik::outbound
