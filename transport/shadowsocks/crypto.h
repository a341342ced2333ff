// The primitives under the Shadowsocks codecs, all from OpenSSL except
// BLAKE3: AEAD contexts keyed once and reused, the key derivations, the
// 2022 UDP header block cipher and XChaCha20-Poly1305. Internal to the
// transport.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/shadowsocks/shadowsocks.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vornik::shadowsocks {

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxKeySize = 32;

// One direction's AEAD: the context keeps its key schedule, so a chunk only
// sets its nonce. Not copyable; not thread-safe.
class AeadCipher {
 public:
  AeadCipher();
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // (Re)keys the context for sealing or opening.
  bool Init(Method::Aead aead, std::span<const std::uint8_t> key, bool seal);
  bool Ready() const { return ready_; }

  // Seals the pieces (concatenated) into out, followed by the tag; out may
  // alias the pieces exactly (in place). Returns false on a library failure.
  bool Seal(const std::uint8_t* nonce, std::span<const std::span<const std::uint8_t>> pieces, std::uint8_t* out);
  bool Seal(const std::uint8_t* nonce, std::span<const std::uint8_t> in, std::uint8_t* out) {
    std::span<const std::uint8_t> one[1] = {in};
    return Seal(nonce, one, out);
  }
  // Opens in (ciphertext then tag) into out, which may be in itself; false
  // when the tag does not match.
  bool Open(const std::uint8_t* nonce, std::span<const std::uint8_t> in, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool ready_ = false;
  bool seal_ = true;
};

// The 12-byte little-endian counter nonce of the stream formats.
struct CounterNonce {
  std::array<std::uint8_t, kNonceSize> bytes{};
  void Increment() {
    for (auto& b : bytes)
      if (++b != 0) break;
  }
};

// OpenSSL's MD5 EVP_BytesToKey: the pre-2022 key from a password.
void PasswordKey(std::string_view password, std::span<std::uint8_t> key);
// HKDF-SHA1 (RFC 5869); out at most 255 * 20 bytes.
void HkdfSha1(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out);
// HKDF-SHA1 with info "ss-subkey": the pre-2022 session subkey.
void SessionSubkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::span<std::uint8_t> out);
// BLAKE3 derive_key("shadowsocks 2022 session subkey", key || salt).
void SessionSubkey2022(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                       std::span<std::uint8_t> out);
// BLAKE3 of data (for tests of the embedded library).
void Blake3(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// HChaCha20 of a 16-byte nonce: the XChaCha20 subkey.
void HChaCha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> nonce,
               std::span<std::uint8_t, 32> out);

// AES-ECB on one block with a fixed key: the 2022 UDP separate header.
class BlockCipher {
 public:
  BlockCipher();
  ~BlockCipher();
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;
  bool Init(std::span<const std::uint8_t> key, bool encrypt);
  bool Apply(const std::uint8_t* in, std::uint8_t* out);  // 16 bytes

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

void RandomBytes(std::span<std::uint8_t> out);
std::uint64_t UnixSeconds();

inline void PutBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t BE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline void PutBE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline std::uint64_t BE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// A 2022 timestamp is accepted within this many seconds of the local clock.
inline constexpr std::uint64_t kMaxTimeDiff = 30;
inline bool TimestampOK(std::uint64_t ts) {
  std::uint64_t now = UnixSeconds();
  return (ts > now ? ts - now : now - ts) <= kMaxTimeDiff;
}

// Remembers salts seen in the last minute across the process: a 2022 peer
// must not accept a salt twice. True when salt is new (and now remembered).
bool CheckSaltOnce(std::span<const std::uint8_t> salt);

}  // namespace vornik::shadowsocks
