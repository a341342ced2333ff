// The option record of every outbound proxy kind, as read from one entry of a
// profile's `proxies` list. Keys without "omitempty" must be present.
//
// Nested groups whose keys are fixed here are records; groups that belong to a
// transport not built yet are kept as raw YAML until that transport reads
// them. Values whose shape differs between real profiles (a list or a
// single text, a number or a word) are kept raw too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "adapter/outbound/base.h"
#include "common/error.h"
#include "common/structure/structure.h"

namespace vornik::outbound {

// The decoder of proxy mappings: weakly typed, "_" in keys read as "-".
const structure::Decoder& ProxyDecoder();

// ---- nested groups shared by several kinds ------------------------------------

// The certificate settings of every TLS-capable kind (squashed into it).
struct CertOption {
  bool SkipCertVerify = false;
  std::string NameCertVerify;  // verify the server's certificate against this name instead
  std::string Fingerprint;     // pins the server certificate
  std::string Certificate;     // client certificate
  std::string PrivateKey;      // its key

  // Ties each YAML key to a member. A member added above without a Field here is not filled from a
  // profile and keeps its initial value. The keys are all optional, because the records that
  // squash this group also decode entries that give no certificate settings.
  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("skip-cert-verify,omitempty", &CertOption::SkipCertVerify),
        Field("name-cert-verify,omitempty", &CertOption::NameCertVerify),
        Field("fingerprint,omitempty", &CertOption::Fingerprint),
        Field("certificate,omitempty", &CertOption::Certificate),
        Field("private-key,omitempty", &CertOption::PrivateKey),
    };
  }
};

// Settings that go with the "ws" network of vmess, vless and trojan. Those records hold the group
// by value, so a missing ws-opts mapping and an empty one look the same afterwards: the members
// keep the initial values written here.
struct WSOptions {
  std::string Path;
  // One value per header name, unlike the list per name in HTTPOptions, so a header that must be
  // sent twice cannot be expressed.
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  // A key of its own: setting it does not set V2rayHttpUpgrade in this record, so a reader has to
  // look at both.
  bool V2rayHttpUpgradeFastOpen = false;

  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("path,omitempty", &WSOptions::Path),
        Field("headers,omitempty", &WSOptions::Headers),
        Field("max-early-data,omitempty", &WSOptions::MaxEarlyData),
        Field("early-data-header-name,omitempty", &WSOptions::EarlyDataHeaderName),
        Field("v2ray-http-upgrade,omitempty", &WSOptions::V2rayHttpUpgrade),
        Field("v2ray-http-upgrade-fast-open,omitempty", &WSOptions::V2rayHttpUpgradeFastOpen),
    };
  }
};

// Settings that go with the "grpc" network of vmess, vless and trojan. The limits are plain ints
// starting at 0, so a reader of the record cannot tell a written 0 from a missing key and has to
// give both the same meaning.
struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;  // seconds
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;

  // Two keys repeat the grpc- prefix although they already sit inside grpc-opts, while the
  // interval and the limits do not. A profile writes grpc-opts.grpc-service-name but
  // grpc-opts.ping-interval.
  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("grpc-service-name,omitempty", &GrpcOptions::GrpcServiceName),
        Field("grpc-user-agent,omitempty", &GrpcOptions::GrpcUserAgent),
        Field("ping-interval,omitempty", &GrpcOptions::PingInterval),
        Field("max-connections,omitempty", &GrpcOptions::MaxConnections),
        Field("min-streams,omitempty", &GrpcOptions::MinStreams),
        Field("max-streams,omitempty", &GrpcOptions::MaxStreams),
    };
  }
};

// Path is a list and each header name has a list of values. Vmess and vless hold this group under
// http-opts beside a separate h2-opts, and the two are filled independently.
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;

  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("method,omitempty", &HTTPOptions::Method),
        Field("path,omitempty", &HTTPOptions::Path),
        Field("headers,omitempty", &HTTPOptions::Headers),
    };
  }
};

// The reverse of HTTPOptions in shape: several hosts but a single path. Moving settings from
// http-opts to h2-opts therefore means turning a list of paths into one text.
struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;

  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("host,omitempty", &HTTP2Options::Host),
        Field("path,omitempty", &HTTP2Options::Path),
    };
  }
};

// The records that use this group wrap it in std::optional, so its presence carries meaning by
// itself: nullopt says that the profile had no reality-opts mapping.
struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;

  // public-key has no omitempty, so a reality-opts mapping without it fails to decode, whereas
  // leaving out the whole mapping is accepted because the outer field is optional.
  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("public-key", &RealityOptions::PublicKey),
        Field("short-id,omitempty", &RealityOptions::ShortID),
        Field("support-x25519mlkem768,omitempty", &RealityOptions::SupportX25519MLKEM768),
    };
  }
};

// Held by value in the kinds that use it, so a missing ech-opts reads as Enable being false.
// Enable is not derived from the other members: a profile that gives config without enable leaves
// the switch off in this record.
struct ECHOptions {
  bool Enable = false;
  std::string Config;  // Base64 ECHConfigList; empty: looked up over DNS
  std::string QueryServerName;

  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("enable,omitempty", &ECHOptions::Enable),
        Field("config,omitempty", &ECHOptions::Config),
        Field("query-server-name,omitempty", &ECHOptions::QueryServerName),
    };
  }
};

// ---- multiplexing ---------------------------------------------------------------

struct BrutalOption {
  bool Enabled = false;
  std::string Up;    // "100 Mbps" or a number of Mbps
  // A member of its own so that the directions can differ, such as up "20 Mbps" and down "100".
  // Both stay text here, so a bad unit is not noticed by this record.
  std::string Down;

  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("enabled,omitempty", &BrutalOption::Enabled),
        Field("up,omitempty", &BrutalOption::Up),
        Field("down,omitempty", &BrutalOption::Down),
    };
  }
};

// The `smux` mapping of any proxy.
struct SmuxOption {
  // Writing a smux mapping is not enough to turn this on; without enabled: true the initial false
  // stays.
  bool Enabled = false;
  std::string Protocol;  // "smux", "yamux", "h2mux"; empty is the default
  // The three limits are stored as given, with 0 for a missing key and no comparison between them.
  // DecodeSmuxOption adds no check after decoding.
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  // Nested and not squashed, so its keys lie one level deeper: smux.brutal-opts.up, not smux.up.
  BrutalOption BrutalOpts;

  // Every key is optional, so an empty mapping is enough to decode and gives a SmuxOption that is
  // switched off. The proxy records below do not list smux among their own fields; it is read
  // separately through DecodeSmuxOption.
  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("enabled,omitempty", &SmuxOption::Enabled),
        Field("protocol,omitempty", &SmuxOption::Protocol),
        Field("max-connections,omitempty", &SmuxOption::MaxConnections),
        Field("min-streams,omitempty", &SmuxOption::MinStreams),
        Field("max-streams,omitempty", &SmuxOption::MaxStreams),
        Field("padding,omitempty", &SmuxOption::Padding),
        Field("statistic,omitempty", &SmuxOption::Statistic),
        Field("only-tcp,omitempty", &SmuxOption::OnlyTcp),
        Field("brutal-opts,omitempty", &SmuxOption::BrutalOpts),
    };
  }
};

