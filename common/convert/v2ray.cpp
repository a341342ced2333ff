/*
 * Turns a subscription payload into YAML proxy mappings, one per usable link or several for a
 * mierus link. ConvertsV2Ray decodes the payload if it is base64, cuts it into lines and hands
 * each link to Converter::Line, which picks a reader by scheme. A reader parses the link, fills a
 * ProxyMap and finishes in Converter::Add, which settles the name and stores the mapping; a reader
 * that cannot use a link returns before Add, so the link yields nothing. One Converter holds the
 * names and mappings of one conversion, so names are unique within a payload, not across payloads.
 * The vless reader and the URL form of vmess share ShareLink.
 */
#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>

#include "common/convert/base64.h"
#include "common/convert/convert.h"
#include "common/convert/internal.h"
#include "common/convert/url.h"
#include "common/structure/structure.h"
#include "log/log.h"
#include "transport/shadowsocks/shadowsocks.h"

namespace vornik::convert {

namespace json = boost::json;

// ---- building mappings ----------------------------------------------------

YAML::Node StrNode(std::string_view s) { return structure::StringNode(s); }

YAML::Node StrList(const std::vector<std::string>& values) {
  YAML::Node out(YAML::NodeType::Sequence);
  for (const auto& v : values) out.push_back(StrNode(v));
  return out;
}

// Recurses through arrays and objects. A JSON null at any depth becomes an explicit YAML null, so
// its key stays present in the result.
YAML::Node JsonToNode(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return StrNode(v.get_string());
    case json::kind::int64: return YAML::Node(v.get_int64());
    case json::kind::uint64: return YAML::Node(v.get_uint64());
    case json::kind::double_: return YAML::Node(v.get_double());
    case json::kind::bool_: return YAML::Node(v.get_bool());
    case json::kind::array: {
      YAML::Node out(YAML::NodeType::Sequence);
      for (const auto& e : v.get_array()) out.push_back(JsonToNode(e));
      return out;
    }
    case json::kind::object: {
      YAML::Node out(YAML::NodeType::Map);
      for (const auto& kv : v.get_object()) out[std::string(kv.key())] = JsonToNode(kv.value());
      return out;
    }
    case json::kind::null: break;
  }
  return YAML::Node(YAML::NodeType::Null);
}

// Setting both keys here fixes their place at the front; the empty name is a placeholder that
// Converter::Add overwrites.
ProxyMap::ProxyMap(std::string_view type) {
  node_["name"] = StrNode("");
  node_["type"] = StrNode(type);
}
void ProxyMap::Str(const char* key, std::string_view value) { node_[key] = StrNode(value); }
void ProxyMap::Bool(const char* key, bool value) { node_[key] = value; }
void ProxyMap::Int(const char* key, std::int64_t value) { node_[key] = value; }
void ProxyMap::List(const char* key, const std::vector<std::string>& values) { node_[key] = StrList(values); }
// Copies of a YAML::Node share their content, so the mapping refers to the caller's node and not
// to a deep copy: changing that node later changes the mapping too.
void ProxyMap::Node(const char* key, const YAML::Node& value) { node_[key] = value; }

// An empty input yields one empty part, not zero parts, so the result has at least one element;
// HttpSocks relies on that when it reads parts[0]. "a,,b" gives "a", "" and "b".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == s.npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Changes ASCII letters only, independent of the locale; bytes of other scripts pass through as
// they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

namespace {

// strconv.ParseBool's spellings.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// The whole text must be one number within 64 bits: "2048" passes, while "", "2048x" and an
// overflowing value give nullopt. from_chars accepts no leading "+", so one is stripped first.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The link as a warning may show it: scheme, host and name, never the
// credentials or query that the full line carries.
std::string Redact(std::string_view line) {
  // The callers are reached only through Line, whose input is known to hold "://", so sep is a
  // real position here.
  auto sep = line.find("://");
  std::string_view scheme = line.substr(0, sep), rest = line.substr(sep + 3);
  std::string name;
  if (auto hash = rest.find('#'); hash != rest.npos) {
    // A name with a bad escape is shown as written instead of being lost.
    name = Unescape(rest.substr(hash + 1)).value_or(std::string(rest.substr(hash + 1)));
    rest = rest.substr(0, hash);
  }
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (auto at = rest.rfind('@'); at != rest.npos) rest = rest.substr(at + 1);
  std::string out = std::string(scheme) + "://" + std::string(rest);
  if (!name.empty()) out += "#" + name;
  return out;
}

// Names handed out within one conversion.
class NameRegistry {
 public:
  std::string Unique(const std::string& name) {
    // Asking for "a", "a", "a-01" in turn gives "a", "a-01", "a-01-01": the third name is new as a
    // request but was already handed out, so it gets a suffix of its own.
    auto [count, fresh] = counts_.try_emplace(name, 0);
    if (fresh && used_.insert(name).second) return name;
    // A later use counts up past every name already handed out, so no two
    // proxies share a name (the second would be lost).
    std::string candidate;
    do {
      candidate = Sprintf("%s-%02d", name, ++count->second);
    } while (!used_.insert(candidate).second);
    return candidate;
  }

