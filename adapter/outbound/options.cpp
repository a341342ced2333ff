/*
 * Supplies the decoder for proxy mappings and the checks on words a profile may choose, such as
 * ciphers, obfs modes and networks. A record is filled by the decoder first; its Check then
 * compares the chosen words with fixed lists, ignoring case, and returns an empty Error when they
 * match. Check is const and does not normalise anything, so later code sees the spelling of the
 * profile.
 */
#include "adapter/outbound/options.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>

namespace vornik::outbound {

const structure::Decoder& ProxyDecoder() {
  // Built on the first call and shared by later ones; C++ makes this initialisation happen once
  // even with concurrent callers.
  static const structure::Decoder decoder(
      structure::Option{.weakly_typed_input = true, .key_replacer = structure::DefaultKeyReplacer});
  return decoder;
}

Result<SmuxOption> DecodeSmuxOption(const YAML::Node& smux) {
  SmuxOption option;
  // The name "smux" becomes the prefix of the keys in error texts.
  if (auto err = ProxyDecoder().DecodeValue("smux", smux, option)) return err;
  return option;
}

namespace {

// std::tolower is undefined for negative values, which a plain char above 0x7F can have, hence the
// casts.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::any_of(set.begin(), set.end(), [&](std::string_view s) { return EqualFold(value, s); });
}

// Legacy stream ciphers still found in old subscriptions; shared by both
// Shadowsocks flavours.
constexpr std::initializer_list<std::string_view> kStreamCiphers = {
    "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr",      "aes-192-ctr",      "aes-256-ctr",
    "rc4-md5",     "chacha20",    "chacha20-ietf", "xchacha20",      "salsa20",          "bf-cfb",
    "camellia-128-cfb", "camellia-192-cfb", "camellia-256-cfb",
};

// The list mixes stream, AEAD and 2022 names because the ss record has a single cipher key for
// them. An empty cipher matches no entry and is refused.
bool IsShadowsocksCipher(std::string_view c) {
  return OneOf(c, kStreamCiphers) ||
         OneOf(c, {
                      // AEAD, with the long spellings older clients wrote
                      "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                      "xchacha20-ietf-poly1305", "chacha20-poly1305", "xchacha20-poly1305", "aes-128-ccm",
                      "aes-192-ccm", "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv",
                      "aead_aes_128_gcm", "aead_aes_256_gcm", "aead_chacha20_poly1305",
                      // Shadowsocks 2022
                      "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                      // no encryption
                      "none", "plain", "dummy",
                  });
}

// Shares the stream list with Shadowsocks but has no AEAD names, so "aes-256-gcm" passes there and
// fails here.
bool IsShadowsocksRCipher(std::string_view c) {
  return OneOf(c, kStreamCiphers) ||
         OneOf(c, {"aes-128-cfb8", "aes-192-cfb8", "aes-256-cfb8", "aes-128-ofb", "aes-192-ofb", "aes-256-ofb",
                   "rc4", "rc4-md5-6", "cast5-cfb", "des-cfb", "idea-cfb", "rc2-cfb", "seed-cfb", "table", "none",
                   "dummy"});
}

// ShadowsocksR servers accept "<name>_compatible" for every obfs and
// protocol, falling back to the plain form for old clients.
std::string_view WithoutCompatible(std::string_view v) {
  constexpr std::string_view kSuffix = "_compatible";
  // The strict comparison leaves a bare "_compatible" alone instead of cutting it to nothing.
  // "http_simple_compatible" has 22 characters and loses 11, giving "http_simple".
  if (v.size() > kSuffix.size() && EqualFold(v.substr(v.size() - kSuffix.size()), kSuffix))
    v.remove_suffix(kSuffix.size());
  return v;
}

Error CheckNetwork(std::string_view kind, const std::string& name, const std::string& network,
                   std::initializer_list<std::string_view> allowed) {
  // An empty network is accepted because the key is optional and stands for tcp.
  if (network.empty() || OneOf(network, allowed)) return {};
  return Errorf("%s %s: unsupported network: %s", kind, name, network);
}

}  // namespace

Error ShadowSocksOption::Check() const {
  if (!IsShadowsocksCipher(Cipher)) return Errorf("ss %s: unsupported cipher: %s", Name, Cipher);
  return {};
}

Error ShadowSocksROption::Check() const {
  if (!IsShadowsocksRCipher(Cipher)) return Errorf("ssr %s: unsupported cipher: %s", Name, Cipher);
  // Only the comparison uses the shortened view; the error text below shows Obfs as the profile
  // wrote it.
  if (!OneOf(WithoutCompatible(Obfs), {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
                                       "tls1.2_ticket_fastauth"}))
    return Errorf("ssr %s: unsupported obfs: %s", Name, Obfs);
  if (!OneOf(WithoutCompatible(Protocol), {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                           "auth_chain_a", "auth_chain_b"}))
    return Errorf("ssr %s: unsupported protocol: %s", Name, Protocol);
  return {};
}

Error VmessOption::Check() const {
  if (!OneOf(Cipher, {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"}))
    return Errorf("vmess %s: unsupported cipher: %s", Name, Cipher);
  // mkcp and mekya have option groups of their own on this kind.
  return CheckNetwork("vmess", Name, Network, {"tcp", "ws", "http", "h2", "grpc", "kcp", "mkcp", "mekya"});
}

Error VlessOption::Check() const {
  return CheckNetwork("vless", Name, Network, {"tcp", "ws", "http", "h2", "grpc", "xhttp"});
}

// No "http" or "h2" here, in line with TrojanOption, which has no option groups for them.
Error TrojanOption::Check() const { return CheckNetwork("trojan", Name, Network, {"tcp", "ws", "grpc"}); }

}  // namespace vornik::outbound
