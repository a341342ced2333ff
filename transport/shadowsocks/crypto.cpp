// The low-level SHA-1 calls keep HKDF free of per-call allocations; their
// EVP replacements allocate a context every time.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "transport/shadowsocks/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "blake3.h"

namespace vornik::shadowsocks {

namespace {

// EVP_CIPHER_fetch searches the providers and returns a reference the caller owns. Callers here
// keep the result in a static, so each lookup runs once and the reference lasts for the life of
// the process. A cipher that no loaded provider offers comes back as null.
EVP_CIPHER* Fetch(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

// The three statics are filled together on the first call. Since they never change afterwards,
// Init can compare pointers to tell whether a context already holds the wanted cipher.
const EVP_CIPHER* CipherOf(Method::Aead aead) {
  static EVP_CIPHER* const aes128 = Fetch("AES-128-GCM");
  static EVP_CIPHER* const aes256 = Fetch("AES-256-GCM");
  static EVP_CIPHER* const chacha = Fetch("ChaCha20-Poly1305");
  switch (aead) {
    case Method::Aead::AES128GCM: return aes128;
    case Method::Aead::AES256GCM: return aes256;
    case Method::Aead::ChaCha20Poly1305: return chacha;
  }
  // Reached only for a value outside the enum; Init turns the null into a false return.
  return nullptr;
}

// HMAC is H((K ^ 0x5c..) || H((K ^ 0x36..) || message)), with the message fed in part by part so
// callers need not join it. All parts are hashed before out is written, so out may overlap a part;
// HkdfSha1 relies on this when it passes t as both input and output.
void HmacSha1(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> message,
              std::uint8_t out[SHA_DIGEST_LENGTH]) {
  std::uint8_t block[SHA_CBLOCK] = {};
  // A key longer than the 64-byte block is replaced by its 20-byte digest. In both branches the
  // rest of block stays zero, which is the padding HMAC requires.
  if (key.size() > SHA_CBLOCK) {
    SHA1(key.data(), key.size(), block);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[SHA_CBLOCK];
  for (std::size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, pad, sizeof pad);
  for (auto part : message) SHA1_Update(&ctx, part.data(), part.size());
  std::uint8_t inner[SHA_DIGEST_LENGTH];
  SHA1_Final(inner, &ctx);
  for (std::size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, pad, sizeof pad);
  SHA1_Update(&ctx, inner, sizeof inner);
  SHA1_Final(out, &ctx);
}

}  // namespace

// ---- AEAD ----------------------------------------------------------------------------

AeadCipher::AeadCipher() : ctx_(EVP_CIPHER_CTX_new()) {}
AeadCipher::~AeadCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool AeadCipher::Init(Method::Aead aead, std::span<const std::uint8_t> key, bool seal) {
  const EVP_CIPHER* cipher = CipherOf(aead);
  seal_ = seal;
  // The same cipher again is a new key on the existing schedule.
  const EVP_CIPHER* have = EVP_CIPHER_CTX_get0_cipher(ctx_);
  // A failed Init clears ready_, so the next one sets the cipher again instead of trusting what
  // the context was left with.
  bool same = ready_ && have == cipher;
  // With a null cipher argument OpenSSL keeps the current cipher and replaces just the key. A
  // missing context or cipher short-circuits to false. No nonce is set here; Seal and Open supply
  // one per message.
  ready_ = ctx_ && cipher &&
           EVP_CipherInit_ex(ctx_, same ? nullptr : cipher, nullptr, key.data(), nullptr, seal ? 1 : 0) == 1;
  return ready_;
}

bool AeadCipher::Seal(const std::uint8_t* nonce, std::span<const std::span<const std::uint8_t>> pieces,
                      std::uint8_t* out) {
  // Null cipher and key leave the key schedule alone, so this sets only the nonce and restarts the
  // message. The caller must never repeat a nonce under one key.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  std::size_t at = 0;
  int n = 0;
  for (auto piece : pieces) {
    // An empty piece adds no output, so the library is not called for it.
    if (piece.empty()) continue;
    if (EVP_EncryptUpdate(ctx_, out + at, &n, piece.data(), static_cast<int>(piece.size())) != 1) return false;
    at += static_cast<std::size_t>(n);
  }
  if (EVP_EncryptFinal_ex(ctx_, out + at, &n) != 1) return false;
  at += static_cast<std::size_t>(n);
  // The tag exists only after the final call. In total out receives the summed piece sizes plus
  // kTagSize bytes: pieces of 2 and 100 bytes fill 118.
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + at) == 1;
}

// Plaintext is written to out before the tag has been checked, so a caller must not use out unless
// this returns true.
bool AeadCipher::Open(const std::uint8_t* nonce, std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (in.size() < kTagSize) return false;
  std::size_t len = in.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  // The control call takes a non-const pointer, hence the local copy of the tag.
  std::memcpy(tag, in.data() + len, kTagSize);
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  int n = 0;
  // An input of exactly 16 bytes is a sealed empty message: nothing is decrypted, but the final
  // call still checks the tag.
  if (len != 0 && EVP_DecryptUpdate(ctx_, out, &n, in.data(), static_cast<int>(len)) != 1) return false;
  int tail = 0;
  return EVP_DecryptFinal_ex(ctx_, out + n, &tail) == 1;
}

// ---- key derivation ------------------------------------------------------------------

void PasswordKey(std::string_view password, std::span<std::uint8_t> key) {
  // MD5 chaining as EVP_BytesToKey does it; only the length of the cipher's
  // key matters, so any cipher of that key size serves.
  const EVP_CIPHER* sized = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  // One iteration and no salt: the first 16 bytes are MD5(password), and a 32-byte key appends
  // MD5(first block || password).
  EVP_BytesToKey(sized, EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(password.data()),
                 static_cast<int>(password.size()), 1, key.data(), nullptr);
}

void HkdfSha1(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // Extract step: the salt is the HMAC key and the input key is the message.
  std::uint8_t prk[SHA_DIGEST_LENGTH];
  std::span<const std::uint8_t> whole[1] = {ikm};
  HmacSha1(salt, whole, prk);
  std::uint8_t t[SHA_DIGEST_LENGTH];
  std::size_t t_len = 0;
  std::size_t done = 0;
  // Expand step: each block is HMAC(prk, previous block || info || counter). For 32 bytes, round
  // one gives 20 and round two the remaining 12. t_len is 0 in the first round, so the unset t is
  // not read.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    std::span<const std::uint8_t> parts[3] = {{t, t_len}, info, {&counter, 1}};
    HmacSha1(prk, parts, t);
    t_len = sizeof t;
    std::size_t take = std::min<std::size_t>(t_len, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
}

void SessionSubkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                   std::span<std::uint8_t> out) {
  // Spelled as single characters so that no terminating zero enters the derivation; a string
  // literal would add one and change every subkey.
  static constexpr std::uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  HkdfSha1(key, salt, kInfo, out);
}

void SessionSubkey2022(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                       std::span<std::uint8_t> out) {
  blake3_hasher h;
  blake3_hasher_init_derive_key(&h, "shadowsocks 2022 session subkey");
  // Two updates hash the same as one over the joined bytes, so key must come before salt.
  blake3_hasher_update(&h, key.data(), key.size());
  blake3_hasher_update(&h, salt.data(), salt.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

void Blake3(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

void HChaCha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> nonce,
               std::span<std::uint8_t, 32> out) {
  // A ChaCha20 block is rounds(state) + state. With the 16-byte nonce as
  // OpenSSL's counter-and-nonce IV the state is HChaCha20's input, so
  // subtracting the known words (constants and nonce) leaves its output.
  static EVP_CIPHER* const chacha = Fetch("ChaCha20");
  // One context per thread: XChaCha20 derives a key for every datagram.
  struct Ctx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool keyed = false;
    ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Ctx t;
  std::uint8_t block[64] = {};
  int n = 0;
  // The cipher is passed only on a thread's first call; later calls change just key and IV. The
  // first 4 nonce bytes land in the block counter and the other 12 in the nonce words.
  EVP_EncryptInit_ex(t.ctx, t.keyed ? nullptr : chacha, nullptr, key.data(), nonce.data());
  t.keyed = true;
  // Encrypting zeros yields the raw keystream block.
  EVP_EncryptUpdate(t.ctx, block, &n, block, sizeof block);
  auto le = [](const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  };
  static constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  auto put = [&](int i, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(v >> (8 * b));
  };
  // The result is words 0 to 3 and 12 to 15 of the block, the latter starting at byte 48. Unsigned
  // subtraction wraps modulo 2^32, undoing the cipher's final addition exactly.
  for (int i = 0; i < 4; ++i) put(i, le(block + 4 * i) - kSigma[i]);
  for (int i = 0; i < 4; ++i) put(4 + i, le(block + 48 + 4 * i) - le(nonce.data() + 4 * i));
}

// ---- block cipher --------------------------------------------------------------------

BlockCipher::BlockCipher() : ctx_(EVP_CIPHER_CTX_new()) {}
BlockCipher::~BlockCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool BlockCipher::Init(std::span<const std::uint8_t> key, bool encrypt) {
  static EVP_CIPHER* const aes128 = Fetch("AES-128-ECB");
  static EVP_CIPHER* const aes256 = Fetch("AES-256-ECB");
  // Any size other than 16 selects AES-256, so the key must then hold 32 bytes.
  const EVP_CIPHER* cipher = key.size() == 16 ? aes128 : aes256;
  if (EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) return false;
  // With padding on, decryption would hold back the last block and Apply would get no output for
  // its 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx_, 0);
  return true;
}

bool BlockCipher::Apply(const std::uint8_t* in, std::uint8_t* out) {
  int n = 0;
  return EVP_CipherUpdate(ctx_, out, &n, in, 16) == 1 && n == 16;
}

// ---- misc ----------------------------------------------------------------------------

void RandomBytes(std::span<std::uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); }

// Wall-clock time, because it is compared with timestamps made on other machines.
std::uint64_t UnixSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A true result has already recorded the salt, so call this once per handshake: a second call for
// the same one reports a replay.
bool CheckSaltOnce(std::span<const std::uint8_t> salt) {
  // Twice the timestamp window: a replay older than that fails its timestamp.
  constexpr std::uint64_t kKeep = 2 * kMaxTimeDiff;
  static std::mutex mu;
  static std::unordered_set<std::string> seen;
  static std::deque<std::pair<std::uint64_t, std::string>> order;
  std::uint64_t now = UnixSeconds();
  std::lock_guard lock(mu);
  // Entries are queued as they arrive, so expiry works from the front. With kKeep at 60, a salt
  // recorded at 1000 survives through 1060 and is dropped by a call at 1061.
  while (!order.empty() && order.front().first + kKeep < now) {
    seen.erase(order.front().second);
    order.pop_front();
  }
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  // A repeated salt keeps its first recorded time; seeing it again does not extend its stay.
  if (!seen.insert(key).second) return false;
  // The set answers lookups and the queue remembers age, so each salt must be in both.
  order.emplace_back(now, std::move(key));
  return true;
}

}  // namespace vornik::shadowsocks
