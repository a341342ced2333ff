// Trust and key material for every TLS client and server of the kernel: the
// process-wide trust store, certificate pinning, verification against another
// name, and key pairs that follow their files.
//
// Everything here is OpenSSL underneath; asio users wrap the contexts with
// component/ca/asio_tls.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
struct stack_st_X509;

namespace vornik::ca {

// A shared set of trusted certificates. Copies share the same set.
class CertPool {
 public:
  CertPool();  // empty
  // Takes over one reference of store.
  static CertPool Adopt(X509_STORE* store);

  X509_STORE* native_handle() const { return store_.get(); }
  // Certificates held in memory (hashed-directory lookups are not counted).
  std::size_t Size() const;

 private:
  std::shared_ptr<X509_STORE> store_;
};

// ---- Trust store ----

// PEM text with one or more certificates, or one DER certificate.
Error AddCertificate(std::string_view certificate);
// Back to system roots plus the built-in bundle, as switched.
void ResetCertificate();
CertPool GetCertPool();
// Reads DISABLE_SYSTEM_CA and DISABLE_EMBED_CA again and drops the added
// certificates; the store follows on next use.
void InitFromEnvironment();

// The clock of every verification. Defaults to the system clock; the time
// service installs its corrected clock here.
using TimeSource = std::chrono::system_clock::time_point (*)();
void SetTimeSource(TimeSource now);

// ---- Fingerprints ----

using Fingerprint = std::array<std::uint8_t, 32>;  // SHA-256 of the DER

// 64 lower-case hexadecimal digits.
std::string CalculateFingerprint(std::span<const std::uint8_t> der);
std::string CalculateFingerprint(X509* certificate);

// Accepts a peer whose chain contains the pinned certificate: the leaf itself,
// or a certificate further up that the leaf verifies against.
class FingerprintVerifier {
 public:
  explicit FingerprintVerifier(const Fingerprint& pin) : pin_(pin) {}
  const Fingerprint& pin() const { return pin_; }
  // chain: the peer's certificates, leaf first.
  Error Verify(std::span<X509* const> chain, std::string_view server_name) const;

 private:
  Fingerprint pin_;
};

// Pin text: hexadecimal, ':' separators allowed, any case.
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view text);

// Verifies the leaf (the rest as intermediates) against roots for name.
Error VerifyNamed(std::span<X509* const> chain, const CertPool& roots, std::string_view name);

// ---- Key pairs ----

class KeyPair {
 public:
  // PEM certificate chain (leaf first) and PEM private key that matches it.
  static Result<std::shared_ptr<const KeyPair>> Parse(std::string_view certificate, std::string_view private_key);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  X509* Certificate() const { return leaf_; }
  stack_st_X509* Chain() const { return chain_; }  // certificates after the leaf; may be null
  EVP_PKEY* PrivateKey() const { return key_; }

 private:
  KeyPair() = default;
  X509* leaf_ = nullptr;
  stack_st_X509* chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// The pair to use for the next handshake.
class KeyPairLoader {
 public:
  virtual ~KeyPairLoader() = default;
  // A file-backed loader first picks up changed files; a pair that fails to
  // load leaves the previous one in place.
  virtual std::shared_ptr<const KeyPair> Current() = 0;
};

// Both empty: a random RSA pair. Otherwise PEM texts, else file paths under
// the home directory that must pass the safe-path rule.
Result<std::shared_ptr<KeyPairLoader>> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key);

// PEM certificates given as text or as a path to a file of them.
Result<CertPool> LoadCertificates(std::string_view certificate);

struct RandomKeyPair {
  std::string certificate;  // PEM "CERTIFICATE"
  std::string private_key;  // PEM "PRIVATE KEY" (PKCS #8)
  std::string fingerprint;
};
// "ed25519", "p256", "p384"; anything else is RSA 2048.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type);

// ---- Contexts ----

struct ClientOptions {
  std::string server_name{};  // SNI unless an IP, and the name checked by default
  std::vector<std::string> alpn{};
  bool skip_cert_verify = false;  // turns off the standard check only
  std::string fingerprint{};      // pin; replaces the standard check
  std::string verify_name{};      // checked instead of the server name
  bool zero_trust = false;        // roots: the built-in bundle only
  std::string certificate{};      // client key pair, as NewTLSKeyPairLoader
  std::string private_key{};
};

class ClientConfig {
 public:
  SSL_CTX* native_handle() const { return ctx_.get(); }
  const std::string& server_name() const { return server_name_; }
  // Call on every SSL made from the context before its handshake: sets SNI
  // and the name to check; a non-empty server_name replaces the configured one.
  Error Prepare(SSL* ssl, std::string_view server_name = {}) const;

 private:
  friend Result<ClientConfig> GetTLSConfig(const ClientOptions& options);
  std::shared_ptr<SSL_CTX> ctx_;
  std::string server_name_;
};

// A client context with the current trust store and the kernel's clock.
Result<ClientConfig> GetTLSConfig(const ClientOptions& options);

// Why this connection's certificate check failed, with the kernel's texts
// ("certificate fingerprints do not match", ...); no error when it did not.
Error VerifyFailure(const SSL* ssl);

enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };
// "request", "require-any", "verify-if-given", "require-and-verify"; else None.
ClientAuth ParseClientAuthType(std::string_view text);

struct ServerOptions {
  std::string certificate{};  // as NewTLSKeyPairLoader
  std::string private_key{};
  ClientAuth client_auth = ClientAuth::None;
  std::string client_auth_cert{};  // as LoadCertificates; needed by the verifying kinds
};

class ServerConfig {
 public:
  SSL_CTX* native_handle() const { return ctx_.get(); }
  const std::shared_ptr<KeyPairLoader>& loader() const { return loader_; }

 private:
  friend Result<ServerConfig> GetServerTLSConfig(const ServerOptions& options);
  std::shared_ptr<SSL_CTX> ctx_;
  std::shared_ptr<KeyPairLoader> loader_;
};

Result<ServerConfig> GetServerTLSConfig(const ServerOptions& options);

// Every handshake of ctx (server, or client when asked for a certificate)
// takes its key pair from loader at that moment.
void UseKeyPairLoader(SSL_CTX* ctx, std::shared_ptr<KeyPairLoader> loader);

}  // namespace vornik::ca