 private:
  // The last suffix number tried for each requested name, so a repeat goes on from there and does
  // not start at 01 again.
  std::unordered_map<std::string, int> counts_;
  // Every name returned so far, suffixed ones included; this set decides whether a name is free.
  std::unordered_set<std::string> used_;
};

// The state of a single conversion together with its readers. Most take the full line;
// ShadowsocksR needs only the text after "://", and Vmess takes both because it tries that text as
// base64 before it reads the line as a URL.
struct Converter {
  NameRegistry names;
  std::vector<YAML::Node> proxies;

  // A name is claimed only here, once the reader has accepted the link, so a rejected link uses up
  // neither a name nor a suffix. The mapping is moved out, so treat m as spent afterwards.
  void Add(ProxyMap& m, const std::string& name) {
    m.node()["name"] = StrNode(names.Unique(name));
    proxies.push_back(std::move(m.node()));
  }

  void Line(std::string_view line);
  void Shadowsocks(std::string_view line);
  void ShadowsocksR(std::string_view body);
  void Tuic(std::string_view line);
  void Vless(std::string_view line);
  void Vmess(std::string_view line, std::string_view body);
  void Trojan(std::string_view line);
  void AnyTLS(std::string_view line);
  void Mieru(std::string_view line);
  void HttpSocks(std::string_view line, std::string_view scheme);
  void Hysteria(std::string_view line);
  void Hysteria2(std::string_view line, bool realm);
};

// "h3,h2" becomes a list of two. Without the parameter the key is left out, not written empty.
void SetAlpn(ProxyMap& m, const Query& q) {
  if (q.Has("alpn")) m.List("alpn", Split(q.Get("alpn"), ','));
}

// ---- ss ---------------------------------------------------------------------

bool CipherAccepts(std::string_view cipher, std::string_view password) {
  // Builds a cipher only to learn whether method and password go together; the object is dropped
  // at once.
  return shadowsocks::Method::New(cipher, password).ok();
}

// Cuts at the first colon, so the password may hold more of them: "m:a:b" gives "m" and "a:b".
// Taking an optional lets a failed decode pass straight through as "no pair".
std::optional<std::pair<std::string, std::string>> SplitCipher(std::optional<std::string> decoded) {
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// The port tells the two link forms apart. With a port, server and port stand in clear and the
// credentials are in the userinfo; without one, the host is taken as the encoded whole. Both
// branches fill the same four variables, and the query and the name come from the outer link
// either way.
void Converter::Shadowsocks(std::string_view line) {
  auto parsed = ParseUrl(line);
  if (!parsed) return;
  Url u = std::move(*parsed);
  std::string server, port, cipher, password;
  if (u.Port().empty()) {
    // The legacy form: base64 of "method:password@host:port" as the host.
    std::string text = u.host;
    while (!text.empty() && text.back() == '=') text.pop_back();
    auto decoded = DecodeBase64(text, Alphabet::kStd, Padding::kNone);
    if (!decoded) decoded = DecodeBase64(text, Alphabet::kUrl, Padding::kNone);
    if (!decoded) return;
    // Split by hand: a password may hold "/", "?" or "@", which a URL parse
    // would take for a path, query or host.
    auto at = decoded->rfind('@');
    if (at == std::string::npos) return;
    // The prefix is there only so that ParseUrl can separate host and port, brackets included. A
    // port is required this time, as there is no further form to try.
    auto inner = ParseUrl("ss://" + decoded->substr(at + 1));
    if (!inner || inner->Port().empty()) return;
    auto method = SplitCipher(decoded->substr(0, at));
    if (!method) return;
    server = inner->Hostname();
    port = inner->Port();
    std::tie(cipher, password) = std::move(*method);
  } else {
    server = u.Hostname();
    port = u.Port();
    // A literal colon in the userinfo means method and password were written in clear; otherwise
    // the user part is tried as base64 of "method:password".
    if (u.password) {
      cipher = u.user;
      password = *u.password;
    } else {
      // The first decoder that succeeds wins. If none does, SplitCipher passes the failure on and
      // the link is skipped.
      auto decoded = DecodeBase64(u.user, Alphabet::kUrl, Padding::kNone);
      if (!decoded) decoded = DecodeBase64(u.user, Alphabet::kStd, Padding::kRequired);
      if (!decoded) decoded = DecodeBase64(u.user, Alphabet::kUrl, Padding::kRequired);
      auto method = SplitCipher(std::move(decoded));
      if (!method) return;
      // Text that decodes may still give a pair the cipher rejects. The unpadded standard alphabet
      // is then a last try; if that gives no pair either, the first one is kept and the link is
      // still converted.
      if (!CipherAccepts(method->first, method->second))
        if (auto again = SplitCipher(DecodeBase64(u.user, Alphabet::kStd, Padding::kNone))) method = std::move(again);
      std::tie(cipher, password) = std::move(*method);
    }
  }
  Query q = u.Params();
  ProxyMap m("ss");
  m.Str("server", server);
  m.Str("port", port);
  m.Str("cipher", cipher);
  m.Str("password", password);
  m.Bool("udp", true);
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") m.Bool("udp-over-tcp", true);
  std::string plugin = q.Get("plugin");
  // The ";" must come escaped as "%3B" in the link, since Query::Parse drops a pair that holds a
  // bare one. A plugin value without options adds no plugin keys.
  if (plugin.find(';') != std::string::npos) {
    // Putting a key before the name and turning ";" into "&" lets Query::Parse do the splitting:
    // "obfs-local;obfs=http" becomes "pluginName=obfs-local&obfs=http".
    std::string text = "pluginName=" + plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    Query p = Query::Parse(text);
    std::string name = p.Get("pluginName");
    if (name.find("obfs") != std::string::npos) {
      m.Str("plugin", "obfs");
      YAML::Node opts(YAML::NodeType::Map);
      opts["mode"] = StrNode(p.Get("obfs"));
      opts["host"] = StrNode(p.Get("obfs-host"));
      m.Node("plugin-opts", opts);
    } else if (name.find("v2ray-plugin") != std::string::npos) {
      m.Str("plugin", "v2ray-plugin");
      YAML::Node opts(YAML::NodeType::Map);
      // "mode" and "host" win; the obfs spellings stand in when one is missing or empty.
      std::string mode = p.Get("mode"), host = p.Get("host");
      opts["mode"] = StrNode(mode.empty() ? p.Get("obfs") : mode);
      opts["host"] = StrNode(host.empty() ? p.Get("obfs-host") : host);
      opts["path"] = StrNode(p.Get("path"));
      opts["tls"] = plugin.find("tls") != std::string::npos;
      m.Node("plugin-opts", opts);
    }
  }
  Add(m, u.fragment);
}

// ---- ssr --------------------------------------------------------------------

std::string DecodeUrlRaw(std::string_view s) {
  // A failed decode reads as "", the same as an absent value, so one bad field does not drop the
  // link.
  return DecodeBase64(s, Alphabet::kUrl, Padding::kNone).value_or("");
}

// The decoded body has the order server:port:protocol:cipher:obfs:password, then optionally "/?"
// and a query. The password and the three parameters read from the query are base64 once more.
void Converter::ShadowsocksR(std::string_view body) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return;
  std::string_view text = *decoded;
  auto q = text.find("/?");
  std::string_view before = text.substr(0, q);
  auto fields = Split(before, ':');
  // The count is strict: one colon more or less before the "/?" skips the link.
  if (fields.size() != 6) return;
  // DecodeUrlRaw reads only the URL-safe alphabet, so the standard one is mapped onto it. For the
  // query this has to happen before Query::Parse, which would turn a "+" inside a base64 value
  // into a space.
  auto urlsafe = [](std::string s) {
    std::replace(s.begin(), s.end(), '+', '-');
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
  };
  std::string password = DecodeUrlRaw(urlsafe(fields[5]));
  Query query = q == std::string_view::npos ? Query() : Query::Parse(urlsafe(std::string(text.substr(q + 2))));
  std::string remarks = DecodeUrlRaw(query.Get("remarks"));
  std::string obfs_param = DecodeUrlRaw(query.Get("obfsparam"));
  std::string proto_param = DecodeUrlRaw(query.Get("protoparam"));
  ProxyMap m("ssr");
  m.Str("server", fields[0]);
  m.Str("port", fields[1]);
  m.Str("cipher", fields[3]);
  m.Str("password", password);
  m.Str("obfs", fields[4]);
  m.Str("protocol", fields[2]);
  m.Bool("udp", true);
  if (!obfs_param.empty()) m.Str("obfs-param", obfs_param);
  if (!proto_param.empty()) m.Str("protocol-param", proto_param);
  Add(m, remarks);
}

// ---- tuic -------------------------------------------------------------------

void Converter::Tuic(std::string_view line) {
  auto u = ParseUrl(line);
  if (!u) return;
  Query q = u->Params();
  ProxyMap m("tuic");
  m.Str("server", u->Hostname());
  m.Str("port", u->Port());
  m.Bool("udp", true);
  // User and password are taken as UUID and password, a user alone as a token. The colon decides:
  // "id:@h:1" still takes this branch, with an empty password.
  if (u->password) {
    m.Str("uuid", u->user);
    m.Str("password", *u->password);
  } else {
    m.Str("token", u->user);
  }
  // Has guards the optional settings, so an absent parameter leaves its key out and does not write
  // an empty value.
  if (q.Has("congestion_control")) m.Str("congestion-controller", q.Get("congestion_control"));
  SetAlpn(m, q);
  if (q.Has("sni")) m.Str("sni", q.Get("sni"));
  if (q.Get("disable_sni") == "1") m.Bool("disable-sni", true);
  if (q.Has("udp_relay_mode")) m.Str("udp-relay-mode", q.Get("udp_relay_mode"));
  Add(m, u->fragment);
}

// ---- vless and vmess share links ----------------------------------------------

// What vless and URL-form vmess links share; the caller names the proxy.
Error ShareLink(const Url& u, ProxyMap& m) {
  // These checks come before the first write, but a bad "ed" further down fails with m already
  // half filled, so a caller must discard m on any error.
  if (u.Hostname().empty()) return Error::New("url.Hostname() is empty");
  if (u.Port().empty()) return Error::New("url.Port() is empty");
  Query q = u.Params();
  m.Str("server", u.Hostname());
  m.Str("port", u.Port());
  m.Str("uuid", u.user);
  m.Bool("udp", true);
  std::string security = Lower(q.Get("security"));
  // The suffix test takes "tls" and longer spellings such as "xtls". Without TLS or reality the
  // parameters fp, alpn and pcs are ignored, while sni and pbk below are read regardless.
  if (EndsWith(security, "tls") || security == "reality") {
    m.Bool("tls", true);
    std::string fp = q.Get("fp");
    m.Str("client-fingerprint", fp.empty() ? "chrome" : fp);
    SetAlpn(m, q);
    if (q.Has("pcs")) m.Str("fingerprint", q.Get("pcs"));
  }
  if (q.Has("sni")) m.Str("servername", q.Get("sni"));
  // The presence of a public key, not the security value, is what adds the reality block.
  if (q.Has("pbk")) {
    YAML::Node reality(YAML::NodeType::Map);
    reality["public-key"] = StrNode(q.Get("pbk"));
    reality["short-id"] = StrNode(q.Get("sid"));
    // Written only when the value parses as a boolean; an absent or odd value leaves the key out.
    if (auto mlkem = ParseBool(q.Get("support-x25519mlkem768"))) reality["support-x25519mlkem768"] = *mlkem;
    m.Node("reality-opts", reality);
  }
  // An absent parameter reads as "", which is not "none", so xudp is the default. "none" sets
  // neither key.
  std::string packet = q.Get("packetEncoding");
  if (packet == "packet") m.Bool("packet-addr", true);
  else if (packet != "none") m.Bool("xudp", true);

  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  // Link names and option names differ: tcp with an HTTP header is "http" here, and the link's
  // "http" is "h2". The else matters, because a second plain if would turn the first result into
  // h2 as well.
  if (network == "tcp" && q.Get("headerType") == "http") network = "http";
  else if (network == "http") network = "h2";
  m.Str("network", network);
  if (network == "h2") {
    YAML::Node opts(YAML::NodeType::Map);
    opts["path"] = StrNode(q.Has("path") ? q.Get("path") : "/");
    if (q.Has("host")) opts["host"] = StrList({q.Get("host")});
    m.Node("h2-opts", opts);
  } else if (network == "grpc") {
    YAML::Node opts(YAML::NodeType::Map);
    opts["grpc-service-name"] = StrNode(q.Get("serviceName"));
    m.Node("grpc-opts", opts);
  } else if (network == "http") {
    YAML::Node opts(YAML::NodeType::Map);
    // Path and Host are one-element lists in http-opts, whereas ws-opts below holds plain strings.
    opts["path"] = StrList({q.Has("path") ? q.Get("path") : "/"});
    if (q.Has("host")) {
      YAML::Node headers(YAML::NodeType::Map);
      headers["Host"] = StrList({q.Get("host")});
      opts["headers"] = headers;
    }
    if (q.Has("method")) opts["method"] = StrNode(q.Get("method"));
    m.Node("http-opts", opts);
  } else if (network == "xhttp") {
    YAML::Node opts(YAML::NodeType::Map);
    for (const char* key : {"path", "host", "mode"})
      if (q.Has(key)) opts[key] = StrNode(q.Get(key));
    if (q.Has("extra")) {
      boost::system::error_code ec;
      // The error_code overload reports bad JSON and does not throw. A broken or non-object
      // "extra" is ignored, and the proxy keeps the plain keys copied above.
      json::value extra = json::parse(q.Get("extra"), ec);
      if (!ec && extra.is_object()) ApplyXhttpExtra(extra.get_object(), opts);
    }
    m.Node("xhttp-opts", opts);
  } else if (network == "ws" || network == "httpupgrade") {
    YAML::Node opts(YAML::NodeType::Map);
    opts["path"] = StrNode(q.Get("path"));
    YAML::Node headers(YAML::NodeType::Map);
    headers["User-Agent"] = StrNode(RandomUserAgent());
    // Tests the value and not just its presence, so "host=" writes no empty Host header.
    if (!q.Get("host").empty()) headers["Host"] = StrNode(q.Get("host"));
    opts["headers"] = headers;
    if (q.Has("ed")) {
      // Unlike other optional values, an "ed" that is no number fails the whole link; the caller
      // logs the error and skips it.
      auto ed = ParseInt(q.Get("ed"));
      if (!ed) return Errorf("bad WebSocket max early data size: %v", Sprintf("strconv.Atoi: parsing %q: invalid syntax", q.Get("ed")));
      // For ws the number is the early data size. For httpupgrade its value is not used: any valid
      // number switches fast open on.
      if (network == "ws") {
        opts["max-early-data"] = *ed;
        opts["early-data-header-name"] = StrNode("Sec-WebSocket-Protocol");
      } else {
        opts["v2ray-http-upgrade-fast-open"] = true;
      }
    }
    // Comes after the "ed" block so that an explicit header name replaces the default set there.
    if (q.Has("eh")) opts["early-data-header-name"] = StrNode(q.Get("eh"));
    m.Node("ws-opts", opts);
  }
  return Error();
}

// Host names are letters, digits and a few marks; anything else that came
// out of base64 was never meant as base64 (a host called "node" decodes).
bool LooksLikeHost(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c == '[' || c == ']';
  });
}