// Decodes the value of a proxy's `smux` key (the sub-mapping itself) with
// the proxy decoder; failures name the keys "smux.<key>".
Result<SmuxOption> DecodeSmuxOption(const YAML::Node& smux);

// ---- the kinds -----------------------------------------------------------------

struct ShadowSocksOption {
  // Check repeats this name in its error texts, which is how a bad entry can be found in a long
  // proxy list.
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  // Check ignores case but leaves the text as written: "AES-128-GCM" passes and stays in capitals,
  // so later comparisons must ignore case too.
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  // Kept raw, so decoding puts no limit on its keys. A YAML::Node that was never assigned is Null
  // yet reports IsDefined() as true, so IsNull() is the test for a missing mapping.
  YAML::Node PluginOpts;
  bool UDPOverTCP = false;
  // 0 stands for no version given. Writing a version does not set UDPOverTCP, which has its own
  // key.
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  // Merged into the same mapping level by the squash entry below. Its keys and those of this
  // record share one namespace, so a new key here must not repeat one that BasicOption already
  // lists.
  BasicOption Basic;

  // password is required even with the ciphers "none", "plain" and "dummy" that Check accepts,
  // since the presence of one key does not depend on the value of another.
  static constexpr auto Fields() {
    using structure::Field;
    using O = ShadowSocksOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("password", &O::Password),
        Field("cipher", &O::Cipher),
        Field("udp,omitempty", &O::UDP),
        Field("plugin,omitempty", &O::Plugin),
        Field("plugin-opts,omitempty", &O::PluginOpts),
        Field("udp-over-tcp,omitempty", &O::UDPOverTCP),
        Field("udp-over-tcp-version,omitempty", &O::UDPOverTCPVersion),
        Field("client-fingerprint,omitempty", &O::ClientFingerprint),
        Field(",squash", &O::Basic),
    };
  }
  // The cipher is one the protocol defines.
  Error Check() const;
};

// Both obfs and protocol are required keys here, so an entry cannot simply leave them out; "plain"
// and "origin" are the basic values that Check accepts for them.
struct ShadowSocksROption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  // May carry the "_compatible" ending. Check drops it from a temporary view only, so this member,
  // like Protocol, can still hold "http_simple_compatible" and later code has to expect that.
  std::string Obfs;
  std::string Protocol;
  // Free text for the chosen obfs, as ProtocolParam is for the protocol. Check looks at neither of
  // them.
  std::string ObfsParam;
  std::string ProtocolParam;
  bool UDP = false;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = ShadowSocksROption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("password", &O::Password),
        Field("cipher", &O::Cipher),
        Field("obfs", &O::Obfs),
        Field("protocol", &O::Protocol),
        Field("obfs-param,omitempty", &O::ObfsParam),
        Field("protocol-param,omitempty", &O::ProtocolParam),
        Field("udp,omitempty", &O::UDP),
        Field(",squash", &O::Basic),
    };
  }
  // Cipher, obfs and protocol are ones the protocol defines.
  Error Check() const;
};

// The credentials are two independent optional keys, so one can be set without the other. There is
// no sni key as in HttpOption, so this record has no separate place for a TLS server name.
struct Socks5Option {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  // Squashed, so skip-cert-verify and its companions stand directly in the proxy mapping. They
  // decode the same way when tls is false.
  CertOption Cert;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = Socks5Option;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("username,omitempty", &O::UserName),
        Field("password,omitempty", &O::Password),
        Field("tls,omitempty", &O::TLS),
        Field("udp,omitempty", &O::UDP),
        Field(",squash", &O::Cert),
        Field(",squash", &O::Basic),
    };
  }
};

// Input of NewHttp, which takes it by value: a caller that passes a copy can keep using its own
// record, one that moves it in cannot rely on the contents afterwards.
struct HttpOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  // The adapter sends a Proxy-Authorization line as soon as either this or Password is non-empty,
  // and none when both are empty.
  std::string UserName;
  std::string Password;
  bool TLS = false;
  // Read only when TLS is set. If empty, NewHttp passes Server in its place.
  std::string SNI;
  CertOption Cert;
  // std::map sorts by name, so the adapter sends these in byte order of the names and not in
  // profile order. An entry called Host, in any case, replaces the Host line instead of being
  // added to it.
  std::map<std::string, std::string> Headers;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = HttpOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("username,omitempty", &O::UserName),
        Field("password,omitempty", &O::Password),
        Field("tls,omitempty", &O::TLS),
        Field("sni,omitempty", &O::SNI),
        Field(",squash", &O::Cert),
        Field("headers,omitempty", &O::Headers),
        Field(",squash", &O::Basic),
    };
  }
};

// Choosing a transport and configuring it are separate: Network names one, while groups such as
// ws-opts and grpc-opts are decoded whether or not they match it. Check tests Cipher and Network
// alone, so network "ws" with nothing but grpc-opts given still passes.
struct VmessOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  // The key is alterId, in camel case unlike the dashed keys around it. It is required, so a
  // profile has to write alterId: 0 and cannot leave it out.
  int AlterID = 0;
  // An empty text fails Check because the accepted list has no empty entry; "auto" is the word for
  // leaving the choice open.
  std::string Cipher;
  bool UDP = false;
  std::string Network;  // empty is tcp
  bool TLS = false;
  std::vector<std::string> ALPN;
  CertOption Cert;
  std::string ServerName;
  ECHOptions ECHOpts;
  // Copying a YAML::Node shares the data behind it, so a change made through one copy of this
  // record shows up in the others. Treat the raw groups as read-only or use YAML::Clone first.
  YAML::Node ShadowTLSOpts;
  YAML::Node RestlsOpts;
  YAML::Node JLSOpts;
  // Test for nullopt before reading. A plain RealityOptions could not show whether the mapping was
  // missing or merely had few keys.
  std::optional<RealityOptions> RealityOpts;
  YAML::Node TLSMirrorOpts;
  // MekyaOpts and MKCPOpts go with the networks "mekya" and "mkcp", which Check accepts for vmess
  // but for neither vless nor trojan.
  YAML::Node MekyaOpts;
  YAML::Node MKCPOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // PacketAddr, XUDP and PacketEncoding are separate keys, and Check does not stop a profile from
  // giving them together. Which one counts has to be settled where the record is used.
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = VmessOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("uuid", &O::UUID),
        Field("alterId", &O::AlterID),
        Field("cipher", &O::Cipher),
        Field("udp,omitempty", &O::UDP),
        Field("network,omitempty", &O::Network),
        Field("tls,omitempty", &O::TLS),
        Field("alpn,omitempty", &O::ALPN),
        Field(",squash", &O::Cert),
        Field("servername,omitempty", &O::ServerName),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field("shadow-tls-opts,omitempty", &O::ShadowTLSOpts),
        Field("restls-opts,omitempty", &O::RestlsOpts),
        Field("jls-opts,omitempty", &O::JLSOpts),
        Field("reality-opts,omitempty", &O::RealityOpts),
        Field("tlsmirror-opts,omitempty", &O::TLSMirrorOpts),
        Field("mekya-opts,omitempty", &O::MekyaOpts),
        Field("mkcp-opts,omitempty", &O::MKCPOpts),
        Field("http-opts,omitempty", &O::HTTPOpts),
        Field("h2-opts,omitempty", &O::HTTP2Opts),
        Field("grpc-opts,omitempty", &O::GrpcOpts),
        Field("ws-opts,omitempty", &O::WSOpts),
        Field("packet-addr,omitempty", &O::PacketAddr),
        Field("xudp,omitempty", &O::XUDP),
        Field("packet-encoding,omitempty", &O::PacketEncoding),
        Field("global-padding,omitempty", &O::GlobalPadding),
        Field("authenticated-length,omitempty", &O::AuthenticatedLength),
        Field("client-fingerprint,omitempty", &O::ClientFingerprint),
        Field(",squash", &O::Basic),
    };
  }
  // Cipher and network are ones the protocol defines.
  Error Check() const;
};

