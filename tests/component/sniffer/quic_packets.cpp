/*
 * Builds protected QUIC client Initial packets with OpenSSL, so that tests can feed realistic
 * datagrams to a reader. Derive turns a salt and a connection id into Keys by running Hkdf once to
 * extract and then through Label to expand. Hello makes the message to carry, and Initial wraps a
 * piece of it in a frame, seals it with those keys and then masks the header using Ecb. No state
 * is kept between calls, so the caller must use the same connection id for the keys and the
 * packet.
 */
#include "tests/component/sniffer/quic_packets.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace vornik::test::quic {


// Reads two digits per byte, so "0a1f" gives 0x0a, 0x1f. A lone last digit is dropped, and a pair
// such as "zz" makes std::stoi throw.
Bytes Hex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}


namespace {
// The two byte arguments change meaning with the mode: salt and input key when extracting, secret
// and info when expanding.
Bytes Hkdf(int mode, const Bytes& salt_or_secret, const Bytes& ikm_or_info, std::size_t len) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(len);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_hkdf_mode(ctx, mode);
  if (mode == EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) {
    EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt_or_secret.data(), static_cast<int>(salt_or_secret.size()));
    EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm_or_info.data(), static_cast<int>(ikm_or_info.size()));
  } else {
    EVP_PKEY_CTX_set1_hkdf_key(ctx, salt_or_secret.data(), static_cast<int>(salt_or_secret.size()));
    EVP_PKEY_CTX_add1_hkdf_info(ctx, ikm_or_info.data(), static_cast<int>(ikm_or_info.size()));
  }
  // Goes in as the room in out and comes back as the number of bytes written, to which out is then
  // cut.
  std::size_t n = len;
  EVP_PKEY_derive(ctx, out.data(), &n);
  EVP_PKEY_CTX_free(ctx);
  out.resize(n);
  return out;
}

// Expands with the TLS 1.3 label layout: two length bytes, the prefixed label with its own length,
// and an empty context. For "quic key" and 16 the info is 0, 16, 14, "tls13 quic key", 0. The
// length must fit in one byte, as the high byte is fixed at zero.
Bytes Label(const Bytes& secret, const std::string& label, std::size_t len) {
  std::string full = "tls13 " + label;
  Bytes info{0, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return Hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, secret, info, len);
}

}  // namespace

Keys Derive(const std::string& salt_hex, const Bytes& dcid, const std::string& prefix) {
  // 32 is the output size of SHA-256, which both secrets have.
  Bytes initial = Hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, Hex(salt_hex), dcid, 32);
  Bytes client = Label(initial, "client in", 32);
  // The sizes follow the ciphers: 16 bytes for each AES-128 key and 12 for the GCM nonce. The
  // order matches the fields of Keys.
  return {Label(client, prefix + " key", 16), Label(client, prefix + " iv", 12), Label(client, prefix + " hp", 16)};
}

// Reads exactly 16 bytes from block, which the caller must have there. A whole block comes out of
// the update call, so no final call is needed.
Bytes Ecb(const Bytes& key, const std::uint8_t* block) {
  Bytes out(32);
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &len, block, 16);
  EVP_CIPHER_CTX_free(c);
  out.resize(16);
  return out;
}

// One protected Initial packet carrying a CRYPTO frame with data at offset.
Bytes Initial(std::uint32_t version, std::uint8_t type_bits, const Bytes& dcid, const Keys& k, std::uint32_t pn,
              std::size_t offset, const Bytes& data) {
  // A CRYPTO frame, with offset and length as two-byte variable-length integers. The 0x40 marks
  // that form and leaves 14 bits, so both must stay below 16384: 300 becomes 0x41, 0x2c.
  Bytes payload{0x06, static_cast<std::uint8_t>(0x40 | offset >> 8), static_cast<std::uint8_t>(offset),
                static_cast<std::uint8_t>(0x40 | data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  payload.insert(payload.end(), data.begin(), data.end());
  payload.insert(payload.end(), 40, 0);  // PADDING
  // 0xc3 sets the long-header and fixed bits, and its low two bits announce a four-byte packet
  // number. Type bits of 1 turn it into 0xd3.
  Bytes h{static_cast<std::uint8_t>(0xc3 | type_bits << 4), static_cast<std::uint8_t>(version >> 24),
          static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 8),
          static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(dcid.size())};
  h.insert(h.end(), dcid.begin(), dcid.end());
  h.push_back(0);  // source connection id
  h.push_back(0);  // token
  // Counts what follows the length field: packet number, payload and the 16-byte tag.
  std::size_t length = 4 + payload.size() + 16;
  h.push_back(static_cast<std::uint8_t>(0x40 | length >> 8));
  h.push_back(static_cast<std::uint8_t>(length));
  std::size_t pn_offset = h.size();
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
  Bytes nonce = k.iv;
  // The packet number is folded into the right end of the nonce, lowest byte last, so number 1
  // changes just the final byte.
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  Bytes sealed(payload.size() + 16);
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  // The nonce length has to be set before the next call supplies the nonce, hence the split
  // initialisation.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, k.key.data(), nonce.data());
  // A null output makes this authenticated data. The header goes in unmasked, so masking must wait
  // until after sealing.
  EVP_EncryptUpdate(c, nullptr, &len, h.data(), static_cast<int>(h.size()));
  EVP_EncryptUpdate(c, sealed.data(), &len, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, sealed.data() + len, &len);
  // The tag exists only once the final call is done, and it goes right behind the ciphertext.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload.size());
  EVP_CIPHER_CTX_free(c);
  Bytes packet = h;
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  // The sample starts four bytes after the packet number begins. With an 8-byte connection id the
  // number is at 18 and the sample covers 22 to 37.
  Bytes mask = Ecb(k.hp, packet.data() + pn_offset + 4);
  // Just the low four bits are masked, so the form and type bits stay readable without keys.
  packet[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return packet;
}

// Most lengths are written as one byte after a zero, so the name must stay short: the body is 52
// bytes plus the name, which allows at most 203. For "x.test" the nested lengths are 11, 9 and 6.
Bytes Hello(const std::string& sni) {
  Bytes ext{0, 0, 0, static_cast<std::uint8_t>(sni.size() + 5), 0, static_cast<std::uint8_t>(sni.size() + 3), 0, 0,
            static_cast<std::uint8_t>(sni.size())};
  ext.insert(ext.end(), sni.begin(), sni.end());
  Bytes body{3, 3};
  body.insert(body.end(), 32, 7);
  body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0, 0, static_cast<std::uint8_t>(ext.size())});
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes hs{1, 0, 0, static_cast<std::uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  return hs;
}

}  // namespace vornik::test::quic
