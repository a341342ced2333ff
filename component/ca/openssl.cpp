/*
 * Turns PEM text into owned OpenSSL objects, reads files, and checks a server's certificate chain
 * against a set of roots. The parsers answer bad input with an empty or null result and leave the
 * wording of the error to their callers. VerifyChain sets purpose, time and name on a context,
 * runs the check and has ChainError put a failure into words. OpenSSL queues errors per thread, so
 * the parsers and TakeOpenSSLError empty that queue before returning, which keeps an old failure
 * from being blamed on a later call.
 */
#include "component/ca/openssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vornik::ca::detail {
namespace {

// Never prompt for a pass phrase: an encrypted key is simply unreadable.
int NoPassword(char*, int, int, void*) { return 0; }

// The BIO reads straight from data without copying, so the text must outlive it.
BioPtr MemoryBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// "[::1]" becomes "::1". The length test leaves a lone "[" as it is.
std::string_view StripBrackets(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') return name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

Error ChainError(int code, std::string_view name) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Errorf("x509: certificate is not valid for %s", name);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Error::New("x509: certificate signed by unknown authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Error::New("x509: certificate has expired or is not yet valid");
    default:
      return Errorf("x509: %s", X509_verify_cert_error_string(code));
  }
}

std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::vector<X509Ptr> ParsePEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  auto bio = MemoryBio(pem);
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr);
    // The end of the input also shows up as a failed read, so this is the normal way out;
    // certificates read so far are kept.
    if (!cert) break;
    out.emplace_back(cert);
  }
  ERR_clear_error();
  return out;
}

PKeyPtr ParsePrivateKey(std::string_view pem) {
  auto bio = MemoryBio(pem);
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream content;
  // An empty file sets the fail bit on content, not on in, so it comes back as an empty string and
  // not as an error.
  content << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return content.str();
}

bool IsIPLiteral(std::string_view name) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string host(StripBrackets(name));
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool SetVerifyName(X509_VERIFY_PARAM* param, std::string_view name) {
  // A null name clears the expected host, which turns the name check off.
  if (name.empty()) return X509_VERIFY_PARAM_set1_host(param, nullptr, 0) == 1;
  std::string host(StripBrackets(name));
  // Addresses are matched against the certificate's IP entries, not its DNS names, so they need a
  // call of their own.
  if (IsIPLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

Error VerifyChain(X509_STORE* roots, X509* leaf, STACK_OF(X509) * intermediates, std::string_view name) {
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, leaf, intermediates) != 1)
    return Errorf("x509: %s", TakeOpenSSLError());
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Without this flag OpenSSL ends a chain only at a self-signed certificate, and an intermediate
  // placed in roots would not be enough.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Validity dates are judged by the installed time source, not by the system clock OpenSSL would
  // use.
  X509_STORE_CTX_set_time(ctx.get(), 0, KernelTime());
  if (!SetVerifyName(param, name)) return Errorf("x509: cannot check name %s", name);
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return ChainError(code, name);
}

}  // namespace vornik::ca::detail
