// The primitives VMess is built from, all OpenSSL underneath: the AEAD
// ciphers of the body and header, the nested-HMAC key derivation, the SHAKE128
// stream that masks chunk lengths, and the small hashes of the header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vornik::vmess {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

Bytes16 Md5(std::span<const std::uint8_t> data);
Bytes32 Sha256(std::span<const std::uint8_t> data);

// HMAC-SHA256 keyed "VMess AEAD KDF", re-keyed by each path element in turn
// (each level an HMAC whose hash is the level below), applied to key.
Bytes32 Kdf(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path);
Bytes16 Kdf16(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path);
std::span<const std::uint8_t> AsBytes(std::string_view s);

// One block of AES-128 in ECB mode (the authentication ID).
Bytes16 AesEncryptBlock(const Bytes16& key, const Bytes16& block);

std::uint32_t Fnv1a32(std::span<const std::uint8_t> data);
std::uint32_t Crc32(std::span<const std::uint8_t> data);

// AES-128-GCM or ChaCha20-Poly1305 with a 12-byte nonce and 16-byte tag. One
// context per direction, re-keyed only by nonce, so sealing allocates nothing.
class Aead {
 public:
  enum class Kind { Aes128Gcm, Chacha20Poly1305 };
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kNonceSize = 12;

  // key: 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
  Aead(Kind kind, std::span<const std::uint8_t> key, bool encrypt);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  bool Valid() const { return ctx_ != nullptr; }
  // Encrypts the gathered input (n bytes in total) to out and appends the
  // tag: n + kTagSize bytes.
  bool Seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
            std::span<const boost::asio::const_buffer> input, std::size_t n, std::uint8_t* out);
  bool Seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> input,
            std::uint8_t* out);
  // Decrypts data (ciphertext then tag) in place; false when the tag does
  // not verify. The plaintext is the first size - kTagSize bytes.
  bool Open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t size);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// The SHAKE128 output stream of a seed, two bytes at a time. OpenSSL 3.0 can
// squeeze an XOF only once, so the output is produced in windows that double
// in length; a connection's window grows with its chunk count (two bytes per
// chunk), never per chunk.
class ShakeStream {
 public:
  explicit ShakeStream(std::span<const std::uint8_t> seed);
  ShakeStream(ShakeStream&&) noexcept;
  ShakeStream& operator=(ShakeStream&&) noexcept;
  ~ShakeStream();
  std::uint16_t Next();

 private:
  void Refill();
  EVP_MD_CTX* absorbed_ = nullptr;  // the seed absorbed, never finalised
  std::vector<std::uint8_t> window_;
  std::size_t produced_ = 0;  // output bytes before window_[0]
  std::size_t pos_ = 0;
};

}  // namespace vornik::vmess
