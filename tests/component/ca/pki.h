// Certificates made on the spot for the tests: roots, intermediates and
// leaves with the names and validity a case needs.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "component/ca/openssl.h"

namespace vornik::ca::test {

struct CertSpec {
  std::string common_name;
  std::vector<std::string> dns{};  // subjectAltName entries
  std::vector<std::string> ips{};
  bool ca = false;
  long not_before_days = -1;  // relative to now
  long not_after_days = 30;
};

struct TestCert {
  detail::X509Ptr cert;
  detail::PKeyPtr key;

  std::string CertPEM() const;
  std::string KeyPEM() const;
  std::string DER() const;
  std::string Fingerprint() const;
};

// Signed by issuer, or self-signed when issuer is null. ECDSA P-256 keys.
TestCert MakeCert(const CertSpec& want, const TestCert* issuer = nullptr);

// A root, an intermediate under it and a leaf for localhost/127.0.0.1 under that.
struct Chain {
  TestCert root, intermediate, leaf;
  // Leaf then intermediate, as a server sends them.
  std::string ServerPEM() const { return leaf.CertPEM() + intermediate.CertPEM(); }
};
Chain MakeChain(const std::string& tag, const std::vector<std::string>& dns = {"localhost"},
                const std::vector<std::string>& ips = {"127.0.0.1"});

// A fresh directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace vornik::ca::test

namespace vornik {
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.Message() : "<nil>"); }
}  // namespace vornik