// Close to VmessOption but without a cipher. Flow and Encryption are optional texts that Check
// does not look at, so a misspelt value in them passes here and can only be noticed later.
struct VlessOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  // Check lets an empty text through without rewriting it to "tcp", so code that selects a
  // transport by this member must handle both forms.
  std::string Network;  // empty is tcp
  ECHOptions ECHOpts;
  YAML::Node ShadowTLSOpts;
  YAML::Node RestlsOpts;
  YAML::Node JLSOpts;
  std::optional<RealityOptions> RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // Raw settings for "xhttp", a network that Check accepts for vless but for neither vmess nor
  // trojan.
  YAML::Node XHTTPOpts;
  // A second place for WebSocket headers: ws-headers at the top level, beside ws-opts.headers. The
  // two maps are filled independently and are not merged here.
  std::map<std::string, std::string> WSHeaders;
  CertOption Cert;
  std::string ServerName;
  std::string ClientFingerprint;
  BasicOption Basic;

  // Beyond name, server and port only uuid is required. An entry turned from vmess into vless can
  // drop alterId and cipher, which are mandatory there.
  static constexpr auto Fields() {
    using structure::Field;
    using O = VlessOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("uuid", &O::UUID),
        Field("flow,omitempty", &O::Flow),
        Field("tls,omitempty", &O::TLS),
        Field("alpn,omitempty", &O::ALPN),
        Field("udp,omitempty", &O::UDP),
        Field("packet-addr,omitempty", &O::PacketAddr),
        Field("xudp,omitempty", &O::XUDP),
        Field("packet-encoding,omitempty", &O::PacketEncoding),
        Field("encryption,omitempty", &O::Encryption),
        Field("network,omitempty", &O::Network),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field("shadow-tls-opts,omitempty", &O::ShadowTLSOpts),
        Field("restls-opts,omitempty", &O::RestlsOpts),
        Field("jls-opts,omitempty", &O::JLSOpts),
        Field("reality-opts,omitempty", &O::RealityOpts),
        Field("http-opts,omitempty", &O::HTTPOpts),
        Field("h2-opts,omitempty", &O::HTTP2Opts),
        Field("grpc-opts,omitempty", &O::GrpcOpts),
        Field("ws-opts,omitempty", &O::WSOpts),
        Field("xhttp-opts,omitempty", &O::XHTTPOpts),
        Field("ws-headers,omitempty", &O::WSHeaders),
        Field(",squash", &O::Cert),
        Field("servername,omitempty", &O::ServerName),
        Field("client-fingerprint,omitempty", &O::ClientFingerprint),
        Field(",squash", &O::Basic),
    };
  }
  // The network is one the protocol carries.
  Error Check() const;
};

// Has no tls switch, unlike vmess and vless, and fewer transports: tcp, ws and grpc. Adding a
// transport takes two steps, an option group in this record and its name in the list that Check
// uses.
struct TrojanOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  // Filled from sni, where vmess and vless have servername. Each record lists just one of the two
  // spellings, so the key must change when an entry is moved between kinds.
  std::string SNI;
  CertOption Cert;
  bool UDP = false;
  std::string Network;  // empty is tcp
  ECHOptions ECHOpts;
  YAML::Node ShadowTLSOpts;
  YAML::Node RestlsOpts;
  YAML::Node JLSOpts;
  std::optional<RealityOptions> RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // Kept raw and not examined by Check, so a mistake inside ss-opts surfaces only when the node is
  // read.
  YAML::Node SSOpts;
  std::string ClientFingerprint;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = TrojanOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("password", &O::Password),
        Field("alpn,omitempty", &O::ALPN),
        Field("sni,omitempty", &O::SNI),
        Field(",squash", &O::Cert),
        Field("udp,omitempty", &O::UDP),
        Field("network,omitempty", &O::Network),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field("shadow-tls-opts,omitempty", &O::ShadowTLSOpts),
        Field("restls-opts,omitempty", &O::RestlsOpts),
        Field("jls-opts,omitempty", &O::JLSOpts),
        Field("reality-opts,omitempty", &O::RealityOpts),
        Field("grpc-opts,omitempty", &O::GrpcOpts),
        Field("ws-opts,omitempty", &O::WSOpts),
        Field("ss-opts,omitempty", &O::SSOpts),
        Field("client-fingerprint,omitempty", &O::ClientFingerprint),
        Field(",squash", &O::Basic),
    };
  }
  // The network is one the protocol carries.
  Error Check() const;
};

// Declares no Check, so version and obfs-opts are carried as the profile wrote them and judging
// them is left to the code that uses the record.
struct SnellOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  // The one credential of this kind, and a required key. It is called psk, not password as in
  // trojan.
  std::string Psk;
  bool UDP = false;
  // 0 means that the profile gave no version; the record itself puts no other default in its
  // place.
  int Version = 0;
  bool Reuse = false;
  // Raw, so test that it is a mapping before indexing it by key.
  YAML::Node ObfsOpts;
  std::string ClientFingerprint;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = SnellOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("psk", &O::Psk),
        Field("udp,omitempty", &O::UDP),
        Field("version,omitempty", &O::Version),
        Field("reuse,omitempty", &O::Reuse),
        Field("obfs-opts,omitempty", &O::ObfsOpts),
        Field("client-fingerprint,omitempty", &O::ClientFingerprint),
        Field(",squash", &O::Basic),
    };
  }
};

