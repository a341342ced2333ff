#include "common/convert/convert.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "adapter/outbound/parse.h"
#include "log/log.h"

namespace vornik::convert {
namespace {

std::string B64(std::string_view s, bool url = false, bool pad = true) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  if (url)
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!pad)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Strings (quoted) and other scalars (plain) apart, so a port that must stay
// text or a flag that must be a boolean shows; the random User-Agent is <ua>.
std::string Render(const YAML::Node& n) {
  std::string out;
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      out = "{";
      for (const auto& kv : n) {
        if (out.size() > 1) out += ", ";
        std::string key = kv.first.Scalar();
        bool ua = key == "User-Agent" && kv.second.Scalar().starts_with("Mozilla/5.0");
        out += key + ": " + (ua ? "<ua>" : Render(kv.second));
      }
      return out + "}";
    }
    case YAML::NodeType::Sequence: {
      out = "[";
      for (const auto& e : n) out += (out.size() > 1 ? ", " : "") + Render(e);
      return out + "]";
    }
    case YAML::NodeType::Scalar: return n.Tag() == "!" ? "\"" + n.Scalar() + "\"" : n.Scalar();
    default: return "null";
  }
}

std::vector<std::string> ConvertAll(std::string_view payload) {
  std::vector<std::string> out;
  auto r = ConvertsV2Ray(payload);
  if (!r) return {"error: " + r.error().Message()};
  for (const auto& n : *r) out.push_back(Render(n));
  return out;
}

struct LinkCase {
  const char* what;
  std::string link;
  std::vector<std::string> want;  // empty: the link is skipped
};