void Converter::Vless(std::string_view line) {
  auto parsed = ParseUrl(line);
  if (!parsed) return;
  Url u = std::move(*parsed);
  // u.host holds host and port together, so the decoded text replaces both, and LooksLikeHost has
  // to let ":" and brackets through. Text that decodes into anything else leaves the host as
  // written.
  if (auto decoded = DecodeStdEither(u.host); decoded && LooksLikeHost(*decoded)) u.host = std::move(*decoded);
  ProxyMap m("vless");
  // A link that parses but lacks something needed is logged, whereas a line that is no URL at all
  // is dropped silently above.
  if (Error e = ShareLink(u, m)) {
    log::Warnln("error:%s line:%s", e, Redact(line));
    return;
  }
  Query q = u.Params();
  if (q.Has("flow")) m.Str("flow", Lower(q.Get("flow")));
  if (q.Has("encryption")) m.Str("encryption", q.Get("encryption"));
  Add(m, u.fragment);
}

// A missing key and a value of another kind both read as "", so callers need just one emptiness
// test.
std::string JsonString(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

// A WebSocket path may carry "?ed=2048" (early data) and "eh=..." (its header).
void EarlyDataFromPath(YAML::Node& opts, const std::string& network) {
  // Needs opts["path"] to be set already, since the path is read back from there and may be
  // rewritten.
  std::string path = opts["path"].Scalar();
  auto qmark = path.find('?');
  if (qmark == std::string::npos) return;
  Query q = Query::Parse(std::string_view(path).substr(qmark + 1));
  // An absent or unreadable "ed" gives no number; the path then stays exactly as it was.
  if (auto ed = ParseInt(q.Get("ed")); ed && q.Has("ed")) {
    if (network == "ws") {
      opts["max-early-data"] = *ed;
      opts["early-data-header-name"] = StrNode("Sec-WebSocket-Protocol");
    } else {
      opts["v2ray-http-upgrade-fast-open"] = true;
    }
    // "ed" has become an option, so it leaves the path while other parameters stay:
    // "/ws?ed=2048&x=1" becomes "/ws?x=1", and "/ws?ed=2048" becomes "/ws" without a dangling "?".
    q.Del("ed");
    std::string rest = q.Encode();
    opts["path"] = StrNode(path.substr(0, qmark) + (rest.empty() ? "" : "?" + rest));
  }
  // Applies without "ed" too, and replaces the default header name when both are given.
  if (q.Has("eh")) opts["early-data-header-name"] = StrNode(q.Get("eh"));
}

// Decoding decides between two link forms: a body that is base64 must hold a JSON object, and one
// that is not is read as a URL through ShareLink. Once the body has decoded there is no way back
// to the URL form, so decoded text that is no JSON object skips the link.
void Converter::Vmess(std::string_view line, std::string_view body) {
  auto decoded = DecodeStdEither(body);
  if (!decoded) {
    auto parsed = ParseUrl(line);
    if (!parsed) return;
    ProxyMap m("vmess");
    if (Error e = ShareLink(*parsed, m)) {
      log::Warnln("error:%s line:%s", e, Redact(line));
      return;
    }
    Query q = parsed->Params();
    // ShareLink leaves these two keys to the caller because vless links do not have them.
    m.Int("alterId", 0);
    m.Str("cipher", q.Has("encryption") ? q.Get("encryption") : "auto");
    Add(m, parsed->fragment);
    return;
  }
  boost::system::error_code ec;
  json::value doc = json::parse(*decoded, ec);
  if (ec || !doc.is_object()) return;
  const json::object& o = doc.get_object();
  auto ps = o.find("ps");
  // The name is the one field whose absence drops the link; the others fall back to a null, a
  // default or an empty string.
  if (ps == o.end() || !ps->value().is_string()) return;
  auto field = [&](std::string_view key) -> const json::value* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
  };
  ProxyMap m("vmess");
  // Keeps the JSON kind, so a port written as a number stays a number and one written as a string
  // stays a string. A missing field becomes an explicit null.
  auto copy = [&](const char* key, std::string_view from) {
    const json::value* v = field(from);
    m.Node(key, v ? JsonToNode(*v) : YAML::Node(YAML::NodeType::Null));
  };
  copy("server", "add");
  copy("port", "port");
  copy("uuid", "id");
  // A null counts as missing here, so alterId ends up as 0 and not as null.
  if (const json::value* aid = field("aid"); aid && !aid->is_null()) m.Node("alterId", JsonToNode(*aid));
  else m.Int("alterId", 0);
  m.Bool("udp", true);
  m.Bool("xudp", true);
  // Only a starting value: the "tls" field, when it is a string, overwrites it below.
  m.Bool("tls", false);
  m.Bool("skip-cert-verify", false);
  std::string scy = JsonString(o, "scy");
  m.Str("cipher", scy.empty() ? "auto" : scy);
  if (std::string sni = JsonString(o, "sni"); !sni.empty()) m.Str("servername", sni);

  std::string network = Lower(JsonString(o, "net"));
  // The same renaming as in ShareLink, except that a "type" of "http" wins whatever "net" says.
  if (JsonString(o, "type") == "http") network = "http";
  else if (network == "http") network = "h2";
  m.Str("network", network);
  if (const json::value* tls = field("tls"); tls && tls->is_string()) {
    // "tls" and "xtls" give true; an empty string or "none" gives false.
    m.Bool("tls", EndsWith(Lower(tls->get_string()), "tls"));
    if (const json::value* alpn = field("alpn"); alpn && alpn->is_string()) m.List("alpn", Split(alpn->get_string(), ','));
  }
  std::string path = JsonString(o, "path"), host = JsonString(o, "host");
  if (network == "h2") {
    YAML::Node opts(YAML::NodeType::Map);
    opts["path"] = StrNode(path.empty() ? "/" : path);
    if (!host.empty()) opts["host"] = StrList({host});
    m.Node("h2-opts", opts);
  } else if (network == "ws" || network == "httpupgrade") {
    YAML::Node opts(YAML::NodeType::Map);
    opts["path"] = StrNode(path.empty() ? "/" : path);
    if (!host.empty()) {
      YAML::Node headers(YAML::NodeType::Map);
      headers["Host"] = StrNode(host);
      opts["headers"] = headers;
    }
    EarlyDataFromPath(opts, network);
    m.Node("ws-opts", opts);
  } else if (network == "grpc") {
    YAML::Node opts(YAML::NodeType::Map);
    // This JSON form carries the gRPC service name in its path field.
    opts["grpc-service-name"] = StrNode(path);
    m.Node("grpc-opts", opts);
  } else if (network == "http") {
    YAML::Node opts(YAML::NodeType::Map);
    opts["path"] = StrList({path.empty() ? "/" : path});
    if (!host.empty()) {
      YAML::Node headers(YAML::NodeType::Map);
      headers["Host"] = StrList({host});
      opts["headers"] = headers;
    }
    m.Node("http-opts", opts);
  }
  Add(m, std::string(ps->value().get_string()));
}