// Takes several spellings of the same settings side by side: up and up-speed, auth and auth-str,
// port and ports. The members are filled separately and nothing here ranks them, so the code that
// uses the record has to fix an order of preference.
struct HysteriaOption {
  std::string Name;
  std::string Server;
  // Optional, because Ports can name the ports instead, for example "443,5000-6000". Decoding does
  // not insist on either, so 0 together with an empty Ports is a possible state.
  int Port = 0;
  std::string Ports;  // port-hopping list, "N" or "N-M" joined by ","
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;    // "100 Mbps" or a number of Mbps
  // up and down are required keys, so up-speed and down-speed can stand beside them but cannot
  // replace them when decoding.
  int UpSpeed = 0;   // older spelling, Mbps
  std::string Down;
  int DownSpeed = 0;
  std::string Auth;  // Base64
  // The key is auth-str. Unlike Auth it carries no Base64 note, so the two must not be passed
  // through the same decoding step.
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  CertOption Cert;
  std::vector<std::string> ALPN;
  // 64-bit and unsigned, so values above 2147483647, the largest int on the usual platforms, can
  // be held. 0 is also what a missing key leaves.
  std::uint64_t ReceiveWindowConn = 0;
  std::uint64_t ReceiveWindow = 0;
  // Worded negatively, so that the initial false leaves MTU discovery enabled.
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  // Text and not a number, since a range such as "10-30" is allowed as well as a plain "30".
  std::string HopInterval;  // seconds, or a range of seconds
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = HysteriaOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port,omitempty", &O::Port),
        Field("ports,omitempty", &O::Ports),
        Field("protocol,omitempty", &O::Protocol),
        Field("obfs-protocol,omitempty", &O::ObfsProtocol),
        Field("up", &O::Up),
        Field("up-speed,omitempty", &O::UpSpeed),
        Field("down", &O::Down),
        Field("down-speed,omitempty", &O::DownSpeed),
        Field("auth,omitempty", &O::Auth),
        Field("auth-str,omitempty", &O::AuthString),
        Field("obfs,omitempty", &O::Obfs),
        Field("sni,omitempty", &O::SNI),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field(",squash", &O::Cert),
        Field("alpn,omitempty", &O::ALPN),
        Field("recv-window-conn,omitempty", &O::ReceiveWindowConn),
        Field("recv-window,omitempty", &O::ReceiveWindow),
        Field("disable-mtu-discovery,omitempty", &O::DisableMTUDiscovery),
        Field("fast-open,omitempty", &O::FastOpen),
        Field("hop-interval,omitempty", &O::HopInterval),
        Field(",squash", &O::Basic),
    };
  }
};

// Looser than HysteriaOption: only name and server are required, so up, down and password may be
// missing. A profile entry that decodes as one kind need not decode as the other.
struct Hysteria2Option {
  std::string Name;
  std::string Server;
  int Port = 0;
  // The counterpart of Hysteria's port list. Port is optional here as well, so either member can
  // be the one that is filled.
  std::string Ports;
  std::string HopInterval;
  std::string Up;
  std::string Down;
  std::string Password;
  // Obfs, its password and the two packet sizes are independent optional keys; a password without
  // obfs decodes without complaint.
  std::string Obfs;
  std::string ObfsPassword;
  // Stored as given: the record does not compare it with ObfsMaxPacketSize, and 0 is what a
  // missing key leaves in both.
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  CertOption Cert;
  std::vector<std::string> ALPN;
  int CWND = 0;
  std::string BBRProfile;
  int UDPMTU = 0;
  // Left as unparsed text, as in MasqueOption and OpenVPNOption, so a malformed duration is not
  // noticed while decoding.
  std::string HandshakeTimeout;
  YAML::Node RealmOpts;
  // Four windows, an initial and a maximum one for stream and connection, against the two of
  // HysteriaOption. The keys differ as well, so recv-window and recv-window-conn have no
  // counterpart in this record.
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = Hysteria2Option;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port,omitempty", &O::Port),
        Field("ports,omitempty", &O::Ports),
        Field("hop-interval,omitempty", &O::HopInterval),
        Field("up,omitempty", &O::Up),
        Field("down,omitempty", &O::Down),
        Field("password,omitempty", &O::Password),
        Field("obfs,omitempty", &O::Obfs),
        Field("obfs-password,omitempty", &O::ObfsPassword),
        Field("obfs-min-packet-size,omitempty", &O::ObfsMinPacketSize),
        Field("obfs-max-packet-size,omitempty", &O::ObfsMaxPacketSize),
        Field("sni,omitempty", &O::SNI),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field(",squash", &O::Cert),
        Field("alpn,omitempty", &O::ALPN),
        Field("cwnd,omitempty", &O::CWND),
        Field("bbr-profile,omitempty", &O::BBRProfile),
        Field("udp-mtu,omitempty", &O::UDPMTU),
        Field("handshake-timeout,omitempty", &O::HandshakeTimeout),
        Field("realm-opts,omitempty", &O::RealmOpts),
        Field("initial-stream-receive-window,omitempty", &O::InitialStreamReceiveWindow),
        Field("max-stream-receive-window,omitempty", &O::MaxStreamReceiveWindow),
        Field("initial-connection-receive-window,omitempty", &O::InitialConnectionReceiveWindow),
        Field("max-connection-receive-window,omitempty", &O::MaxConnectionReceiveWindow),
        Field(",squash", &O::Basic),
    };
  }
};

// One record serves two protocol versions with different credentials. Since either set may be the
// one given, token, uuid and password are all optional, and an entry with none of them, or with
// both sets, decodes too.
struct TuicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;  // v4
  std::string UUID;   // v5
  std::string Password;
  std::string IP;
  // A bare number in milliseconds, so ten seconds is 10000. GrpcOptions::PingInterval counts
  // seconds, which matters when values are copied between the two.
  int HeartbeatInterval = 0;  // milliseconds
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;  // milliseconds
  std::string UdpRelayMode;
  std::string CongestionController;
  // Independent of SNI: the record can hold a name together with disable-sni: true, so a reader
  // has to look at both.
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  std::string BBRProfile;
  CertOption Cert;
  std::uint64_t ReceiveWindowConn = 0;
  std::uint64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  // Has its own version member, in the same way as udp-over-tcp in ShadowSocksOption; a version
  // given alone does not turn this on.
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = TuicOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("token,omitempty", &O::Token),
        Field("uuid,omitempty", &O::UUID),
        Field("password,omitempty", &O::Password),
        Field("ip,omitempty", &O::IP),
        Field("heartbeat-interval,omitempty", &O::HeartbeatInterval),
        Field("alpn,omitempty", &O::ALPN),
        Field("reduce-rtt,omitempty", &O::ReduceRtt),
        Field("request-timeout,omitempty", &O::RequestTimeout),
        Field("udp-relay-mode,omitempty", &O::UdpRelayMode),
        Field("congestion-controller,omitempty", &O::CongestionController),
        Field("disable-sni,omitempty", &O::DisableSni),
        Field("max-udp-relay-packet-size,omitempty", &O::MaxUdpRelayPacketSize),
        Field("fast-open,omitempty", &O::FastOpen),
        Field("max-open-streams,omitempty", &O::MaxOpenStreams),
        Field("cwnd,omitempty", &O::CWND),
        Field("bbr-profile,omitempty", &O::BBRProfile),
        Field(",squash", &O::Cert),
        Field("recv-window-conn,omitempty", &O::ReceiveWindowConn),
        Field("recv-window,omitempty", &O::ReceiveWindow),
        Field("disable-mtu-discovery,omitempty", &O::DisableMTUDiscovery),
        Field("max-datagram-frame-size,omitempty", &O::MaxDatagramFrameSize),
        Field("sni,omitempty", &O::SNI),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field("udp-over-stream,omitempty", &O::UDPOverStream),
        Field("udp-over-stream-version,omitempty", &O::UDPOverStreamVersion),
        Field(",squash", &O::Basic),
    };
  }
};

