/*
 * Recovers the TLS ClientHello from a client's QUIC Initial packets and reads the domain out of
 * it. Feed passes each datagram to Packets, which walks the coalesced packets; Open decrypts an
 * Initial, and Frames copies its CRYPTO data into a buffer by offset. Feed then hands the gap-free
 * prefix of that buffer to ParseClientHello. Keys, the pinned version and the buffer live in State
 * across datagrams, and the first final verdict is repeated for later ones.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <array>
#include <bitset>
#include <cstring>
#include <optional>

#include "component/sniffer/sniffer.h"

namespace vornik::sniffer {

namespace {

constexpr std::size_t kCryptoMax = 65536;
const Error ErrShortBuffer = Error::New("short buffer");

// What differs between QUIC versions when opening an Initial. Packets keeps a pointer into
// kVersions and compares versions by address, so each number needs exactly one entry.
struct Version {
  std::uint32_t number;
  std::array<std::uint8_t, 20> salt;
  const char* key_label;
  const char* iv_label;
  const char* hp_label;
  std::uint8_t initial_type;  // long-header type bits of Initial
  std::uint8_t retry_type;
};

const Version kVersions[] = {
    {0x00000001,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f,
      0x0a},
     "quic key", "quic iv", "quic hp", 0, 3},
    {0x6b3343cf,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93, 0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e,
      0xd9},
     "quicv2 key", "quicv2 iv", "quicv2 hp", 1, 0},
    {0xff00001d,
     {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8,
      0x99},
     "quic key", "quic iv", "quic hp", 0, 3},
};

const Version* FindVersion(std::uint32_t v) {
  for (const auto& ver : kVersions)
    if (ver.number == v) return &ver;
  return nullptr;
}

bool HkdfExtract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::uint8_t out[32]) {
  unsigned len = 32;
  return HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), out, &len) != nullptr;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context; out_len at most 32.
bool ExpandLabel(const std::uint8_t secret[32], std::string_view label, std::uint8_t* out, std::size_t out_len) {
  // Room for the two-byte output length, the prefixed label with its length byte, an empty context
  // and the block counter. "quicv2 key" needs 2 + 1 + 16 + 1 + 1 = 21 bytes.
  std::uint8_t info[64];
  std::size_t n = 0;
  info[n++] = 0;
  info[n++] = static_cast<std::uint8_t>(out_len);
  std::string full = "tls13 " + std::string(label);
  info[n++] = static_cast<std::uint8_t>(full.size());
  std::memcpy(info + n, full.data(), full.size());
  n += full.size();
  info[n++] = 0;
  // One HMAC block: T(1) = HMAC(secret, info | 0x01).
  info[n++] = 1;
  std::uint8_t t[32];
  unsigned len = 32;
  if (!HMAC(EVP_sha256(), secret, 32, info, n, t, &len)) return false;
  std::memcpy(out, t, out_len);
  return true;
}

struct Keys {
  std::array<std::uint8_t, 16> key, hp;
  std::array<std::uint8_t, 12> iv;
  std::vector<std::uint8_t> dcid;
  std::optional<std::uint64_t> largest;
};

// Only the client's secret is derived, so only packets sent by the client can be opened. The
// secret comes from the destination connection ID, and a copy of it is kept so that Open can tell
// whether an ID already has its keys.
bool DeriveKeys(const Version& v, std::span<const std::uint8_t> dcid, Keys& k) {
  std::uint8_t initial[32], client[32];
  if (!HkdfExtract(v.salt, dcid, initial)) return false;
  if (!ExpandLabel(initial, "client in", client, 32)) return false;
  if (!ExpandLabel(client, v.key_label, k.key.data(), 16)) return false;
  if (!ExpandLabel(client, v.iv_label, k.iv.data(), 12)) return false;
  if (!ExpandLabel(client, v.hp_label, k.hp.data(), 16)) return false;
  k.dcid.assign(dcid.begin(), dcid.end());
  return true;
}

bool AesEcb(const std::uint8_t key[16], const std::uint8_t in[16], std::uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, in, 16) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok && len == 16;
}

bool AesGcmOpen(const Keys& k, const std::uint8_t nonce[12], std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& out) {
  if (sealed.size() < 16) return false;
  std::size_t n = sealed.size() - 16;
  out.resize(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The order matters: IV length before key and nonce, header bytes before ciphertext, tag before
  // the final call, which checks it. out already holds plaintext by then, so it may be used only
  // when this returns true.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, k.key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// RFC 9000 variable-length integers.
bool ReadVarint(std::span<const std::uint8_t> d, std::size_t& pos, std::uint64_t& v) {
  if (pos >= d.size()) return false;
  // The top two bits give the length: 1, 2, 4 or 8 bytes. 0x40 0x19 is two bytes long and reads as
  // 25.
  std::size_t len = std::size_t(1) << (d[pos] >> 6);
  if (pos + len > d.size()) return false;
  v = d[pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = v << 8 | d[pos + i];
  pos += len;
  return true;
}

// RFC 9000 Appendix A.3.
std::uint64_t DecodePacketNumber(std::optional<std::uint64_t> largest, std::uint64_t truncated, std::size_t bits) {
  // Picks the number nearest to the expected one that ends in the truncated bits. With largest 254
  // and 8 bits holding 1, expected is 255 and candidate is 1; since 1 + 128 <= 255, the result is
  // 1 + 256 = 257.
  std::uint64_t expected = largest ? *largest + 1 : 0;
  std::uint64_t win = std::uint64_t(1) << bits, hwin = win / 2, mask = win - 1;
  std::uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (std::uint64_t(1) << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace

struct QuicSniffer::State {
  const Version* version = nullptr;
  std::vector<Keys> keys;  // at most two sets
  std::vector<std::uint8_t> crypto;
  std::bitset<kCryptoMax> have;
  std::size_t contiguous = 0;
  std::vector<std::uint8_t> plain;
  bool done = false;
  Sniffed result = Sniffed::More(0);

  // Decrypts one Initial packet; false when no key set opens it.
  bool Open(std::span<std::uint8_t> packet, std::size_t pn_offset, std::span<const std::uint8_t> dcid) {
    auto attempt = [&](Keys& k) -> bool {
      // The mask sample starts four bytes after the packet number begins, whatever the number's
      // real length. This check also leaves AesGcmOpen at least the 16 tag bytes.
      if (pn_offset + 4 + 16 > packet.size()) return false;
      std::uint8_t mask[16];
      if (!AesEcb(k.hp.data(), packet.data() + pn_offset + 4, mask)) return false;
      std::vector<std::uint8_t> header(packet.begin(), packet.begin() + pn_offset + 4);
      // The packet number length is itself masked, so the first byte must be unmasked before the
      // loop can know how many of the four copied bytes to undo.
      header[0] ^= mask[0] & 0x0f;
      std::size_t pn_len = (header[0] & 3) + 1;
      std::uint64_t truncated = 0;
      for (std::size_t i = 0; i < pn_len; ++i) {
        header[pn_offset + i] ^= mask[1 + i];
        truncated = truncated << 8 | header[pn_offset + i];
      }
      // The unmasked header up to the end of the packet number is the authenticated data; any
      // other length would fail the tag check.
      header.resize(pn_offset + pn_len);
      std::uint64_t pn = DecodePacketNumber(k.largest, truncated, pn_len * 8);
      std::uint8_t nonce[12];
      std::memcpy(nonce, k.iv.data(), 12);
      // The packet number is XORed into the right end of the IV: its lowest byte meets nonce[11],
      // its highest nonce[4].
      for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
      if (!AesGcmOpen(k, nonce, header, packet.subspan(pn_offset + pn_len), plain)) return false;
      // Updated only after the tag check, so a packet that does not open cannot shift the decoding
      // of later numbers.
      if (!k.largest || pn > *k.largest) k.largest = pn;
      return true;
    };
    for (auto& k : keys)
      if (attempt(k)) return true;
    // The client may change its destination ID, as it does after a Retry, and then new Initial
    // keys apply. An ID that already has a set is not derived again, and two sets are the limit.
    if (keys.size() < 2 && std::none_of(keys.begin(), keys.end(), [&](const Keys& k) {
          return std::equal(k.dcid.begin(), k.dcid.end(), dcid.begin(), dcid.end());
        })) {
      Keys k;
      if (!DeriveKeys(*version, dcid, k)) return false;
      keys.push_back(std::move(k));
      return attempt(keys.back());
    }
    return false;
  }

  // Frames of a decrypted Initial; an error ends sniffing.
  Error Frames() {
    std::span<const std::uint8_t> d(plain);
    std::size_t pos = 0;
    while (pos < d.size()) {
      std::uint64_t type;
      if (!ReadVarint(d, pos, type)) return ErrNotInitial;
      std::uint64_t a, b, c;
      switch (type) {
        case 0x00:
        case 0x01: break;
        case 0x02:
        case 0x03: {
          std::uint64_t count;
          if (!ReadVarint(d, pos, a) || !ReadVarint(d, pos, b) || !ReadVarint(d, pos, count) || !ReadVarint(d, pos, c))
            return ErrNotInitial;
          // count comes from the packet, but each round consumes at least two bytes or returns, so
          // a huge value stops at the end of the data.
          for (std::uint64_t i = 0; i < count; ++i)
            if (!ReadVarint(d, pos, a) || !ReadVarint(d, pos, b)) return ErrNotInitial;
          if (type == 0x03)
            for (int i = 0; i < 3; ++i)
              if (!ReadVarint(d, pos, a)) return ErrNotInitial;
          break;
        }
        case 0x1c:
        case 0x1d: {
          if (!ReadVarint(d, pos, a)) return ErrNotInitial;
          if (type == 0x1c && !ReadVarint(d, pos, b)) return ErrNotInitial;
          if (!ReadVarint(d, pos, c) || pos + c > d.size()) return ErrNotInitial;
          pos += c;
          break;
        }
        case 0x06: {
          std::uint64_t offset, len;
          if (!ReadVarint(d, pos, offset) || !ReadVarint(d, pos, len) || pos + len > d.size()) return ErrNotInitial;
          if (offset + len > kCryptoMax) return ErrShortBuffer;
          if (crypto.empty()) crypto.resize(kCryptoMax);
          std::memcpy(crypto.data() + offset, d.data() + pos, len);
          // CRYPTO data may arrive out of order or twice. If bytes 100-199 come first, contiguous
          // stays 0; when 0-99 follow, it moves to 200.
          for (std::uint64_t i = offset; i < offset + len; ++i) have.set(i);
          pos += len;
          while (contiguous < kCryptoMax && have.test(contiguous)) ++contiguous;
          break;
        }
        default: return ErrNotInitial;
      }
    }
    return {};
  }

  // One datagram, coalesced packets included.
  Error Packets(std::span<std::uint8_t> dg) {
    bool first = true;
    while (!dg.empty()) {
      if (!(dg[0] & 0x80)) {
        if (first) return ErrNotQUIC;
        break;  // a short-header packet takes the rest
      }
      if (!(dg[0] & 0x40) || dg.size() < 7) return ErrNotQUIC;
      std::uint32_t ver = std::uint32_t(dg[1]) << 24 | std::uint32_t(dg[2]) << 16 | std::uint32_t(dg[3]) << 8 | dg[4];
      const Version* v = FindVersion(ver);
      if (!v || (version && version != v)) return ErrNotQUIC;
      version = v;
      std::size_t pos = 5;
      std::size_t dcid_len = dg[pos++];
      if (dcid_len > 20 || pos + dcid_len + 1 > dg.size()) return ErrNotQUIC;
      std::span<const std::uint8_t> dcid = dg.subspan(pos, dcid_len);
      pos += dcid_len;
      std::size_t scid_len = dg[pos++];
      if (scid_len > 20 || pos + scid_len > dg.size()) return ErrNotQUIC;
      pos += scid_len;
      std::uint8_t type = (dg[0] >> 4) & 3;
      // A Retry has no length field, so nothing behind it can be located.
      if (type == v->retry_type) break;
      std::uint64_t token = 0, length = 0;
      if (type == v->initial_type) {
        if (!ReadVarint(dg, pos, token) || pos + token > dg.size()) return ErrNotQUIC;
        pos += token;
      }
      // length covers packet number and payload, so pos is now the packet number offset. It also
      // lets packets of other types be skipped undecrypted.
      if (!ReadVarint(dg, pos, length) || pos + length > dg.size()) return ErrNotQUIC;
      std::size_t packet_end = pos + length;
      if (type == v->initial_type) {
        if (keys.empty()) {
          Keys k;
          if (!DeriveKeys(*v, dcid, k)) return ErrDecryption;
          keys.push_back(std::move(k));
        }
        if (Open(dg.first(packet_end), pos, dcid)) {
          if (auto err = Frames()) return err;
        }  // an unreadable packet is skipped: a later one may still do
      }
      dg = dg.subspan(packet_end);
      first = false;
    }
    return {};
  }
};

QuicSniffer::QuicSniffer() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
QuicSniffer::~QuicSniffer() = default;

Sniffed QuicSniffer::Feed(std::span<const std::uint8_t> datagram) {
  State& s = *state_;
  if (s.done) return s.result;
  std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
  auto finish = [&](Sniffed r) {
    s.done = true;
    s.result = std::move(r);
    // Swapping with an empty vector gives the 64 KiB back, which clear() would not. Later calls
    // return the stored result before they could touch crypto.
    std::vector<std::uint8_t>().swap(s.crypto);
    return s.result;
  };
  if (auto err = s.Packets(copy)) return finish(Sniffed::Fail(err));
  if (s.contiguous < 4) return Sniffed::More(4);
  if (s.crypto[0] != 1) return finish(Sniffed::Fail(ErrNotClientHello));
  // A handshake message starts with one type byte and a three-byte length: 01 00 02 00 announces
  // 512 bytes, 516 with the header. One that cannot fit the buffer fails now instead of waiting
  // for bytes that Frames would refuse.
  std::size_t len = std::size_t(s.crypto[1]) << 16 | std::size_t(s.crypto[2]) << 8 | s.crypto[3];
  if (len + 4 > kCryptoMax) return finish(Sniffed::Fail(ErrShortBuffer));
  Sniffed r = ParseClientHello(std::span<const std::uint8_t>(s.crypto.data(), s.contiguous));
  if (r.kind == Sniffed::Kind::NeedMore) return r;
  return finish(std::move(r));
}

}  // namespace vornik::sniffer
