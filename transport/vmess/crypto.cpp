/*
 * Wraps OpenSSL and Boost for the hashing, key derivation and sealing that VMess needs. Kdf puts a
 * fixed key in front of the path and hands both to Level, which recurses down to plain SHA-256.
 * Aead sets its cipher and key once and then takes a new nonce for each Seal or Open. ShakeStream
 * keeps the absorbed seed aside and squeezes a copy of it whenever Next runs out of bytes. Both
 * classes own a raw OpenSSL context, which moves transfer and destructors free.
 */
#include "transport/vmess/crypto.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstring>
#include <string>

#include <boost/crc.hpp>

namespace vornik::vmess {
namespace {

constexpr std::size_t kHashBlock = 64;  // SHA-256's, and so every HMAC level's

// out must have room for the whole digest of md: 16 bytes for MD5, 32 for SHA-256.
void Digest(const EVP_MD* md, std::span<const std::uint8_t> data, std::uint8_t* out) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
}

// Level 0 is SHA-256; level i is HMAC with level i-1 as its hash and
// keys[i-1] as its key. Only handshakes come here.
Bytes32 Level(std::span<const std::span<const std::uint8_t>> keys, std::span<const std::uint8_t> message) {
  Bytes32 out{};
  if (keys.empty()) {
    Digest(EVP_sha256(), message, out.data());
    return out;
  }
  // The last key belongs to the outermost HMAC. Each level calls the one below twice, so short
  // keys cost 2^n SHA-256 runs: 4 keys make 16.
  auto below = keys.first(keys.size() - 1);
  std::span<const std::uint8_t> key = keys.back();
  std::array<std::uint8_t, kHashBlock> padded{};
  Bytes32 hashed_key;
  // HMAC's rule for long keys, with this level's own hash: 65 bytes or more are hashed to 32
  // first, while 64 are used as they are.
  if (key.size() > kHashBlock) {
    hashed_key = Level(below, key);
    key = hashed_key;
  }
  // What the key does not fill stays zero, as HMAC's padding requires.
  std::memcpy(padded.data(), key.data(), key.size());

  // One buffer serves both passes, so it must hold a block plus the longer of the message and a
  // 32-byte hash: 96 bytes for a 16-byte message.
  std::vector<std::uint8_t> buf(kHashBlock + std::max<std::size_t>(message.size(), out.size()));
  for (std::size_t i = 0; i < kHashBlock; ++i) buf[i] = padded[i] ^ 0x36;
  std::memcpy(buf.data() + kHashBlock, message.data(), message.size());
  Bytes32 inner = Level(below, std::span(buf.data(), kHashBlock + message.size()));
  // Built again from padded, since buf still holds the key mixed with the inner pad.
  for (std::size_t i = 0; i < kHashBlock; ++i) buf[i] = padded[i] ^ 0x5c;
  std::memcpy(buf.data() + kHashBlock, inner.data(), inner.size());
  return Level(below, std::span(buf.data(), kHashBlock + inner.size()));
}

}  // namespace

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes16 Md5(std::span<const std::uint8_t> data) {
  Bytes16 out;
  Digest(EVP_md5(), data, out.data());
  return out;
}

Bytes32 Sha256(std::span<const std::uint8_t> data) {
  Bytes32 out;
  Digest(EVP_sha256(), data, out.data());
  return out;
}

// key is the message being hashed; the HMAC keys come from path. The order of path matters, as
// each element wraps the result of those before it.
Bytes32 Kdf(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path) {
  std::vector<std::span<const std::uint8_t>> keys;
  keys.reserve(path.size() + 1);
  keys.push_back(AsBytes("VMess AEAD KDF"));
  keys.insert(keys.end(), path.begin(), path.end());
  return Level(keys, key);
}