// One WireGuard peer: the top-level server keys, or an entry of `peers`.
struct WireGuardPeerOption {
  // Optional, like every key of this record, because the record serves both forms. When a profile
  // uses a peers list the top-level server may be missing, and a required key would reject that
  // profile.
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  // Look at the node type before converting: the list [1, 2, 3] and the text "AQID" stand for the
  // same three bytes. Nothing here enforces the length.
  YAML::Node Reserved;  // three bytes as a list of numbers or Base64 text
  // Each entry of peers brings its own list, so different peers can be given different address
  // ranges.
  std::vector<std::string> AllowedIPs;

  static constexpr auto Fields() {
    using structure::Field;
    using O = WireGuardPeerOption;
    return std::tuple{
        Field("server,omitempty", &O::Server),
        Field("port,omitempty", &O::Port),
        Field("public-key,omitempty", &O::PublicKey),
        Field("pre-shared-key,omitempty", &O::PreSharedKey),
        Field("reserved,omitempty", &O::Reserved),
        Field("allowed-ips,omitempty", &O::AllowedIPs),
    };
  }
};

// Joins the settings of the local end with one or more peers. Decoding demands only name and
// private-key; an entry without any peer or any local address gets through and has to be handled
// where the tunnel is set up.
struct WireGuardOption {
  std::string Name;
  // The key of the local end. It is kept out of WireGuardPeerOption because a peer is described by
  // its public key and optional pre-shared key.
  std::string PrivateKey;
  // Filled from the same mapping level as name, so a single-peer entry writes server, port and
  // public-key at the top as other kinds do.
  WireGuardPeerOption Peer;  // squashed: the single peer
  // IP and IPv6 have separate keys, so a profile can give one address family or both.
  std::string IP;
  std::string IPv6;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::string IPStack;
  YAML::Node AmneziaWGOption;
  // Not merged with Peer: a profile that writes both a top-level server and a peers list fills
  // both members, and the user of the record decides which of them apply.
  std::vector<WireGuardPeerOption> Peers;
  // A switch of its own; filling Dns does not set it.
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = WireGuardOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("private-key", &O::PrivateKey),
        Field(",squash", &O::Peer),
        Field("ip,omitempty", &O::IP),
        Field("ipv6,omitempty", &O::IPv6),
        Field("workers,omitempty", &O::Workers),
        Field("mtu,omitempty", &O::MTU),
        Field("udp,omitempty", &O::UDP),
        Field("persistent-keepalive,omitempty", &O::PersistentKeepalive),
        Field("ip-stack,omitempty", &O::IPStack),
        Field("amnezia-wg-option,omitempty", &O::AmneziaWGOption),
        Field("peers,omitempty", &O::Peers),
        Field("remote-dns-resolve,omitempty", &O::RemoteDnsResolve),
        Field("dns,omitempty", &O::Dns),
        Field("refresh-server-ip-interval,omitempty", &O::RefreshServerIPInterval),
        Field(",squash", &O::Basic),
    };
  }
};

// username is required, but password and private-key are both optional since either may be the
// means of logging in. An entry with neither of them also decodes.
struct SshOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  // Holds whichever form the profile used, so the reader has to tell PEM content from a path
  // before opening anything.
  std::string PrivateKey;  // PEM text or a file path
  std::string PrivateKeyPassphrase;
  // A list, since one server may own host keys of several types. Empty means only that the profile
  // named none.
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = SshOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("username", &O::UserName),
        Field("password,omitempty", &O::Password),
        Field("private-key,omitempty", &O::PrivateKey),
        Field("private-key-passphrase,omitempty", &O::PrivateKeyPassphrase),
        Field("host-key,omitempty", &O::HostKey),
        Field("host-key-algorithms,omitempty", &O::HostKeyAlgorithms),
        Field(",squash", &O::Basic),
    };
  }
};

// port and port-range are both optional because either can say where to connect. transport, in
// contrast, has to be written: the record offers no default for it.
struct MieruOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  // A single range, unlike Hysteria's ports, which takes several parts joined by commas.
  std::string PortRange;  // "N-M"
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  // Required together with username, so an entry for this kind cannot be decoded without
  // credentials.
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = MieruOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port,omitempty", &O::Port),
        Field("port-range,omitempty", &O::PortRange),
        Field("transport", &O::Transport),
        Field("udp,omitempty", &O::UDP),
        Field("username", &O::UserName),
        Field("password", &O::Password),
        Field("multiplexing,omitempty", &O::Multiplexing),
        Field("handshake-mode,omitempty", &O::HandshakeMode),
        Field("traffic-pattern,omitempty", &O::TrafficPattern),
        Field(",squash", &O::Basic),
    };
  }
};