// ---- trojan, anytls, mieru ----------------------------------------------------

void Converter::Trojan(std::string_view line) {
  auto u = ParseUrl(line);
  if (!u) return;
  Query q = u->Params();
  ProxyMap m("trojan");
  m.Str("server", u->Hostname());
  m.Str("port", u->Port());
  m.Str("password", u->user);
  m.Bool("udp", true);
  // An absent or unreadable value counts as false, so skipping certificate checks takes an
  // explicit yes in the link.
  m.Bool("skip-cert-verify", ParseBool(q.Get("allowInsecure")).value_or(false));
  if (q.Has("sni")) m.Str("sni", q.Get("sni"));
  SetAlpn(m, q);
  std::string network = Lower(q.Get("type"));
  // Without a type no network key is written. Any other name is passed on in lower case, but only
  // ws and grpc get an options block.
  if (!network.empty()) {
    m.Str("network", network);
    if (network == "ws") {
      YAML::Node opts(YAML::NodeType::Map), headers(YAML::NodeType::Map);
      opts["path"] = StrNode(q.Get("path"));
      headers["User-Agent"] = StrNode(RandomUserAgent());
      opts["headers"] = headers;
      m.Node("ws-opts", opts);
    } else if (network == "grpc") {
      YAML::Node opts(YAML::NodeType::Map);
      opts["grpc-service-name"] = StrNode(q.Get("serviceName"));
      m.Node("grpc-opts", opts);
    }
  }
  // An empty "fp" counts as absent, so the default applies to both.
  std::string fp = q.Get("fp");
  m.Str("client-fingerprint", fp.empty() ? "chrome" : fp);
  if (q.Has("pcs")) m.Str("fingerprint", q.Get("pcs"));
  Add(m, u->fragment);
}

