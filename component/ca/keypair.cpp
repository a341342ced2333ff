// Key pairs from text or files (reloaded when the files change), client
// authentication pools, and random self-signed pairs.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "component/ca/ca.h"
#include "component/ca/openssl.h"
#include "constant/path.h"
#include "log/log.h"

namespace vornik::ca {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// Serves one pair for its whole life. Nothing writes pair_ after construction, so Current needs no
// lock.
class FixedKeyPairLoader final : public KeyPairLoader {
 public:
  explicit FixedKeyPairLoader(std::shared_ptr<const KeyPair> pair) : pair_(std::move(pair)) {}
  std::shared_ptr<const KeyPair> Current() override { return pair_; }

 private:
  std::shared_ptr<const KeyPair> pair_;
};

// What tells a file apart from its previous version without reading it.
struct FileStamp {
  bool exists = false;
  fs::file_time_type mtime{};
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// A failure of either call gives the default stamp, with exists false. A missing file therefore
// compares equal to itself from one call to the next, and differs as soon as it can be read again.
FileStamp StampOf(const std::string& path) {
  std::error_code ec;
  FileStamp s;
  s.mtime = fs::last_write_time(path, ec);
  if (ec) return {};
  s.size = fs::file_size(path, ec);
  if (ec) return {};
  s.exists = true;
  return s;
}

Result<std::shared_ptr<const KeyPair>> LoadPairFiles(const std::string& cert_path, const std::string& key_path) {
  auto cert = ReadFile(cert_path);
  if (!cert) return cert.error();
  auto key = ReadFile(key_path);
  if (!key) return key.error();
  return KeyPair::Parse(*cert, *key);
}

// Checks both files on every handshake (two stats) and reloads when either
// changed, so a replaced certificate serves from the next handshake on; no
// watcher thread to stop when the loader goes away.
class FileKeyPairLoader final : public KeyPairLoader {
 public:
  FileKeyPairLoader(std::string cert_path, std::string key_path)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}

  // The stamps are taken before the files are read: a file replaced during the read then no longer
  // matches seen_, and the next Current reloads it. Takes no lock, so it must finish before other
  // threads can reach the loader.
  Error Load() {
    seen_ = Stamps();
    auto pair = LoadPairFiles(cert_path_, key_path_);
    if (!pair) return pair.error();
    pair_ = std::move(*pair);
    return {};
  }

  std::shared_ptr<const KeyPair> Current() override {
    // The file system is asked before any lock is taken, so a slow disk does not make other
    // callers wait on mu_.
    auto now = Stamps();
    {
      std::shared_lock lock(mu_);
      if (now == seen_) return pair_;
    }
    // A shared lock cannot be upgraded, so it is dropped first and another thread may reload in
    // the gap. The comparison is repeated below to keep waiting callers from reading the same
    // files again.
    std::unique_lock lock(mu_);
    if (now == seen_) return pair_;
    // Recorded even if the load then fails, so a bad pair is not parsed and logged again until a
    // stamp differs. When the certificate is replaced first and the key a moment later, the first
    // reload can fail on the mismatch and keep the old pair; the new key's stamp then triggers
    // another.
    seen_ = now;
    auto pair = LoadPairFiles(cert_path_, key_path_);
    if (pair) {
      pair_ = std::move(*pair);
      log::Infoln("reloaded TLS key pair %s", cert_path_);
    } else {
      log::Warnln("reload TLS key pair %s failed, keeping the previous one: %s", cert_path_, pair.error());
    }
    // The caller gets its own reference, so a handshake in progress keeps its pair alive when a
    // later reload replaces pair_.
    return pair_;
  }

 private:
  std::pair<FileStamp, FileStamp> Stamps() const { return {StampOf(cert_path_), StampOf(key_path_)}; }