// Has neither a tls switch nor a network member. Besides the certificate keys it keeps several raw
// TLS-related groups, and no check in this record prevents more than one of them from being given.
struct AnyTLSOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  YAML::Node ShadowTLSOpts;
  YAML::Node RestlsOpts;
  YAML::Node JLSOpts;
  std::string ClientFingerprint;
  CertOption Cert;
  bool UDP = false;
  YAML::Node ClientMetadata;
  // Seconds as a bare number, so half a minute is 30. The millisecond values of TuicOption cannot
  // be copied here unchanged.
  int IdleSessionCheckInterval = 0;  // seconds
  int IdleSessionTimeout = 0;        // seconds
  // A count of sessions and not a time, unlike the two members above it.
  int MinIdleSession = 0;
  // Worded negatively, so that a missing key leaves reuse enabled.
  bool DisableReuse = false;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = AnyTLSOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("password", &O::Password),
        Field("alpn,omitempty", &O::ALPN),
        Field("sni,omitempty", &O::SNI),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field("shadow-tls-opts,omitempty", &O::ShadowTLSOpts),
        Field("restls-opts,omitempty", &O::RestlsOpts),
        Field("jls-opts,omitempty", &O::JLSOpts),
        Field("client-fingerprint,omitempty", &O::ClientFingerprint),
        Field(",squash", &O::Cert),
        Field("udp,omitempty", &O::UDP),
        Field("client-metadata,omitempty", &O::ClientMetadata),
        Field("idle-session-check-interval,omitempty", &O::IdleSessionCheckInterval),
        Field("idle-session-timeout,omitempty", &O::IdleSessionTimeout),
        Field("min-idle-session,omitempty", &O::MinIdleSession),
        Field("disable-reuse,omitempty", &O::DisableReuse),
        Field(",squash", &O::Basic),
    };
  }
};

// The HTTP mask can be described in two ways: by flat keys beginning with http-mask, or by one
// group under httpmask. Both are decoded into separate members and nothing here merges them, so
// the code that reads the record must combine or rank them.
struct SudokuOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  // The record does not compare this with PaddingMax. Both start at 0, so a profile that gives
  // just padding-min: 5 leaves a maximum of 0 below it.
  int PaddingMin = 0;
  int PaddingMax = 0;
  std::string TableType;
  bool EnablePureDownlink = false;
  // Decoding into bool would lose a mode word and decoding into text would blur the switch, so the
  // node is kept and its reader sorts out the two shapes.
  YAML::Node HTTPMask;  // a switch in some profiles, a mode word in others
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  YAML::Node Multiplex;
  YAML::Node HTTPMaskMultiplex;
  // The key differs from http-mask only by the dash. Since "_" is read as "-", http_mask fills
  // HTTPMask and never this member.
  YAML::Node HTTPMaskOpts;  // `httpmask`: the same settings as one group
  // The single-value companion of CustomTables. The keys custom-table and custom-tables differ by
  // one letter and fill separate members, so a reader has to consider both.
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = SudokuOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("key", &O::Key),
        Field("aead-method,omitempty", &O::AEADMethod),
        Field("padding-min,omitempty", &O::PaddingMin),
        Field("padding-max,omitempty", &O::PaddingMax),
        Field("table-type,omitempty", &O::TableType),
        Field("enable-pure-downlink,omitempty", &O::EnablePureDownlink),
        Field("http-mask,omitempty", &O::HTTPMask),
        Field("http-mask-mode,omitempty", &O::HTTPMaskMode),
        Field("http-mask-tls,omitempty", &O::HTTPMaskTLS),
        Field("http-mask-host,omitempty", &O::HTTPMaskHost),
        Field("path-root,omitempty", &O::PathRoot),
        Field("multiplex,omitempty", &O::Multiplex),
        Field("http-mask-multiplex,omitempty", &O::HTTPMaskMultiplex),
        Field("httpmask,omitempty", &O::HTTPMaskOpts),
        Field("custom-table,omitempty", &O::CustomTable),
        Field("custom-tables,omitempty", &O::CustomTables),
        Field(",squash", &O::Basic),
    };
  }
};

// private-key and public-key are both required, so an entry without key material is refused while
// decoding. The addresses are optional, as in WireGuardOption.
struct MasqueOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string IP;
  std::string IPv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  std::string HandshakeTimeout;
  // Listed here one by one and not through a squashed CertOption. That group has a private-key of
  // its own, which would clash with the required private-key of this record.
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  // Plain text that is not checked here: the record declares no Check, unlike vmess, vless and
  // trojan with their fixed network lists.
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  std::string IPStack;
  // Independent of Dns, as in WireGuardOption, so a list of servers can be present while the
  // switch is off.
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = MasqueOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("private-key", &O::PrivateKey),
        Field("public-key", &O::PublicKey),
        Field("ip,omitempty", &O::IP),
        Field("ipv6,omitempty", &O::IPv6),
        Field("uri,omitempty", &O::URI),
        Field("sni,omitempty", &O::SNI),
        Field("mtu,omitempty", &O::MTU),
        Field("udp,omitempty", &O::UDP),
        Field("handshake-timeout,omitempty", &O::HandshakeTimeout),
        Field("skip-cert-verify,omitempty", &O::SkipCertVerify),
        Field("name-cert-verify,omitempty", &O::NameCertVerify),
        Field("network,omitempty", &O::Network),
        Field("congestion-controller,omitempty", &O::CongestionController),
        Field("cwnd,omitempty", &O::CWND),
        Field("bbr-profile,omitempty", &O::BBRProfile),
        Field("ip-stack,omitempty", &O::IPStack),
        Field("remote-dns-resolve,omitempty", &O::RemoteDnsResolve),
        Field("dns,omitempty", &O::Dns),
        Field(",squash", &O::Basic),
    };
  }
};

// Covers operation with and without QUIC in one record. The congestion settings decode regardless
// of quic, so a reader should consult Quic before giving them any meaning.
struct TrustTunnelOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  // Both credentials are optional, in contrast to MieruOption, where an entry lacking either one
  // is refused.
  std::string UserName;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  CertOption Cert;
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  // The same three limits as in SmuxOption, but placed directly in the proxy mapping. Limits under
  // a smux mapping are decoded separately and do not reach these members.
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = TrustTunnelOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("username,omitempty", &O::UserName),
        Field("password,omitempty", &O::Password),
        Field("alpn,omitempty", &O::ALPN),
        Field("sni,omitempty", &O::SNI),
        Field("ech-opts,omitempty", &O::ECHOpts),
        Field("client-fingerprint,omitempty", &O::ClientFingerprint),
        Field(",squash", &O::Cert),
        Field("udp,omitempty", &O::UDP),
        Field("health-check,omitempty", &O::HealthCheck),
        Field("quic,omitempty", &O::Quic),
        Field("congestion-controller,omitempty", &O::CongestionController),
        Field("cwnd,omitempty", &O::CWND),
        Field("bbr-profile,omitempty", &O::BBRProfile),
        Field("max-connections,omitempty", &O::MaxConnections),
        Field("min-streams,omitempty", &O::MinStreams),
        Field("max-streams,omitempty", &O::MaxStreams),
        Field(",squash", &O::Basic),
    };
  }
};