void Converter::AnyTLS(std::string_view line) {
  auto u = ParseUrl(line);
  if (!u || u->Hostname().empty() || u->Port().empty()) return;
  Query q = u->Params();
  ProxyMap m("anytls");
  m.Str("server", u->Hostname());
  m.Str("port", u->Port());
  m.Str("username", u->user);
  // A link with a single credential uses it as both user name and password.
  m.Str("password", u->password ? *u->password : u->user);
  m.Str("sni", q.Get("sni"));
  m.Str("fingerprint", q.Get("hpkp"));
  m.Bool("skip-cert-verify", q.Get("insecure") == "1");
  m.Bool("udp", true);
  // A link without a name is called after its server and port, such as "h:443", so it never ends
  // up nameless.
  Add(m, u->fragment.empty() ? u->Hostname() + ":" + u->Port() : u->fragment);
}

void Converter::Mieru(std::string_view line) {
  auto u = ParseUrl(line);
  if (!u || u->Hostname().empty()) return;
  Query q = u->Params();
  // The name base falls back from the fragment to "profile" and then to the host name, which was
  // checked to be non-empty.
  std::string base = u->fragment;
  if (base.empty()) base = q.Get("profile");
  if (base.empty()) base = u->Hostname();
  // The i-th "port" belongs to the i-th "protocol" and each pair becomes its own proxy, so the
  // counts must match. With base "b", the pairs 443/TCP and 5000-5010/UDP give "b:443/TCP" and
  // "b:5000-5010/UDP".
  auto ports = q.All("port"), protocols = q.All("protocol");
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ProxyMap m("mieru");
    m.Str("server", u->Hostname());
    // Any "-" marks a range, which is kept as text; a single port is written as a number.
    if (ports[i].find('-') != std::string::npos) {
      m.Str("port-range", ports[i]);
    } else if (auto port = ParseInt(ports[i])) {
      m.Int("port", *port);
    } else {
      // Skips just this pair; the remaining ones still become proxies.
      continue;
    }
    m.Str("transport", protocols[i]);
    m.Bool("udp", true);
    m.Str("username", u->user);
    m.Str("password", u->password.value_or(""));
    for (const char* key : {"multiplexing", "handshake-mode", "traffic-pattern"})
      if (q.Has(key)) m.Str(key, q.Get(key));
    Add(m, Sprintf("%s:%s/%s", base, ports[i], protocols[i]));
  }
}

