// Ciphers, keys, addresses and the failure codes shared by the codecs.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/net/protocol_error.h"
#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowsocks.h"

namespace vornik::shadowsocks {

namespace {

// One row per cipher. New copies kind, aead and key_size into the Method, and kind decides how the
// password becomes a key.
struct CipherInfo {
  std::string_view name;
  Method::Kind kind;
  Method::Aead aead;
  std::size_t key_size;
};

// Names must be lower case, since New lowers its input before comparing.
constexpr CipherInfo kCiphers[] = {
    {"aes-128-gcm", Method::Kind::AEAD, Method::Aead::AES128GCM, 16},
    {"aes-256-gcm", Method::Kind::AEAD, Method::Aead::AES256GCM, 32},
    {"chacha20-ietf-poly1305", Method::Kind::AEAD, Method::Aead::ChaCha20Poly1305, 32},
    {"2022-blake3-aes-128-gcm", Method::Kind::AEAD2022, Method::Aead::AES128GCM, 16},
    {"2022-blake3-aes-256-gcm", Method::Kind::AEAD2022, Method::Aead::AES256GCM, 32},
    {"2022-blake3-chacha20-poly1305", Method::Kind::AEAD2022, Method::Aead::ChaCha20Poly1305, 32},
};

// Older spellings still found in subscriptions.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"chacha20-poly1305", "chacha20-ietf-poly1305"},
    {"aead_aes_128_gcm", "aes-128-gcm"},
    {"aead_aes_256_gcm", "aes-256-gcm"},
    {"aead_chacha20_poly1305", "chacha20-ietf-poly1305"},
};

// Listed by hand from kCiphers: a new row needs an entry here too, or New would accept the cipher
// while SupportedCiphers leaves it out.
constexpr std::string_view kNames[] = {kCiphers[0].name, kCiphers[1].name, kCiphers[2].name,
                                       kCiphers[3].name, kCiphers[4].name, kCiphers[5].name};

// The cast to unsigned char matters because tolower is undefined for negative values, which bytes
// above 127 can be in a plain char.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Standard base64, padding optional; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  // Four characters decode to three bytes. EVP_DecodeBlock counts padding as zero bytes, so the
  // buffer has room for them and they are cut off below.
  std::string out(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  // A 16-byte key is 22 characters plus "==": 24 characters decode to 18 bytes, and removing 2
  // leaves 16.
  std::size_t pad = padded.size() - padded.find_last_not_of('=') - 1;
  // Base64 never needs three padding characters; that happens when a single character is left
  // over, which cannot encode a whole byte.
  if (pad > 2) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

// Canonical names only; the aliases are accepted by New but not listed.
std::span<const std::string_view> SupportedCiphers() { return kNames; }

// Resolves the name, looks up its row, then fills the key. For example "AEAD_AES_128_GCM" is
// lowered, mapped to "aes-128-gcm" and gets a 16-byte key. Failures return an error and no Method.
Result<MethodPtr> Method::New(std::string_view cipher, std::string_view password) {
  std::string name = Lower(cipher);
  // One pass is enough because no canonical name is itself an alias.
  for (const auto& [alias, canonical] : kAliases)
    if (name == alias) name = canonical;
  auto info = std::find_if(std::begin(kCiphers), std::end(kCiphers), [&](const CipherInfo& c) { return c.name == name; });
  if (info == std::end(kCiphers)) return Errorf("cipher %s not supported", cipher);

  auto m = std::make_shared<Method>();
  // Holds the canonical spelling, not the one the caller typed.
  m->name_ = name;
  m->kind_ = info->kind;
  m->aead_ = info->aead;
  m->key_size_ = info->key_size;
  if (m->kind_ == Kind::AEAD2022) {
    // "iPSK:uPSK" lists name the keys of identity headers, which only
    // multi-user relays need.
    if (password.find(':') != std::string_view::npos)
      return Errorf("%s: multiple keys (identity headers) not supported", name);
    auto key = DecodeBase64(password);
    if (!key) return Errorf("%s: the password is not a base64 key", name);
    // The decoded bytes are the key itself, so the length must match exactly; a 32-byte key is
    // refused for the 16-byte cipher rather than shortened.
    if (key->size() != m->key_size_)
      return Errorf("%s: bad key: %d bytes, want %d", name, key->size(), m->key_size_);
    std::memcpy(m->key_.data(), key->data(), key->size());
  } else {
    // Older ciphers take any text as a password and stretch it to the key size, so this branch has
    // no error to report.
    PasswordKey(password, std::span(m->key_.data(), m->key_size_));
  }
  return MethodPtr(std::move(m));
}

// ---- addresses -----------------------------------------------------------------------

namespace {

// The byte that opens an encoded address and tells which form follows.
struct Tags {
  std::uint8_t v4, name, v6;
};
// The two numberings overlap: 1 is IPv4 under Socks but IPv6 in the other set. Writer and reader
// must therefore use the same AddrTags, or an address is misread without an error.
constexpr Tags TagsOf(AddrTags t) { return t == AddrTags::Socks ? Tags{1, 3, 4} : Tags{0, 2, 1}; }

}  // namespace

// A non-empty domain takes precedence over ip, as it does in the encoding functions below.
std::string Socksaddr::String() const {
  return JoinHostPort(domain.empty() ? ip.String() : domain, std::to_string(port));
}

// Tag and port take 3 bytes around a 4- or 16-byte IP; a domain also has a length byte, so
// "example.com" takes 15. Zero means the address cannot be encoded: a domain over 255 bytes does
// not fit its length byte, or no IP is set.
std::size_t SocksaddrLen(const Socksaddr& addr) {
  if (!addr.domain.empty()) return addr.domain.size() > 255 ? 0 : 4 + addr.domain.size();
  if (addr.ip.Is4()) return 7;
  if (addr.ip.Is6()) return 19;
  return 0;
}

// out needs room for SocksaddrLen(addr) bytes; there is no bounds check here. Returns the bytes
// written, or 0 with out untouched when the address cannot be encoded.
std::size_t PutSocksaddr(const Socksaddr& addr, std::uint8_t* out, AddrTags tags) {
  Tags t = TagsOf(tags);
  std::size_t len = SocksaddrLen(addr);
  if (len == 0) return 0;
  std::uint8_t* p = out;
  if (!addr.domain.empty()) {
    *p++ = t.name;
    *p++ = static_cast<std::uint8_t>(addr.domain.size());
    std::memcpy(p, addr.domain.data(), addr.domain.size());
    p += addr.domain.size();
  } else if (addr.ip.Is4()) {
    *p++ = t.v4;
    std::memcpy(p, addr.ip.Bytes().data(), 4);
    p += 4;
  } else {
    *p++ = t.v6;
    std::memcpy(p, addr.ip.Bytes().data(), 16);
    p += 16;
  }
  PutBE16(p, addr.port);
  return len;
}

// Returns the address and the number of bytes it used, so the caller can go on with what follows.
// Truncated input and an unknown tag both give nullopt.
std::optional<std::pair<Socksaddr, std::size_t>> ParseSocksaddr(std::span<const std::uint8_t> in, AddrTags tags) {
  Tags t = TagsOf(tags);
  if (in.empty()) return std::nullopt;
  Socksaddr out;
  // Each branch moves this to the offset of the port, having first checked that the port's two
  // bytes are present.
  std::size_t at = 1;
  if (in[0] == t.v4) {
    if (in.size() < 7) return std::nullopt;
    out.ip = IpAddr::V4(std::array<std::uint8_t, 4>{in[1], in[2], in[3], in[4]});
    at = 5;
  } else if (in[0] == t.v6) {
    if (in.size() < 19) return std::nullopt;
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), in.data() + 1, 16);
    out.ip = IpAddr::V6(b);
    at = 17;
  } else if (in[0] == t.name) {
    // The length byte is read only once two bytes are known to exist. A zero length is refused
    // because an empty domain means "use ip" in Socksaddr.
    if (in.size() < 2 || in[1] == 0 || in.size() < 4u + in[1]) return std::nullopt;
    out.domain.assign(reinterpret_cast<const char*>(in.data() + 2), in[1]);
    at = 2 + in[1];
  } else {
    return std::nullopt;
  }
  out.port = BE16(in.data() + at);
  return std::pair{std::move(out), at + 2};
}

