/*
 * Makes throwaway X.509 certificates in memory with OpenSSL and renders them as PEM, DER or a
 * fingerprint. MakeCert generates a key, fills in the certificate and signs it with the issuer's
 * key or its own. MakeChain runs it from the root down, because each certificate needs the key and
 * subject of the one above. Failures caught by Check become a std::runtime_error carrying
 * OpenSSL's error text. TempDir is independent of the certificates and owns a scratch directory on
 * disk.
 */
#include "tests/component/ca/pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "component/ca/ca.h"

namespace vornik::ca::test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what + ": " + detail::TakeOpenSSLError());
}

// The value uses OpenSSL's configuration syntax, for example "critical,CA:TRUE". X509_add_ext
// stores a copy, appended at the end by -1, so the local extension is still freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string ToPEM(int (*write)(BIO*, void*), void* object) {
  detail::BioPtr bio(BIO_new(BIO_s_mem()));
  Check(write(bio.get(), object) == 1, "write PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO owns these bytes, so they are copied by length before bio is released on
  // return.
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::string TestCert::CertPEM() const {
  return ToPEM([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert.get());
}

std::string TestCert::KeyPEM() const {
  return ToPEM(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
}

std::string TestCert::DER() const {
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why OPENSSL_free
  // releases it after the copy.
  unsigned char* out = nullptr;
  int len = i2d_X509(cert.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::string TestCert::Fingerprint() const { return CalculateFingerprint(cert.get()); }

TestCert MakeCert(const CertSpec& want, const TestCert* issuer) {
  // Shared by the whole process, so each certificate takes a different serial number, starting at
  // 100.
  static std::atomic<long> serial{100};
  TestCert out;
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(out.key != nullptr, "key");
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Days become seconds from now: the default -1 gives -86400, a start one day back, and 30 gives
  // 2592000.
  X509_gmtime_adj(X509_getm_notBefore(x), want.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), want.not_after_days * 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(want.common_name.c_str()), -1, -1, 0);
  // The self-signed case copies the subject as issuer, so the common name must already be in
  // place.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, out.key.get());
  X509* signer = issuer ? issuer->cert.get() : x;
  if (want.ca) {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string san;
  for (const auto& d : want.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : want.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExt(x, signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature length, or 0 on failure.
  Check(X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");
  return out;
}

Chain MakeChain(const std::string& tag, const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  Chain c;
  c.root = MakeCert({.common_name = tag + " root", .ca = true});
  c.intermediate = MakeCert({.common_name = tag + " intermediate", .ca = true}, &c.root);
  c.leaf = MakeCert({.common_name = tag + " leaf", .dns = dns, .ips = ips}, &c.intermediate);
  return c;
}

TempDir::TempDir() {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/vornik-ca-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  auto file = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  return file.string();
}

}  // namespace vornik::ca::test