TEST(ConvertsV2Ray, LinkTable) {
  const std::string uuid = "11111111-2222-3333-4444-555555555555";
  const std::string vmess_ws = R"({"v":"2","ps":"VM ws","add":"vm.example","port":"443","id":")" + uuid +
                               R"(","aid":"0","scy":"","net":"WS","type":"none","host":"cdn.example",)"
                               R"("path":"/ray?ed=2048&x=1","tls":"TLS","sni":"sni.example","alpn":"h2,http/1.1"})";
  const LinkCase cases[] = {
      {"ss SIP002, base64url user info", "ss://" + B64("aes-128-gcm:pass", true, false) + "@1.2.3.4:8388#HK%20one",
       {R"({name: "HK one", type: "ss", server: "1.2.3.4", port: "8388", cipher: "aes-128-gcm", password: "pass", udp: true})"}},
      {"ss SIP002, padded standard base64 escaped", "ss://" + B64("chacha20-ietf-poly1305:secret").replace(39, 1, "%3D") +
                                                        "@[2001:db8::1]:443?uot=1#v6",
       {R"({name: "v6", type: "ss", server: "2001:db8::1", port: "443", cipher: "chacha20-ietf-poly1305", password: "secret", udp: true, udp-over-tcp: true})"}},
      {"ss with a plain method and password", "ss://2022-blake3-aes-128-gcm:AAAAAAAAAAAAAAAAAAAAAA%3D%3D@h.example:443#2022",
       {R"({name: "2022", type: "ss", server: "h.example", port: "443", cipher: "2022-blake3-aes-128-gcm", password: "AAAAAAAAAAAAAAAAAAAAAA==", udp: true})"}},
      {"ss legacy whole-link base64, password with / and @", "ss://" + B64("aes-256-gcm:p/a@ss@1.2.3.4:8388") + "#legacy",
       {R"({name: "legacy", type: "ss", server: "1.2.3.4", port: "8388", cipher: "aes-256-gcm", password: "p/a@ss", udp: true})"}},
      {"ss obfs plugin", "ss://" + B64("aes-128-gcm:pw", true, false) +
                             "@s.example:80/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example#obfs",
       {R"({name: "obfs", type: "ss", server: "s.example", port: "80", cipher: "aes-128-gcm", password: "pw", udp: true, plugin: "obfs", plugin-opts: {mode: "http", host: "cdn.example"}})"}},
      {"ss v2ray-plugin with tls", "ss://" + B64("aes-128-gcm:pw", true, false) +
                                       "@s.example:443?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dw.example%3Bpath%3D%2Fws#v2",
       {R"({name: "v2", type: "ss", server: "s.example", port: "443", cipher: "aes-128-gcm", password: "pw", udp: true, plugin: "v2ray-plugin", plugin-opts: {mode: "websocket", host: "w.example", path: "/ws", tls: true}})"}},
      {"ss plugin without options is ignored", "ss://" + B64("aes-128-gcm:pw", true, false) + "@s.example:443?plugin=v2ray-plugin#p",
       {R"({name: "p", type: "ss", server: "s.example", port: "443", cipher: "aes-128-gcm", password: "pw", udp: true})"}},
      {"ssr", "ssr://" + B64("5.6.7.8:443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + B64("ssrpw", true, false) +
                             "/?obfsparam=" + B64("obfs.example", true, false) + "&remarks=" + B64("SSR node", true, false)),
       {R"({name: "SSR node", type: "ssr", server: "5.6.7.8", port: "443", cipher: "aes-256-cfb", password: "ssrpw", obfs: "tls1.2_ticket_auth", protocol: "auth_aes128_md5", udp: true, obfs-param: "obfs.example"})"}},
      {"vmess JSON, ws with early data in the path", "vmess://" + B64(vmess_ws),
       {R"({name: "VM ws", type: "vmess", server: "vm.example", port: "443", uuid: ")" + uuid +
        R"(", alterId: "0", udp: true, xudp: true, tls: true, skip-cert-verify: false, cipher: "auto", servername: "sni.example", network: "ws", alpn: ["h2", "http/1.1"], ws-opts: {path: "/ray?x=1", headers: {Host: "cdn.example"}, max-early-data: 2048, early-data-header-name: "Sec-WebSocket-Protocol"}})"}},
      {"vmess JSON, net http without type is h2", "vmess://" + B64(R"({"ps":"VM h2","add":"h.example","port":8443,"id":"u1","aid":0,"scy":"aes-128-gcm","net":"http","path":"/p","host":"h.example"})"),
       {R"({name: "VM h2", type: "vmess", server: "h.example", port: 8443, uuid: "u1", alterId: 0, udp: true, xudp: true, tls: false, skip-cert-verify: false, cipher: "aes-128-gcm", network: "h2", h2-opts: {path: "/p", host: ["h.example"]}})"}},
      {"vmess JSON, type http is http", "vmess://" + B64(R"({"ps":"VM http","add":"h.example","port":80,"id":"u1","net":"tcp","type":"http"})", false, false),
       {R"({name: "VM http", type: "vmess", server: "h.example", port: 80, uuid: "u1", alterId: 0, udp: true, xudp: true, tls: false, skip-cert-verify: false, cipher: "auto", network: "http", http-opts: {path: ["/"]}})"}},
      {"vmess JSON without ps is skipped", "vmess://" + B64(R"({"add":"h.example","port":80,"id":"u1"})"), {}},
      {"vmess URL form", "vmess://" + uuid + "@v.example:443?security=tls&type=grpc&serviceName=svc&encryption=none#VM url",
       {R"({name: "VM url", type: "vmess", server: "v.example", port: "443", uuid: ")" + uuid +
        R"(", udp: true, tls: true, client-fingerprint: "chrome", xudp: true, network: "grpc", grpc-opts: {grpc-service-name: "svc"}, alterId: 0, cipher: "none"})"}},
      {"vless reality over tcp with flow", "vless://" + uuid + "@r.example:443?security=reality&pbk=PUB&sid=ab&fp=firefox&sni=www.example&flow=XTLS-RPRX-Vision&packetEncoding=packet#R",
       {R"({name: "R", type: "vless", server: "r.example", port: "443", uuid: ")" + uuid +
        R"(", udp: true, tls: true, client-fingerprint: "firefox", servername: "www.example", reality-opts: {public-key: "PUB", short-id: "ab"}, packet-addr: true, network: "tcp", flow: "xtls-rprx-vision"})"}},
      {"vless ws with early data, packetEncoding none", "vless://" + uuid + "@w.example:80?type=ws&path=%2Fws&host=cdn.example&ed=2048&packetEncoding=none&encryption=none#W",
       {R"({name: "W", type: "vless", server: "w.example", port: "80", uuid: ")" + uuid +
        R"(", udp: true, network: "ws", ws-opts: {path: "/ws", headers: {User-Agent: <ua>, Host: "cdn.example"}, max-early-data: 2048, early-data-header-name: "Sec-WebSocket-Protocol"}, encryption: "none"})"}},
      {"vless tcp with http header", "vless://u@h.example:80?type=tcp&headerType=http&path=%2Fa&host=x.example&method=GET#H",
       {R"({name: "H", type: "vless", server: "h.example", port: "80", uuid: "u", udp: true, xudp: true, network: "http", http-opts: {path: ["/a"], headers: {Host: ["x.example"]}, method: "GET"}})"}},
      {"vless xhttp with extra", "vless://u@x.example:443?type=xhttp&path=%2Fx&mode=auto&extra=" +
                                     std::string("%7B%22noGRPCHeader%22%3Atrue%2C%22scMaxEachPostBytes%22%3A1000000%2C%22xmux%22%3A%7B%22maxConcurrency%22%3A16%7D%2C%22downloadSettings%22%3A%7B%22address%22%3A%22d.example%22%2C%22port%22%3A443%2C%22security%22%3A%22tls%22%2C%22tlsSettings%22%3A%7B%22serverName%22%3A%22d.example%22%7D%7D%7D") + "#X",
       {R"({name: "X", type: "vless", server: "x.example", port: "443", uuid: "u", udp: true, xudp: true, network: "xhttp", xhttp-opts: {path: "/x", mode: "auto", no-grpc-header: true, sc-max-each-post-bytes: 1000000, reuse-settings: {max-concurrency: "16"}, download-settings: {server: "d.example", port: 443, tls: true, servername: "d.example"}}})"}},
      {"vless host given as base64", "vless://u@" + B64("b.example:443", false, false) + "?type=tcp#B64",
       {R"({name: "B64", type: "vless", server: "b.example", port: "443", uuid: "u", udp: true, xudp: true, network: "tcp"})"}},
      {"vless host that merely decodes as base64 stays", "vless://u@node:443#N",
       {R"({name: "N", type: "vless", server: "node", port: "443", uuid: "u", udp: true, xudp: true, network: "tcp"})"}},
      {"trojan ws", "trojan://pa%40ss@t.example:443?sni=t.example&type=WS&path=%2Ft&alpn=h2&pcs=AB#T",
       {R"({name: "T", type: "trojan", server: "t.example", port: "443", password: "pa@ss", udp: true, skip-cert-verify: false, sni: "t.example", alpn: ["h2"], network: "ws", ws-opts: {path: "/t", headers: {User-Agent: <ua>}}, client-fingerprint: "chrome", fingerprint: "AB"})"}},
      {"trojan grpc insecure", "trojan://pw@t.example:443?allowInsecure=1&type=grpc&serviceName=g&fp=safari#G",
       {R"({name: "G", type: "trojan", server: "t.example", port: "443", password: "pw", udp: true, skip-cert-verify: true, network: "grpc", grpc-opts: {grpc-service-name: "g"}, client-fingerprint: "safari"})"}},
      {"anytls without a name", "anytls://user:pw@a.example:443?sni=a.example&insecure=1",
       {R"({name: "a.example:443", type: "anytls", server: "a.example", port: "443", username: "user", password: "pw", sni: "a.example", fingerprint: "", skip-cert-verify: true, udp: true})"}},
      {"anytls without a port is skipped", "anytls://pw@a.example#A", {}},
      {"mieru, one proxy per port and protocol", "mierus://u:p@m.example?profile=M&port=6666&protocol=TCP&port=9000-9010&protocol=UDP&port=x&protocol=TCP&multiplexing=MULTIPLEXING_LOW",
       {R"({name: "M:6666/TCP", type: "mieru", server: "m.example", port: 6666, transport: "TCP", udp: true, username: "u", password: "p", multiplexing: "MULTIPLEXING_LOW"})",
        R"({name: "M:9000-9010/UDP", type: "mieru", server: "m.example", port-range: "9000-9010", transport: "UDP", udp: true, username: "u", password: "p", multiplexing: "MULTIPLEXING_LOW"})"}},
      {"socks5 with base64 credentials", "socks://" + B64("user:p@ss") + "@127.0.0.1:1080#S",
       {R"({name: "S", type: "socks5", server: "127.0.0.1", port: "1080", username: "user", password: "p@ss", skip-cert-verify: false})"}},
      {"http with escaped credentials", "http://us%3Aer:p%40ss@h.example:8080",
       {R"({name: "h.example:8080", type: "http", server: "h.example", port: "8080", username: "us:er", password: "p@ss", skip-cert-verify: false})"}},
      {"https checks certificates unless the link says insecure", "https://h.example:443?insecure=1#HS",
       {R"({name: "HS", type: "http", server: "h.example", port: "443", username: "", password: "", skip-cert-verify: true, tls: true})"}},
      {"socks without a port is skipped", "socks5h://h.example", {}},
      {"hysteria", "hysteria://h.example:443?peer=sni.example&auth=secret&upmbps=10&downmbps=50&insecure=true&alpn=hysteria&obfs=xplus&protocol=udp#HY",
       {R"({name: "HY", type: "hysteria", server: "h.example", port: "443", sni: "sni.example", obfs: "xplus", alpn: ["hysteria"], auth_str: "secret", protocol: "udp", up: "10", down: "50", skip-cert-verify: true})"}},
      {"hy2 with a port list", "hy2://pw@h.example:443,5000-6000/?sni=s.example&obfs=salamander&obfs-password=op#HY2",
       {R"({name: "HY2", type: "hysteria2", server: "h.example", port: "443", ports: "443,5000-6000", obfs: "salamander", obfs-password: "op", sni: "s.example", skip-cert-verify: false, fingerprint: "", down: "", up: "", password: "pw"})"}},
      {"hysteria2 without a port", "hysteria2://h.example?insecure=1&pinSHA256=AA#P",
       {R"({name: "P", type: "hysteria2", server: "h.example", port: "443", obfs: "", obfs-password: "", sni: "", skip-cert-verify: true, fingerprint: "AA", down: "", up: ""})"}},
      {"hysteria2 realm", "hysteria2+realm://tok%21@realm.example:8443/my-realm?stun=s1.example:3478&stun=s2.example:3478&auth=pw#RL",
       {R"({name: "RL", type: "hysteria2", server: "realm.example", port: "8443", obfs: "", obfs-password: "", sni: "", skip-cert-verify: false, fingerprint: "", down: "", up: "", realm-opts: {enable: true, server-url: "https://realm.example:8443", token: "tok!", realm-id: "my-realm", stun-servers: ["s1.example:3478", "s2.example:3478"]}, password: "pw"})"}},
      {"tuic v5", "tuic://uuid:pw@q.example:443?congestion_control=bbr&alpn=h3&sni=q.example&udp_relay_mode=native#TU",
       {R"({name: "TU", type: "tuic", server: "q.example", port: "443", udp: true, uuid: "uuid", password: "pw", congestion-controller: "bbr", alpn: ["h3"], sni: "q.example", udp-relay-mode: "native"})"}},
      {"tuic token", "tuic://tok@q.example:443?disable_sni=1#TK",
       {R"({name: "TK", type: "tuic", server: "q.example", port: "443", udp: true, token: "tok", disable-sni: true})"}},
      {"ss without a cipher separator is skipped", "ss://" + B64("nocolon", true, false) + "@h.example:1#x", {}},
      {"ss with a bad escape is skipped", "ss://a:b@h.example:1#%zz", {}},
      {"ssr with five fields is skipped", "ssr://" + B64("h:1:origin:aes-256-cfb:plain"), {}},
      {"trojan with a bad port is skipped", "trojan://pw@h.example:44a3#x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A known link beside each case keeps a skipped case from failing the
    // whole payload.
    auto got = ConvertAll(c.link + "\nsocks5://127.0.0.1:9#anchor");
    ASSERT_FALSE(got.empty());
    got.pop_back();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConvertsV2Ray, ConvertedLinksBuildAdapters) {
  // The keys are what proxy parsing reads: a converted link becomes a proxy.
  auto r = ConvertsV2Ray("ss://" + B64("aes-128-gcm:pass", true, false) + "@127.0.0.1:8388#A\n"
                         "trojan://pw@127.0.0.1:443?sni=t.example#B\n"
                         "socks5://" + B64("u:p") + "@127.0.0.1:1080#C\n");
  ASSERT_TRUE(r) << r.error().Message();
  for (const auto& m : *r) {
    auto adapter = outbound::ParseAdapter(m, {});
    EXPECT_TRUE(adapter) << Render(m) << ": " << adapter.error().Message();
  }
}

TEST(ConvertsV2Ray, PayloadForms) {
  const std::string list = "trojan://pw@a.example:443#HK\r\n  \n"
                           "not a link\n"
                           "trojan://pw@b.example:443#HK   \n"
                           "unknown://x@y:1#HK\n"
                           "trojan://pw@c.example:443#HK\n"
                           "trojan://pw@d.example:443#HK-01\n";
  auto names = [](std::string_view payload) {
    std::vector<std::string> out;
    auto r = ConvertsV2Ray(payload);
    if (!r) return std::vector<std::string>{r.error().Message()};
    for (const auto& n : *r) out.push_back(n["name"].Scalar());
    return out;
  };
  // A name the registry handed out is never produced again: the link that
  // really is called HK-01 counts on instead of replacing the second HK.
  const std::vector<std::string> want = {"HK", "HK-01", "HK-02", "HK-01-01"};
  EXPECT_EQ(names(list), want);
  EXPECT_EQ(names(B64(list)), want);
  EXPECT_EQ(names(B64(list, false, false)), want);
  std::string wrapped = B64(list);
  wrapped.insert(40, "\r\n");
  EXPECT_EQ(names(wrapped), want);
  EXPECT_EQ(names("unknown://a@b:1#x\nhttp://nohost\n"),
            std::vector<std::string>{"convert v2ray subscribe error: format invalid"});
  EXPECT_EQ(names(""), std::vector<std::string>{"convert v2ray subscribe error: format invalid"});
  EXPECT_EQ(names(B64("unknown://a@b:1#x")), std::vector<std::string>{"convert v2ray subscribe error: format invalid"});
}

TEST(ConvertsV2Ray, ShareLinkFailuresWarnWithoutCredentials) {
  struct Case {
    std::string link, warning;
  };
  const Case cases[] = {
      {"vless://secret-uuid@:443?type=tcp#NoHost", "error:url.Hostname() is empty line:vless://:443#NoHost"},
      {"vless://secret-uuid@h.example?type=tcp#NoPort", "error:url.Port() is empty line:vless://h.example#NoPort"},
      {"vmess://secret-uuid@h.example:80?type=ws&ed=lots&path=%2Fx#ED",
       "error:bad WebSocket max early data size: strconv.Atoi: parsing \"lots\": invalid syntax line:vmess://h.example:80#ED"},
  };
  for (const auto& c : cases) {
    auto sub = log::Subscribe();
    auto r = ConvertsV2Ray(c.link);
    log::Unsubscribe(sub);
    EXPECT_FALSE(r);
    std::vector<std::string> warnings;
    while (auto e = sub->Next())
      if (e->level == log::Level::Warning) warnings.push_back(e->payload);
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  }
}

TEST(TryDecodeBase64, AlphabetsAndPadding) {
  struct Case {
    std::string in;
    std::string want;  // "!" for the failure
  };
  const Case cases[] = {
      {"aGk", "hi"},         {"aGk=", "hi"},        {"-_8", "\xfb\xff"},  {"-_8=", "\xfb\xff"},
      {"+/8", "\xfb\xff"},   {"aGk==", "!"},        {"a", "!"},            {"a$b=", "!"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = TryDecodeBase64(c.in);
    EXPECT_EQ(r ? *r : "!" + r.error().Message().substr(0, 0), c.want) << c.in;
    if (!r) EXPECT_EQ(r.error().Message(), "invalid base64-encoded string");
  }
}

// A subscription as providers serve them, written here: 2,000 links of every
// kind, base64 as a whole; every link comes back with its own values.
TEST(ConvertsV2Ray, RealisticSubscriptionRoundTrip) {
  std::string list;
  std::vector<std::string> servers;
  for (int i = 0; i < 2000; ++i) {
    std::string host = "n" + std::to_string(i) + ".example.net";
    std::string name = (i % 7 == 0 ? "香港 HK " : "US ") + std::to_string(i / 3);  // repeats on purpose
    std::string esc = name;
    for (std::size_t p; (p = esc.find(' ')) != std::string::npos;) esc.replace(p, 1, "%20");
    std::string port = std::to_string(10000 + i);
    switch (i % 8) {
      case 0: list += "ss://" + B64("aes-256-gcm:pw" + std::to_string(i), true, false) + "@" + host + ":" + port + "#" + esc; break;
      case 1:
        list += "vmess://" + B64(R"({"v":"2","ps":")" + name + R"(","add":")" + host + R"(","port":")" + port +
                                 R"(","id":"u)" + std::to_string(i) + R"(","aid":"0","net":"ws","path":"/w","tls":"tls"})");
        break;
      case 2: list += "vless://u" + std::to_string(i) + "@" + host + ":" + port + "?security=tls&type=grpc&serviceName=s#" + esc; break;
      case 3: list += "trojan://pw" + std::to_string(i) + "@" + host + ":" + port + "?sni=" + host + "#" + esc; break;
      case 4: list += "hysteria2://pw" + std::to_string(i) + "@" + host + ":" + port + "?sni=" + host + "#" + esc; break;
      case 5: list += "tuic://u:pw" + std::to_string(i) + "@" + host + ":" + port + "?alpn=h3#" + esc; break;
      case 6: list += "ssr://" + B64(host + ":" + port + ":origin:aes-256-cfb:plain:" + B64("pw", true, false) + "/?remarks=" + B64(name, true, false)); break;
      case 7: list += "socks5://" + B64("u:pw" + std::to_string(i)) + "@" + host + ":" + port + "#" + esc; break;
    }
    list += i % 2 ? "\r\n" : "\n";
    servers.push_back(host + ":" + port);
  }
  auto r = ConvertsV2Ray(B64(list));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2000u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < r->size(); ++i) {
    const YAML::Node& m = (*r)[i];
    EXPECT_EQ(m["server"].Scalar() + ":" + m["port"].Scalar(), servers[i]) << i;
    EXPECT_TRUE(names.insert(m["name"].Scalar()).second) << "duplicate name " << m["name"].Scalar();
    // Every mapping survives being written out and read back as a document.
    YAML::Node back = YAML::Load(YAML::Dump(m));
    EXPECT_EQ(back["name"].Scalar(), m["name"].Scalar());
    EXPECT_EQ(back.size(), m.size());
  }
  EXPECT_EQ((*r)[0]["name"].Scalar(), "香港 HK 0");
  EXPECT_EQ((*r)[1]["name"].Scalar(), "US 0");
  EXPECT_EQ((*r)[2]["name"].Scalar(), "US 0-01");
}

}  // namespace
}  // namespace vornik::convert