Bytes16 Kdf16(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path) {
  Bytes32 full = Kdf(key, path);
  Bytes16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Bytes16 AesEncryptBlock(const Bytes16& key, const Bytes16& block) {
  Bytes16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // One whole block goes in and the update gives 16 bytes back, so there is no final call; with
  // padding off, none is due.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::uint32_t Fnv1a32(std::span<const std::uint8_t> data) {
  // Each byte is mixed in before the multiplication, which wraps modulo 2^32. Empty input returns
  // this starting value.
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

// ---- Aead ------------------------------------------------------------------------

Aead::Aead(Kind kind, std::span<const std::uint8_t> key, bool encrypt) {
  const EVP_CIPHER* cipher = kind == Kind::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  // A key of the wrong length leaves ctx_ null. Callers learn of it from Valid(), as a constructor
  // has no result.
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher))) return;
  ctx_ = EVP_CIPHER_CTX_new();
  // The key schedule is set up here once. Later calls pass null for cipher and key, which keeps
  // both and changes the nonce.
  if (!ctx_ || EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Aead::Aead(Aead&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
Aead& Aead::operator=(Aead&& o) noexcept {
  // The old context goes to o and is freed with it.
  std::swap(ctx_, o.ctx_);
  return *this;
}
// OpenSSL accepts null here, so moved-from and failed objects need no test.
Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::Seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                std::span<const boost::asio::const_buffer> input, std::size_t n, std::uint8_t* out) {
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  // A null output marks these bytes as additional data: covered by the tag but not written to out.
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  std::uint8_t* p = out;
  for (const auto& b : input) {
    if (n == 0) break;
    // n bounds what is taken even if input holds more: with n = 100 and buffers of 60 and 80
    // bytes, 60 and then 40 are used. The input itself is not advanced.
    std::size_t take = std::min(n, b.size());
    if (take == 0) continue;
    if (EVP_CipherUpdate(ctx_, p, &len, static_cast<const std::uint8_t*>(b.data()), static_cast<int>(take)) != 1)
      return false;
    p += len;
    n -= take;
  }
  if (EVP_CipherFinal_ex(ctx_, p, &len) != 1) return false;
  p += len;
  // The tag can be fetched only after the final call, and lands at out + n.
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, p) == 1;
}

bool Aead::Seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> input,
                std::uint8_t* out) {
  boost::asio::const_buffer one(input.data(), input.size());
  return Seal(nonce, aad, std::span(&one, 1), input.size(), out);
}

bool Aead::Open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t size) {
  if (size < kTagSize) return false;
  // A size of exactly kTagSize is valid: an empty plaintext with its tag.
  std::size_t n = size - kTagSize;
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  // Overwrites data before the tag has been checked, so after a false result its contents must not
  // be used.
  if (n != 0 && EVP_CipherUpdate(ctx_, data, &len, data, static_cast<int>(n)) != 1) return false;
  // The tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + n) != 1) return false;
  return EVP_CipherFinal_ex(ctx_, data + n, &len) == 1;
}

// ---- ShakeStream -------------------------------------------------------------------

ShakeStream::ShakeStream(std::span<const std::uint8_t> seed) : absorbed_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(absorbed_, EVP_shake128(), nullptr);
  EVP_DigestUpdate(absorbed_, seed.data(), seed.size());
}

ShakeStream::ShakeStream(ShakeStream&& o) noexcept
    : absorbed_(o.absorbed_), window_(std::move(o.window_)), produced_(o.produced_), pos_(o.pos_) {
  // Without this both objects would free the same context.
  o.absorbed_ = nullptr;
}
ShakeStream& ShakeStream::operator=(ShakeStream&& o) noexcept {
  std::swap(absorbed_, o.absorbed_);
  window_.swap(o.window_);
  std::swap(produced_, o.produced_);
  std::swap(pos_, o.pos_);
  return *this;
}
ShakeStream::~ShakeStream() { EVP_MD_CTX_free(absorbed_); }

std::uint16_t ShakeStream::Next() {
  // The window starts out empty, so the first call lands here too.
  if (pos_ + 2 > window_.size()) Refill();
  std::uint16_t v = static_cast<std::uint16_t>(window_[pos_] << 8 | window_[pos_ + 1]);
  pos_ += 2;
  return v;
}

void ShakeStream::Refill() {
  // Windows are even-sized, so a value never straddles two of them.
  std::size_t start = produced_ + window_.size();
  // The windows cover output bytes 0-511, 512-1023, 1024-2047 and so on. Each refill squeezes from
  // the very beginning again and drops the first start bytes; the doubling keeps refills rare.
  std::size_t total = start == 0 ? 512 : 2 * start;
  EVP_MD_CTX* squeeze = EVP_MD_CTX_new();
  std::vector<std::uint8_t> full(total);
  // The copy is finalised and thrown away, leaving absorbed_ ready for the next refill.
  EVP_MD_CTX_copy_ex(squeeze, absorbed_);
  EVP_DigestFinalXOF(squeeze, full.data(), full.size());
  EVP_MD_CTX_free(squeeze);
  window_.assign(full.begin() + static_cast<std::ptrdiff_t>(start), full.end());
  produced_ = start;
  pos_ = 0;
}

}  // namespace vornik::vmess