// ---- http and socks -------------------------------------------------------------

void Converter::HttpSocks(std::string_view line, std::string_view scheme) {
  auto u = ParseUrl(line);
  if (!u || u->Hostname().empty() || u->Port().empty()) return;
  std::string username, password;
  // The userinfo is tried as base64 first, in its raw form so that no unescaping comes before the
  // decoding. The emptiness test keeps a link without credentials out of this branch, whatever the
  // decoder makes of empty text.
  if (auto decoded = DecodeStdEither(u->raw_userinfo); decoded && !u->raw_userinfo.empty()) {
    auto parts = Split(*decoded, ':');
    username = parts[0];
    if (parts.size() == 2) password = parts[1];
  } else {
    // Plain "user:password": each part unescaped, so "%40" is an "@" again.
    username = u->user;
    password = u->password.value_or("");
  }
  Query q = u->Params();
  bool https = scheme == "https";
  // https is the http type with tls switched on further down; the three socks spellings all become
  // "socks5".
  ProxyMap m(scheme == "http" || https ? "http" : "socks5");
  m.Str("server", u->Hostname());
  m.Str("port", u->Port());
  m.Str("username", username);
  m.Str("password", password);
  // Certificates are checked unless the link itself says otherwise.
  bool insecure = ParseBool(q.Get("skip-cert-verify")).value_or(false) || ParseBool(q.Get("insecure")).value_or(false) ||
                  ParseBool(q.Get("allowInsecure")).value_or(false);
  m.Bool("skip-cert-verify", insecure);
  if (https) m.Bool("tls", true);
  Add(m, u->fragment.empty() ? u->Hostname() + ":" + u->Port() : u->fragment);
}

