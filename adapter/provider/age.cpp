// age files for X25519 identities (age-encryption.org/v1): header stanzas
// wrap the file key, an HMAC seals the header, and the payload is
// ChaCha20-Poly1305 in 64 KiB chunks under a key derived from a nonce.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <memory>

#include "adapter/provider/payload.h"
#include "common/convert/base64.h"

namespace vornik::provider {

namespace {

using Bytes = std::string;
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::size_t kChunk = 64 * 1024;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---- bech32 (identities) ------------------------------------------------------

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The bech32 checksum register over 5-bit values. It holds 30 bits; b is the top five that the
// shift pushes out, and each set bit of b folds in one generator. A sequence that includes a
// correct checksum ends at 1.
std::uint32_t Polymod(const std::vector<std::uint8_t>& v) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto x : v) {
    std::uint32_t b = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i)
      if ((b >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Turns one identity line into its 32-byte X25519 secret: split off the prefix, map characters to
// 5-bit values, verify the checksum, then regroup into bytes. Input is lowercased first, so case
// does not matter.
Result<std::array<std::uint8_t, 32>> DecodeIdentity(std::string_view text) {
  std::string s(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The last '1' is the separator, as the data alphabet has no '1'.
  auto sep = s.rfind('1');
  if (sep == std::string::npos || s.substr(0, sep) != "age-secret-key-") return Error::New("not an age secret key");
  std::vector<std::uint8_t> check;
  // The checksum covers the prefix as high bits, a zero, then low bits; 'a' (0x61) contributes 3
  // and later 1.
  for (std::size_t i = 0; i < sep; ++i) check.push_back(static_cast<std::uint8_t>(s[i]) >> 5);
  check.push_back(0);
  for (std::size_t i = 0; i < sep; ++i) check.push_back(static_cast<std::uint8_t>(s[i]) & 31);
  std::vector<std::uint8_t> data;
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    auto p = kCharset.find(s[i]);
    if (p == std::string_view::npos) return Error::New("invalid bech32 character");
    data.push_back(static_cast<std::uint8_t>(p));
  }
  if (data.size() < 6) return Error::New("bech32 data too short");
  check.insert(check.end(), data.begin(), data.end());
  if (Polymod(check) != 1) return Error::New("invalid bech32 checksum");
  data.resize(data.size() - 6);
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  // 52 values give 260 bits, hence 32 bytes with four bits left over that are dropped. acc is
  // never masked: at most 12 of its bits matter, and the cast keeps the low eight after the shift.
  for (auto d : data) {
    acc = (acc << 5) | d;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (bytes.size() != 32) return Error::New("age secret key has the wrong length");
  std::array<std::uint8_t, 32> key;
  std::memcpy(key.data(), bytes.data(), 32);
  return key;
}

// The returned views point into text, so it must outlive them. Blank lines and '#' comments are
// skipped, and trimming also removes a carriage return.
std::vector<std::string_view> IdentityLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.front() != '#') out.push_back(line);
  }
  return out;
}

// ---- primitives ----------------------------------------------------------------

Result<Bytes> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t n) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  // Covers a failed fetch too, since a context cannot be made from a null KDF.
  if (!ctx) return Error::New("hkdf unavailable");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), n, params) != 1)
    return Error::New("hkdf failed");
  return out;
}

// ChaCha20-Poly1305 open; the tag is the last 16 bytes.
Result<Bytes> Open(std::string_view key, const std::array<std::uint8_t, 12>& nonce, std::string_view sealed) {
  if (sealed.size() < 16) return Error::New("ciphertext too short");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, k, nonce.data()) != 1)
    return Error::New("chacha20-poly1305 unavailable");
  const std::size_t n = sealed.size() - 16;
  Bytes out(n, '\0');
  int len = 0;
  // With nothing but a tag there is no data to feed; the tag is still checked by the final call.
  if (n && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                             reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(n)) != 1)
    return Error::New("decryption failed");
  // The tag has to be set before the final call, which compares it; plaintext leaves this function
  // only after that succeeds.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(sealed.data() + n));
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1)
    return Error::New("decryption failed");
  return out;
}