// ---- failures ------------------------------------------------------------------------

namespace {

class ErrorCategory final : public net::ProtocolErrorCategory {
 public:
  const char* name() const noexcept override { return "shadowsocks"; }
  std::string message(int ev) const override {
    // There is no default case, so a compiler can warn when an Errc is added without a message;
    // unknown numbers fall through to the text at the end.
    switch (static_cast<Errc>(ev)) {
      case Errc::bad_message: return "shadowsocks: message authentication failed (wrong password or cipher?)";
      case Errc::bad_chunk_length: return "shadowsocks: invalid chunk length";
      case Errc::bad_header: return "shadowsocks: invalid header";
      case Errc::bad_timestamp: return "shadowsocks: timestamp out of range";
      case Errc::salt_replayed: return "shadowsocks: salt not unique";
      case Errc::bad_request_salt: return "shadowsocks: request salt mismatch";
      case Errc::packet_replayed: return "shadowsocks: packet id replayed";
      case Errc::session_mismatch: return "shadowsocks: session id mismatch";
      case Errc::short_packet: return "shadowsocks: packet too short";
      case Errc::truncated: return "shadowsocks: stream truncated";
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& Category() {
  // Boost normally compares categories by address, so every code must refer to this one instance.
  static const ErrorCategory category;
  return category;
}

// The enum value is stored unchanged, which lets message() cast it back.
boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

Error StreamError(boost::system::error_code ec) { return Error::FromCode(ec); }

}  // namespace vornik::shadowsocks