  const std::string cert_path_, key_path_;
  // Guards seen_ and pair_. The paths are const, which is why Stamps can run without it.
  std::shared_mutex mu_;
  std::pair<FileStamp, FileStamp> seen_;
  std::shared_ptr<const KeyPair> pair_;
};

Result<std::string> WritePEM(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return Errorf("write PEM: %s", TakeOpenSSLError());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before bio frees it.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Names must match exactly; anything else, the empty string included, gets a 2048-bit RSA key. The
// digest is handed back because X509_sign needs one that suits the key. Returns null when
// generation fails.
PKeyPtr GenerateKey(std::string_view key_type, const EVP_MD** digest) {
  *digest = EVP_sha256();
  if (key_type == "ed25519") {
    *digest = nullptr;  // Ed25519 signs the message itself
    return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  if (key_type == "p256") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (key_type == "p384") {
    *digest = EVP_sha384();
    return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  }
  // The key size is read as a size_t from variable arguments, where a plain int would not be
  // converted.
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
}

}  // namespace

// The leaf is not part of chain_, so each certificate is freed once. A null pointer is fine for
// all three calls.
KeyPair::~KeyPair() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

// The first certificate must be the one the key belongs to; the rest keep their order as the
// chain. From three certificates, number 0 becomes the leaf, and 1 and 2 go to chain_.
Result<std::shared_ptr<const KeyPair>> KeyPair::Parse(std::string_view certificate, std::string_view private_key) {
  auto certs = ParsePEMCertificates(certificate);
  if (certs.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  PKeyPtr key = ParsePrivateKey(private_key);
  if (!key) return Error::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    // Leftover entries would surface later, since TakeOpenSSLError reports the oldest one in the
    // queue.
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  std::shared_ptr<KeyPair> pair(new KeyPair());
  pair->leaf_ = certs[0].release();
  pair->key_ = key.release();
  if (certs.size() > 1) {
    pair->chain_ = sk_X509_new_null();
    for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(pair->chain_, certs[i].release());
  }
  return std::shared_ptr<const KeyPair>(std::move(pair));
}

// The inputs are tried as nothing, as PEM text, then as paths. Only when both are empty is a
// random pair made; with just one empty, parsing fails and the path branch decides.
Result<std::shared_ptr<KeyPairLoader>> NewTLSKeyPairLoader(std::string_view certificate,
                                                           std::string_view private_key) {
  if (certificate.empty() && private_key.empty()) {
    auto random = NewRandomTLSKeyPair("rsa");
    if (!random) return random.error();
    auto pair = KeyPair::Parse(random->certificate, random->private_key);
    if (!pair) return pair.error();
    return std::shared_ptr<KeyPairLoader>(std::make_shared<FixedKeyPairLoader>(std::move(*pair)));
  }
  // Any parse failure falls through to the path branch, even a key that does not match its
  // certificate. The error is kept so that the final message can name both causes.
  auto text = KeyPair::Parse(certificate, private_key);
  if (text) return std::shared_ptr<KeyPairLoader>(std::make_shared<FixedKeyPairLoader>(std::move(*text)));

  std::string cert_path = path::Resolve(certificate);
  if (!path::IsSafePath(cert_path)) return path::ErrNotSafePath(cert_path);
  std::string key_path = path::Resolve(private_key);
  if (!path::IsSafePath(key_path)) return path::ErrNotSafePath(key_path);
  auto loader = std::make_shared<FileKeyPairLoader>(std::move(cert_path), std::move(key_path));
  // Loading here means a loader is handed out only with a pair in place, which Current can fall
  // back on when a later reload fails.
  if (Error file = loader->Load())
    return Errorf("parse certificate failed, maybe format error:%s, or path error: %s", text.error(), file);
  return std::shared_ptr<KeyPairLoader>(std::move(loader));
}

// Takes PEM text, or a path when the text holds no certificate. The file is read once: unlike a
// key pair loader, the pool does not follow later changes.
Result<CertPool> LoadCertificates(std::string_view certificate) {
  auto certs = ParsePEMCertificates(certificate);
  if (certs.empty()) {
    std::string file = path::Resolve(certificate);
    if (!path::IsSafePath(file)) return path::ErrNotSafePath(file);
    auto content = ReadFile(file);
    if (!content)
      return Error::Join({Errorf("invalid certificate: %s", certificate), content.error()});
    certs = ParsePEMCertificates(*content);
    if (certs.empty())
      return Error::Join({Errorf("invalid certificate: %s", certificate), Errorf("no certificate in %s", file)});
  }
  CertPool pool;
  // The store takes its own reference to each certificate, so certs can release its handles on
  // return.
  for (const auto& cert : certs) X509_STORE_add_cert(pool.native_handle(), cert.get());
  ERR_clear_error();
  return pool;
}

// The certificate is its own issuer, and no subject name or extension is set, so a client has to
// recognise it by other means, such as the returned fingerprint.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type) {
  const EVP_MD* digest = nullptr;
  PKeyPtr key = GenerateKey(key_type, &digest);
  if (!key) return Errorf("generate key: %s", TakeOpenSSLError());

  X509Ptr cert(X509_new());
  time_t now = KernelTime();
  // Counted in days. The validity runs from 365 days before now to 365 days after, so a peer whose
  // clock is somewhat off still accepts the dates.
  constexpr long kYear = 365;
  // Signing comes last because the signature covers every field set before it. X509_sign returns
  // the signature's length, hence the test for a positive value instead of 1.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      !X509_time_adj_ex(X509_getm_notBefore(cert.get()), -kYear, 0, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kYear, 0, &now) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), digest) <= 0)
    return Errorf("create certificate: %s", TakeOpenSSLError());

  auto cert_pem = WritePEM([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert.get());
  if (!cert_pem) return cert_pem.error();
  auto key_pem = WritePEM(
      [](BIO* b, void* k) {
        // Without a cipher the key is written unencrypted, the form KeyPair::Parse can read back,
        // as its reader supplies no pass phrase.
        return PEM_write_bio_PKCS8PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  if (!key_pem) return key_pem.error();
  return RandomKeyPair{std::move(*cert_pem), std::move(*key_pem), CalculateFingerprint(cert.get())};
}

}  // namespace vornik::ca