// Besides returning the shared secret, it writes the public key of secret to own_public, which the
// caller needs as part of the HKDF salt. A peer of the wrong length yields no key and ends as an
// error.
Result<Bytes> X25519(const std::array<std::uint8_t, 32>& secret, std::string_view peer, Bytes* own_public) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(peer.data()),
                                  peer.size()),
      EVP_PKEY_free);
  if (!priv || !pub) return Error::New("invalid X25519 key");
  std::size_t n = 32;
  own_public->assign(32, '\0');
  EVP_PKEY_get_raw_public_key(priv.get(), reinterpret_cast<unsigned char*>(own_public->data()), &n);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes shared(32, '\0');
  n = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &n) != 1)
    return Error::New("X25519 failed");
  return shared;
}

std::optional<Bytes> B64(std::string_view s) {
  return convert::DecodeBase64(s, convert::Alphabet::kStd, convert::Padding::kNone);
}

// ---- the format ----------------------------------------------------------------

Result<Bytes> Dearmor(std::string_view text) {
  text = TrimSpace(text);
  if (!text.starts_with(kArmorBegin) || !text.ends_with(kArmorEnd)) return Error::New("invalid armor");
  text = text.substr(kArmorBegin.size(), text.size() - kArmorBegin.size() - kArmorEnd.size());
  std::string b64;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
  auto raw = convert::DecodeBase64(b64, convert::Alphabet::kStd, convert::Padding::kRequired);
  if (!raw) return Error::New("invalid armor base64");
  return *raw;
}

// One recipient entry of the header: args[0] is its type, and for X25519 the body is the wrapped
// file key.
struct Stanza {
  std::vector<std::string> args;
  Bytes body;
};

}  // namespace

bool IsAgeArmored(std::string_view content) { return TrimSpace(content).starts_with(kArmorBegin); }

// Stops at the first malformed key. Text of only blanks and comments counts as having no keys.
Error CheckAgeIdentities(std::string_view identities) {
  auto lines = IdentityLines(identities);
  if (lines.empty()) return Error::New("no secret keys");
  for (auto l : lines)
    if (auto k = DecodeIdentity(l); !k) return k.error();
  return {};
}

