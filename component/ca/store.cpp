// The process-wide trust store: system roots, the built-in bundle and the
// certificates the configuration adds.
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "component/ca/ca.h"
#include "component/ca/openssl.h"

namespace vornik::ca {
namespace detail {
extern const unsigned char kEmbeddedBundle[];
extern const std::size_t kEmbeddedBundleSize;
}  // namespace detail

using namespace detail;

namespace {

bool ParseBool(const char* v) {
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

struct Switches {
  bool disable_system = false;
  bool disable_embed = false;
};

Switches ReadSwitches() {
  return {ParseBool(std::getenv("DISABLE_SYSTEM_CA")), ParseBool(std::getenv("DISABLE_EMBED_CA"))};
}

// Built on first use, not when a configuration is applied: the system roots
// cost a few MiB and ~100 ms, and many profiles never open a TLS connection.
struct TrustStore {
  std::shared_mutex mu;
  bool switches_read = false;
  Switches switches;
  std::vector<X509Ptr> added;  // the configuration's own, kept for rebuilds
  StorePtr store;              // null until first use
};

TrustStore& Trust() {
  static auto* t = new TrustStore();
  return *t;
}

// Caller holds the lock exclusively.
void Rebuild(TrustStore& t) {
  if (!t.switches_read) {
    t.switches = ReadSwitches();
    t.switches_read = true;
  }
  StorePtr store(X509_STORE_new());
  // A missing or unreadable system pool leaves these roots out, nothing more.
  if (!t.switches.disable_system) X509_STORE_set_default_paths(store.get());
  if (!t.switches.disable_embed)
    for (const auto& cert : EmbeddedCertificates()) X509_STORE_add_cert(store.get(), cert.get());
  for (const auto& cert : t.added) X509_STORE_add_cert(store.get(), cert.get());
  ERR_clear_error();
  t.store = std::move(store);
}

CertPool Share(X509_STORE* store) {
  X509_STORE_up_ref(store);
  return CertPool::Adopt(store);
}

std::atomic<TimeSource> g_time_source{nullptr};

}  // namespace

CertPool::CertPool() : store_(X509_STORE_new(), X509_STORE_free) {}

CertPool CertPool::Adopt(X509_STORE* store) {
  CertPool pool;
  pool.store_.reset(store, X509_STORE_free);
  return pool;
}

std::size_t CertPool::Size() const {
  std::size_t n = 0;
  X509_STORE_lock(store_.get());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  X509_STORE_unlock(store_.get());
  return n;
}

Error AddCertificate(std::string_view certificate) {
  if (certificate.empty()) return Error::New("certificate is empty");
  std::vector<X509Ptr> certs = ParsePEMCertificates(certificate);
  if (certs.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(certificate.data());
    X509Ptr der(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
    ERR_clear_error();
    // Trailing bytes mean it was not one DER certificate after all.
    if (der && p == reinterpret_cast<const unsigned char*>(certificate.data()) + certificate.size())
      certs.push_back(std::move(der));
  }
  if (certs.empty()) return Error::New("add certificate failed");
  auto& t = Trust();
  std::unique_lock lock(t.mu);
  for (auto& cert : certs) {
    if (t.store) X509_STORE_add_cert(t.store.get(), cert.get());
    t.added.push_back(std::move(cert));
  }
  ERR_clear_error();
  return {};
}

void ResetCertificate() {
  auto& t = Trust();
  std::unique_lock lock(t.mu);
  t.added.clear();
  t.store.reset();
}

CertPool GetCertPool() {
  auto& t = Trust();
  {
    std::shared_lock lock(t.mu);
    if (t.store) return Share(t.store.get());
  }
  std::unique_lock lock(t.mu);
  if (!t.store) Rebuild(t);
  return Share(t.store.get());
}

void InitFromEnvironment() {
  auto& t = Trust();
  std::unique_lock lock(t.mu);
  t.switches = ReadSwitches();
  t.switches_read = true;
  t.added.clear();
  t.store.reset();
}

void SetTimeSource(TimeSource now) { g_time_source.store(now); }

namespace detail {

time_t KernelTime() {
  TimeSource source = g_time_source.load();
  auto now = source ? source() : std::chrono::system_clock::now();
  return std::chrono::system_clock::to_time_t(now);
}

const std::vector<X509Ptr>& EmbeddedCertificates() {
  static const auto* certs = new std::vector<X509Ptr>(ParsePEMCertificates(
      std::string_view(reinterpret_cast<const char*>(kEmbeddedBundle), kEmbeddedBundleSize)));
  return *certs;
}

X509_STORE* ZeroTrustStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    for (const auto& cert : EmbeddedCertificates()) X509_STORE_add_cert(s, cert.get());
    ERR_clear_error();
    return s;
  }();
  return store;
}

}  // namespace detail
}  // namespace vornik::ca
