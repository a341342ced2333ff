// OpenSSL plumbing shared by the ca sources: owning handles, PEM parsing,
// chain verification.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vornik::ca::detail {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

struct StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackDeleter>;

// The oldest queued OpenSSL failure as text ("unknown" when none); clears the queue.
std::string TakeOpenSSLError();

// Every CERTIFICATE block of the text; other blocks are skipped.
std::vector<X509Ptr> ParsePEMCertificates(std::string_view pem);

// The whole file, or "open <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Checks the chain from leaf through intermediates to roots at the kernel's
// time, for a TLS server named name (no name check when empty). Any
// certificate in roots may end the chain, as a pool of trusted roots does.
Error VerifyChain(X509_STORE* roots, X509* leaf, STACK_OF(X509) * intermediates, std::string_view name);

// A failed check as text, for the X509_V_ERR_* code.
Error ChainError(int code, std::string_view name);

// Host name or IP address (brackets allowed) as the name to check.
bool SetVerifyName(X509_VERIFY_PARAM* param, std::string_view name);
bool IsIPLiteral(std::string_view name);

// The kernel's clock, as installed with SetTimeSource.
time_t KernelTime();

// The built-in bundle and the zero-trust pool made of it (empty when the
// bundle is empty or unreadable).
const std::vector<X509Ptr>& EmbeddedCertificates();
X509_STORE* ZeroTrustStore();

PKeyPtr ParsePrivateKey(std::string_view pem);

}  // namespace vornik::ca::detail