// Reads the header into stanzas, finds an identity that unwraps the file key, checks the header
// MAC under a key derived from it, and only then decrypts the payload chunks. A failure at a later
// chunk returns an error, not the part already decrypted.
Result<std::string> DecryptAge(std::string_view content, std::string_view identities) {
  Bytes file;
  if (IsAgeArmored(content)) {
    auto raw = Dearmor(content);
    if (!raw) return raw.error();
    file = std::move(raw).value();
  } else {
    file = std::string(content);
  }
  // rest is a view that shrinks as the header is read; file must stay unchanged, because the
  // header length and the MAC are both taken from it.
  std::string_view rest = file;
  // Hands out one line without its newline; a final line that lacks one is refused.
  auto line = [&](std::string_view& out) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    out = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return true;
  };
  std::string_view l;
  if (!line(l) || l != kVersionLine) return Error::New("unknown age format version");
  std::vector<Stanza> stanzas;
  std::string_view mac_line;
  for (;;) {
    if (!line(l)) return Error::New("truncated age header");
    if (l.starts_with("---")) {
      mac_line = l;
      break;
    }
    if (!l.starts_with("-> ")) return Error::New("malformed age header");
    Stanza st;
    std::string_view a = l.substr(3);
    while (!a.empty()) {
      auto sp = a.find(' ');
      st.args.emplace_back(a.substr(0, sp));
      a.remove_prefix(sp == std::string_view::npos ? a.size() : sp + 1);
    }
    std::string body64;
    for (;;) {
      if (!line(l)) return Error::New("truncated age header");
      body64.append(l);
      // A body that fills its last line exactly needs an empty line after it: 32 bytes make one
      // line of 43 characters, while 48 bytes make 64 characters and then an empty line.
      if (l.size() < 64) break;  // the last line of a body is short
    }
    auto body = B64(body64);
    if (!body) return Error::New("malformed age stanza body");
    st.body = std::move(*body);
    stanzas.push_back(std::move(st));
  }
  // For example, a 47-character MAC line at offset 150 leaves rest at 198, and 198 - 48 + 3 = 153.
  const std::size_t header_len = file.size() - rest.size() - (mac_line.size() + 1) + 3;  // up to "---"

  std::optional<Bytes> file_key;
  for (auto id_line : IdentityLines(identities)) {
    auto secret = DecodeIdentity(id_line);
    // A malformed identity ends the search, unless an earlier one already matched.
    if (!secret) return secret.error();
    for (const auto& st : stanzas) {
      if (st.args.size() != 2 || st.args[0] != "X25519") continue;
      auto share = B64(st.args[1]);
      if (!share || share->size() != 32) continue;
      Bytes own_public;
      auto shared = X25519(*secret, *share, &own_public);
      if (!shared) continue;
      // The salt is the stanza's share followed by this identity's public key; swapping them would
      // give a different key.
      auto wrap = Hkdf(*shared, *share + own_public, "age-encryption.org/v1/X25519", 32);
      if (!wrap) return wrap.error();
      auto key = Open(*wrap, {}, st.body);
      // A failed open is no error: the stanza may be meant for another recipient, so the search
      // goes on.
      if (key && key->size() == 16) {
        file_key = std::move(key).value();
        break;
      }
    }
    if (file_key) break;
  }
  if (!file_key) return Error::New("no identity matched any of the recipients");

  auto mac_key = Hkdf(*file_key, "", "header", 32);
  if (!mac_key) return mac_key.error();
  // Skips "--- ". The min keeps substr from throwing on a bare "---", which then fails the check
  // below.
  auto want = B64(mac_line.substr(std::min<std::size_t>(4, mac_line.size())));
  unsigned char got[32];
  unsigned got_len = 0;
  HMAC(EVP_sha256(), mac_key->data(), static_cast<int>(mac_key->size()),
       reinterpret_cast<const unsigned char*>(file.data()), header_len, got, &got_len);
  if (!want || want->size() != 32 || std::memcmp(want->data(), got, 32) != 0)
    return Error::New("bad header MAC");

  // The first 16 bytes of the payload are the salt of its key, not ciphertext.
  if (rest.size() < 16) return Error::New("truncated age payload");
  auto payload_key = Hkdf(*file_key, rest.substr(0, 16), "payload", 32);
  if (!payload_key) return payload_key.error();
  rest.remove_prefix(16);
  std::string out;
  std::array<std::uint8_t, 12> nonce{};
  for (std::uint64_t counter = 0;; ++counter) {
    // At most 65552 bytes left means the final chunk, so a payload that fills 64 KiB exactly is
    // one chunk marked last.
    const bool last = rest.size() <= kChunk + 16;
    std::string_view chunk = rest.substr(0, std::min(rest.size(), kChunk + 16));
    rest.remove_prefix(chunk.size());
    // The counter is big-endian and ends at byte 10: chunk 1 sets nonce[10] to 1, chunk 256 sets
    // nonce[9] to 1.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    // Because the flag is part of the nonce, a file cut off at a chunk boundary fails: its last
    // remaining chunk was sealed with 0 and is opened with 1.
    nonce[11] = last ? 1 : 0;
    auto plain = Open(*payload_key, nonce, chunk);
    if (!plain) return Errorf("payload chunk %d: %w", counter, plain.error());
    out += *plain;
    if (last) break;
  }
  return out;
}

}  // namespace vornik::provider