// Has no squashed CertOption, so skip-cert-verify, fingerprint and the client certificate are not
// among the keys it declares. An entry moved here from TuicOption loses those settings.
struct ShadowQuicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string SNI;
  std::vector<std::string> ALPN;
  // Raw, so the profile's shape is preserved; check for a list or a single value before
  // converting.
  YAML::Node QuicVersions;
  // Only a switch. TuicOption pairs the same key with a version number, which this record does not
  // have.
  bool UDPOverStream = false;
  bool ZeroRTT = false;
  int KeepAliveInterval = 0;
  std::string CongestionController;
  // Rates are kept as text, as in BrutalOption, and both directions are optional, unlike in
  // HysteriaOption.
  std::string Up;
  std::string Down;
  int CWND = 0;
  std::string BBRProfile;
  std::uint64_t ReceiveWindowConn = 0;
  std::uint64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  int MaxOpenStreams = 0;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = ShadowQuicOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("username,omitempty", &O::UserName),
        Field("password,omitempty", &O::Password),
        Field("sni,omitempty", &O::SNI),
        Field("alpn,omitempty", &O::ALPN),
        Field("quic-versions,omitempty", &O::QuicVersions),
        Field("udp-over-stream,omitempty", &O::UDPOverStream),
        Field("zero-rtt,omitempty", &O::ZeroRTT),
        Field("keep-alive-interval,omitempty", &O::KeepAliveInterval),
        Field("congestion-controller,omitempty", &O::CongestionController),
        Field("up,omitempty", &O::Up),
        Field("down,omitempty", &O::Down),
        Field("cwnd,omitempty", &O::CWND),
        Field("bbr-profile,omitempty", &O::BBRProfile),
        Field("recv-window-conn,omitempty", &O::ReceiveWindowConn),
        Field("recv-window,omitempty", &O::ReceiveWindow),
        Field("disable-mtu-discovery,omitempty", &O::DisableMTUDiscovery),
        Field("max-datagram-frame-size,omitempty", &O::MaxDatagramFrameSize),
        Field("max-open-streams,omitempty", &O::MaxOpenStreams),
        Field(",squash", &O::Basic),
    };
  }
};

// Mirrors the usual directives of an OpenVPN client configuration. Only ca is demanded beyond
// name, server and port, so a client certificate and a user name with password are both optional,
// and an entry can bring either, both or neither.
struct OpenVPNOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string CA;  // PEM text or a file path, like cert, key and the tls-* keys
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  // The reader has to accept both shapes: the list [AES-256-GCM, AES-128-GCM] and the text
  // "AES-256-GCM:AES-128-GCM" mean the same choice.
  YAML::Node DataCiphers;  // a list, or one text joined by ":"
  std::string DataCiphersFallback;
  std::string Auth;
  // Convert to bool only after ruling out the word "adaptive", which YAML::Node cannot turn into a
  // bool and would throw on.
  YAML::Node CompLZO;  // a switch or "adaptive"
  // A text member, not the CertOption group that carries the name Cert in other records. Its key
  // is cert, where that group uses certificate.
  std::string Cert;
  std::string Key;
  // tls-auth, tls-crypt and tls-crypt-v2 fill separate members, and the record does not stop a
  // profile from giving more than one.
  std::string TLSAuth;
  // 0 is a valid direction in OpenVPN, so it cannot also mark a missing key; that is why this int
  // starts at -1 while the others in this record start at 0.
  int KeyDirection = -1;  // -1: none given
  std::string TLSCrypt;
  std::string TLSCryptV2;
  std::string UserName;
  std::string Password;
  YAML::Node PeerInfo;
  // Ping and PingRestart are two numbers that decode separately; giving one leaves the other at 0.
  int Ping = 0;
  int PingRestart = 0;
  int TranWindow = 0;
  std::string HandshakeTimeout;
  int MTU = 0;
  bool UDP = false;
  std::string IPStack;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = OpenVPNOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("ca", &O::CA),
        Field("proto,omitempty", &O::Proto),
        Field("dev,omitempty", &O::Dev),
        Field("cipher,omitempty", &O::Cipher),
        Field("data-ciphers,omitempty", &O::DataCiphers),
        Field("data-ciphers-fallback,omitempty", &O::DataCiphersFallback),
        Field("auth,omitempty", &O::Auth),
        Field("comp-lzo,omitempty", &O::CompLZO),
        Field("cert,omitempty", &O::Cert),
        Field("key,omitempty", &O::Key),
        Field("tls-auth,omitempty", &O::TLSAuth),
        Field("key-direction,omitempty", &O::KeyDirection),
        Field("tls-crypt,omitempty", &O::TLSCrypt),
        Field("tls-crypt-v2,omitempty", &O::TLSCryptV2),
        Field("username,omitempty", &O::UserName),
        Field("password,omitempty", &O::Password),
        Field("peer-info,omitempty", &O::PeerInfo),
        Field("ping,omitempty", &O::Ping),
        Field("ping-restart,omitempty", &O::PingRestart),
        Field("tran-window,omitempty", &O::TranWindow),
        Field("handshake-timeout,omitempty", &O::HandshakeTimeout),
        Field("mtu,omitempty", &O::MTU),
        Field("udp,omitempty", &O::UDP),
        Field("ip-stack,omitempty", &O::IPStack),
        Field("remote-dns-resolve,omitempty", &O::RemoteDnsResolve),
        Field("dns,omitempty", &O::Dns),
        Field(",squash", &O::Basic),
    };
  }
};

// Has no server or port, because the entry describes a node that joins a network and not one
// remote proxy. Only name is required, so an entry without an auth-key decodes as well.
struct TailscaleOption {
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  bool AcceptRoutes = false;
  std::string ExitNode;
  // Stored apart from ExitNode, so it can be true while no exit node is named; it says something
  // only together with that member.
  bool ExitNodeAllowLANAccess = false;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = TailscaleOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("hostname,omitempty", &O::Hostname),
        Field("auth-key,omitempty", &O::AuthKey),
        Field("control-url,omitempty", &O::ControlURL),
        Field("state-dir,omitempty", &O::StateDir),
        Field("ephemeral,omitempty", &O::Ephemeral),
        Field("udp,omitempty", &O::UDP),
        Field("accept-routes,omitempty", &O::AcceptRoutes),
        Field("exit-node,omitempty", &O::ExitNode),
        Field("exit-node-allow-lan-access,omitempty", &O::ExitNodeAllowLANAccess),
        Field(",squash", &O::Basic),
    };
  }
};