// ---- hysteria -------------------------------------------------------------------

void Converter::Hysteria(std::string_view line) {
  auto u = ParseUrl(line);
  if (!u) return;
  Query q = u->Params();
  ProxyMap m("hysteria");
  m.Str("server", u->Hostname());
  m.Str("port", u->Port());
  // The server name for TLS comes from "peer" in this link form, not from "sni".
  m.Str("sni", q.Get("peer"));
  m.Str("obfs", q.Get("obfs"));
  SetAlpn(m, q);
  m.Str("auth_str", q.Get("auth"));
  m.Str("protocol", q.Get("protocol"));
  // "up" and "down" win over the "mbps" spellings; with neither present an empty string is
  // written.
  m.Str("up", q.Has("up") ? q.Get("up") : q.Get("upmbps"));
  m.Str("down", q.Has("down") ? q.Get("down") : q.Get("downmbps"));
  m.Bool("skip-cert-verify", ParseBool(q.Get("insecure")).value_or(false));
  Add(m, u->fragment);
}

void Converter::Hysteria2(std::string_view line, bool realm) {
  // A port list ("443,5000-6000") is no URL port: keep the first port in the
  // link and the whole list as "ports".
  std::string link(line), ports;
  {
    // Works on positions in the text because ParseUrl would reject "443,5000-6000" as a port, so
    // the list has to go before parsing.
    auto start = link.find("://") + 3;
    auto end = link.find_first_of("/?#", start);
    std::string_view authority = std::string_view(link).substr(start, end == std::string::npos ? end : end - start);
    auto at = authority.rfind('@');
    std::size_t host_start = start + (at == authority.npos ? 0 : at + 1);
    std::string_view hostport = std::string_view(link).substr(host_start, authority.size() - (host_start - start));
    auto colon = hostport.rfind(':');
    if (hostport.find(']') == hostport.npos && colon != hostport.npos) {
      std::string_view port = hostport.substr(colon + 1);
      // For "h:443,5000-6000" the cut is at 3: ports takes the whole "443,5000-6000" and the link
      // goes on as "h:443".
      if (auto cut = port.find_first_of(",-"); cut != port.npos) {
        ports = std::string(port);
        std::size_t port_at = host_start + colon + 1;
        // port and hostport are views into link and must not be used after this assignment. The
        // right side is built in full first, and ports already holds a copy of its own.
        link = link.substr(0, port_at) + std::string(port.substr(0, cut)) + link.substr(port_at + port.size());
      }
    }
  }
  auto u = ParseUrl(link);
  if (!u) return;
  Query q = u->Params();
  ProxyMap m("hysteria2");
  m.Str("server", u->Hostname());
  // A link without a port gets 443.
  m.Str("port", u->Port().empty() ? "443" : u->Port());
  if (!ports.empty()) m.Str("ports", ports);
  m.Str("obfs", q.Get("obfs"));
  m.Str("obfs-password", q.Get("obfs-password"));
  m.Str("sni", q.Get("sni"));
  m.Bool("skip-cert-verify", ParseBool(q.Get("insecure")).value_or(false));
  SetAlpn(m, q);
  m.Str("fingerprint", q.Get("pinSHA256"));
  m.Str("down", q.Get("down"));
  m.Str("up", q.Get("up"));
  // The userinfo is one secret here, so the colon at which ParseUrl split it is put back: "a:b" is
  // used as a whole.
  std::string userinfo = u->user + (u->password ? ":" + *u->password : "");
  if (!realm) {
    if (!userinfo.empty()) m.Str("password", userinfo);
  } else {
    // In the realm form the userinfo is the token for the realm server, so the proxy's own
    // password has to come from "auth". The path without its leading slash is the realm id, and
    // repeated "stun" parameters add up to a list.
    YAML::Node opts(YAML::NodeType::Map);
    opts["enable"] = true;
    // u->host still includes the port if the link had one; the 443 default above is not applied
    // here.
    opts["server-url"] = StrNode("https://" + u->host);
    if (!userinfo.empty()) opts["token"] = StrNode(userinfo);
    std::string_view id = u->path;
    if (!id.empty() && id[0] == '/') id.remove_prefix(1);
    if (!id.empty()) opts["realm-id"] = StrNode(id);
    if (auto stun = q.All("stun"); !stun.empty()) opts["stun-servers"] = StrList(stun);
    m.Node("realm-opts", opts);
    if (!q.Get("auth").empty()) m.Str("password", q.Get("auth"));
  }
  Add(m, u->fragment);
}

// ConvertsV2Ray has already made sure that "://" is present, so sep is a valid position. Schemes
// match in any letter case, and an unknown one falls through the whole chain without adding
// anything.
void Converter::Line(std::string_view line) {
  auto sep = line.find("://");
  std::string scheme = Lower(line.substr(0, sep));
  std::string_view body = line.substr(sep + 3);
  if (scheme == "ss") Shadowsocks(line);
  else if (scheme == "ssr") ShadowsocksR(body);
  else if (scheme == "tuic") Tuic(line);
  else if (scheme == "vless") Vless(line);
  else if (scheme == "vmess") Vmess(line, body);
  else if (scheme == "trojan") Trojan(line);
  else if (scheme == "anytls") AnyTLS(line);
  else if (scheme == "mierus") Mieru(line);
  else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" || scheme == "socks5h")
    HttpSocks(line, scheme);
  else if (scheme == "hysteria") Hysteria(line);
  else if (scheme == "hysteria2" || scheme == "hy2") Hysteria2(line, false);
  else if (scheme == "hysteria2+realm" || scheme == "hy2+realm") Hysteria2(line, true);
}

}  // namespace

Result<std::vector<YAML::Node>> ConvertsV2Ray(std::string_view payload) {
  // A payload that does not decode is read as the plain list itself. text is a view into decoded
  // or payload, so decoded has to live as long as the loop.
  std::optional<std::string> decoded = DecodeStdEither(payload);
  std::string_view text = decoded ? std::string_view(*decoded) : payload;
  Converter c;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Moves on before the line is looked at, so the continue below cannot repeat the same line. A
    // last line without a line break is handled too, as nl is then npos.
    text = nl == text.npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    // Line and Redact both compute positions from "://" without checking again, so this test must
    // stay ahead of them.
    if (line.empty() || line.find("://") == line.npos) continue;
    c.Line(line);
  }
  if (c.proxies.empty()) return Error::New("convert v2ray subscribe error: format invalid");
  return std::move(c.proxies);
}

}  // namespace vornik::convert