// Like TailscaleOption this describes a network to join, so there is no server key. The network id
// is required; identity and planet may be missing.
struct ZeroTierOption {
  std::string Name;
  // Text, so that leading zeros and the full 16 digits survive. The same key means a transport
  // name in vmess, vless and trojan, so their network checks must not be applied to it.
  std::string Network;  // the 16-hex-digit network id
  std::string StateDir;
  std::string IdentitySecret;
  std::string Planet;
  int MTU = 0;
  std::string IPStack;
  // Separate from MTU, and not compared with it here. Each is 0 when its key is missing.
  int PhysicalMTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  bool LowBandwidth = false;
  bool EncryptedHello = false;
  // PrimaryPort and SecondaryPort are local settings of this node and not the port of a server; 0
  // is what a missing key leaves.
  int PrimaryPort = 0;
  int SecondaryPort = 0;
  std::string TCPFallbackMode;
  std::string TCPFallbackRelay;
  // Raw, so its shape is not checked when the entry is decoded.
  YAML::Node Orbit;
  std::string RemoteTraceTarget;
  int RemoteTraceLevel = 0;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = ZeroTierOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("network", &O::Network),
        Field("state-dir,omitempty", &O::StateDir),
        Field("identity-secret,omitempty", &O::IdentitySecret),
        Field("planet,omitempty", &O::Planet),
        Field("mtu,omitempty", &O::MTU),
        Field("ip-stack,omitempty", &O::IPStack),
        Field("physical-mtu,omitempty", &O::PhysicalMTU),
        Field("udp,omitempty", &O::UDP),
        Field("remote-dns-resolve,omitempty", &O::RemoteDnsResolve),
        Field("dns,omitempty", &O::Dns),
        Field("low-bandwidth,omitempty", &O::LowBandwidth),
        Field("encrypted-hello,omitempty", &O::EncryptedHello),
        Field("primary-port,omitempty", &O::PrimaryPort),
        Field("secondary-port,omitempty", &O::SecondaryPort),
        Field("tcp-fallback-mode,omitempty", &O::TCPFallbackMode),
        Field("tcp-fallback-relay,omitempty", &O::TCPFallbackRelay),
        Field("orbit,omitempty", &O::Orbit),
        Field("remote-trace-target,omitempty", &O::RemoteTraceTarget),
        Field("remote-trace-level,omitempty", &O::RemoteTraceLevel),
        Field(",squash", &O::Basic),
    };
  }
};

// Describes a node of a mesh network: peers and listeners take the place of the server and port
// that most other kinds require. Only name is mandatory, so network name and secret may be empty
// after decoding.
struct EasyTierOption {
  std::string Name;
  std::string NetworkName;
  std::string NetworkSecret;
  std::string Hostname;
  std::string IPv4;
  // Decoded independently of IPv4, so both a fixed address and dhcp: true can be present at once.
  bool DHCP = false;
  std::vector<std::string> Peers;
  std::vector<std::string> Listeners;
  // Does not clear Listeners: a profile can fill the list and set this switch, and both are kept.
  bool NoListener = false;
  std::vector<std::string> MappedListeners;
  std::vector<std::string> ExitNodes;
  std::vector<std::string> ProxyNetworks;
  std::string InstanceName;
  std::string StateDir;
  bool UDP = false;
  bool AcceptDNS = false;
  bool EnableExitNode = false;
  // The optional keeps "not given" apart from false. With a plain bool starting at false, a
  // profile that omits enable-encryption would look like one that turns it off.
  std::optional<bool> EnableEncryption;  // the protocol's default is on
  std::string EncryptionAlgorithm;
  bool PrivateMode = false;
  bool LatencyFirst = false;
  // Switches come in both directions here. KCP and QUIC each have an enable- key for the proxy
  // side and a disable- key for input, and with all of them missing the members stay false.
  bool DisableP2P = false;
  bool EnableKCPProxy = false;
  bool DisableKCPInput = false;
  bool EnableQUICProxy = false;
  bool DisableQUICInput = false;
  int MTU = 0;
  std::string TLDDNSZone;
  bool SecureMode = false;
  // The private and public keys are separate optional texts; the record neither derives one from
  // the other nor ties them to SecureMode.
  std::string LocalPrivateKey;
  std::string LocalPublicKey;
  BasicOption Basic;

  static constexpr auto Fields() {
    using structure::Field;
    using O = EasyTierOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("network-name,omitempty", &O::NetworkName),
        Field("network-secret,omitempty", &O::NetworkSecret),
        Field("hostname,omitempty", &O::Hostname),
        Field("ipv4,omitempty", &O::IPv4),
        Field("dhcp,omitempty", &O::DHCP),
        Field("peers,omitempty", &O::Peers),
        Field("listeners,omitempty", &O::Listeners),
        Field("no-listener,omitempty", &O::NoListener),
        Field("mapped-listeners,omitempty", &O::MappedListeners),
        Field("exit-nodes,omitempty", &O::ExitNodes),
        Field("proxy-networks,omitempty", &O::ProxyNetworks),
        Field("instance-name,omitempty", &O::InstanceName),
        Field("state-dir,omitempty", &O::StateDir),
        Field("udp,omitempty", &O::UDP),
        Field("accept-dns,omitempty", &O::AcceptDNS),
        Field("enable-exit-node,omitempty", &O::EnableExitNode),
        Field("enable-encryption,omitempty", &O::EnableEncryption),
        Field("encryption-algorithm,omitempty", &O::EncryptionAlgorithm),
        Field("private-mode,omitempty", &O::PrivateMode),
        Field("latency-first,omitempty", &O::LatencyFirst),
        Field("disable-p2p,omitempty", &O::DisableP2P),
        Field("enable-kcp-proxy,omitempty", &O::EnableKCPProxy),
        Field("disable-kcp-input,omitempty", &O::DisableKCPInput),
        Field("enable-quic-proxy,omitempty", &O::EnableQUICProxy),
        Field("disable-quic-input,omitempty", &O::DisableQUICInput),
        Field("mtu,omitempty", &O::MTU),
        Field("tld-dns-zone,omitempty", &O::TLDDNSZone),
        Field("secure-mode,omitempty", &O::SecureMode),
        Field("local-private-key,omitempty", &O::LocalPrivateKey),
        Field("local-public-key,omitempty", &O::LocalPublicKey),
        Field(",squash", &O::Basic),
    };
  }
};

// One record covers a fixed forwarding target and a target chosen per connection, depending on
// Forward. TLS and mux are independent switches, so any combination of the two decodes.
struct GostRelayOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Forward;  // the address the relay forwards to; empty: per connection
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  // Like the squashed certificate keys, this decodes even if tls is false, so a name here is no
  // sign that TLS is wanted; TLS is the member to test.
  std::string SNI;
  std::string UserName;
  std::string Password;
  CertOption Cert;
  std::string ClientFingerprint;
  BasicOption Basic;

  // Credentials are optional and forward may be left out, so name, server and port already make a
  // complete entry.
  static constexpr auto Fields() {
    using structure::Field;
    using O = GostRelayOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("server", &O::Server),
        Field("port", &O::Port),
        Field("forward,omitempty", &O::Forward),
        Field("udp,omitempty", &O::UDP),
        Field("tls,omitempty", &O::TLS),
        Field("mux,omitempty", &O::Mux),
        Field("sni,omitempty", &O::SNI),
        Field("username,omitempty", &O::UserName),
        Field("password,omitempty", &O::Password),
        Field(",squash", &O::Cert),
        Field("client-fingerprint,omitempty", &O::ClientFingerprint),
        Field(",squash", &O::Basic),
    };
  }
};

}  // namespace vornik::outbound
