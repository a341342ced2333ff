// Key pairs from text and files, reloads, safe paths, random pairs and
// client authentication.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>

#include "component/ca/ca.h"
#include "component/ca/openssl.h"
#include "constant/path.h"
#include "tests/component/ca/pki.h"
#include "tests/component/ca/tls_peer.h"

namespace vornik::ca::test {
namespace {

namespace fs = std::filesystem;

class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("SKIP_SAFE_PATH_CHECK");
    unsetenv("SAFE_PATHS");
    path::InitFromEnvironment();
    home_ = dir_.path() + "/home";
    fs::create_directories(home_);
    path::SetHomeDir(home_);
  }

  // Writes into the home directory with a modification time that surely
  // differs from the previous version's, as a later edit would.
  std::string WriteHome(const std::string& name, const std::string& content) {
    auto file = dir_.Write("home/" + name, content);
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(++edits_));
    return file;
  }

  static std::string Fingerprint(const std::shared_ptr<const KeyPair>& pair) {
    return pair ? CalculateFingerprint(pair->Certificate()) : "";
  }

  TempDir dir_;
  std::string home_;
  int edits_ = 0;
};

TEST_F(KeyPairTest, TextPairAndRandomDefault) {
  Chain chain = MakeChain("text");
  auto loader = NewTLSKeyPairLoader(chain.ServerPEM(), chain.leaf.KeyPEM());
  ASSERT_TRUE(loader.ok()) << loader.error();
  auto pair = (*loader)->Current();
  EXPECT_EQ(Fingerprint(pair), chain.leaf.Fingerprint());
  ASSERT_NE(pair->Chain(), nullptr);
  EXPECT_EQ(sk_X509_num(pair->Chain()), 1);

  auto random = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(random.ok()) << random.error();
  EXPECT_EQ(EVP_PKEY_get_base_id((*random)->Current()->PrivateKey()), EVP_PKEY_RSA);
}

TEST_F(KeyPairTest, RandomKeyPairs) {
  struct Case {
    const char* type;
    int id;
    int bits;
  };
  const Case cases[] = {{"ed25519", EVP_PKEY_ED25519, 256}, {"p256", EVP_PKEY_EC, 256}, {"p384", EVP_PKEY_EC, 384},
                        {"rsa", EVP_PKEY_RSA, 2048},         {"other", EVP_PKEY_RSA, 2048}};
  for (const auto& c : cases) {
    auto random = NewRandomTLSKeyPair(c.type);
    ASSERT_TRUE(random.ok()) << c.type << ": " << random.error();
    EXPECT_EQ(random->certificate.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << c.type;
    EXPECT_EQ(random->private_key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << c.type;

    auto pair = KeyPair::Parse(random->certificate, random->private_key);
    ASSERT_TRUE(pair.ok()) << c.type << ": " << pair.error();
    X509* cert = (*pair)->Certificate();
    EXPECT_EQ(EVP_PKEY_get_base_id((*pair)->PrivateKey()), c.id) << c.type;
    EXPECT_EQ(EVP_PKEY_get_bits((*pair)->PrivateKey()), c.bits) << c.type;
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1) << c.type;
    EXPECT_EQ(X509_get_ext_count(cert), 0) << c.type;
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0) << c.type;
    int days = 0, secs = 0;
    ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
    EXPECT_EQ(days, 730) << c.type;
    EXPECT_EQ(random->fingerprint, CalculateFingerprint(cert)) << c.type;

    // Served and pinned end to end.
    auto server = GetServerTLSConfig({.certificate = random->certificate, .private_key = random->private_key});
    ASSERT_TRUE(server.ok()) << server.error();
    TlsServer peer(server->native_handle());
    auto client = GetTLSConfig({.server_name = "127.0.0.1", .fingerprint = random->fingerprint});
    ASSERT_TRUE(client.ok());
    auto r = Dial(peer.port(), *client);
    EXPECT_FALSE(r.handshake) << c.type << ": " << r.handshake.message() << " " << r.failure;
    EXPECT_EQ(r.greeting, "hello") << c.type;
  }
}

TEST_F(KeyPairTest, FilePairFollowsChangesAndKeepsThePreviousOnFailure) {
  Chain a = MakeChain("a"), b = MakeChain("b"), c = MakeChain("c");
  WriteHome("tls/cert.pem", a.ServerPEM());
  WriteHome("tls/key.pem", a.leaf.KeyPEM());
  auto server = GetServerTLSConfig({.certificate = "tls/cert.pem", .private_key = "tls/key.pem"});
  ASSERT_TRUE(server.ok()) << server.error();
  TlsServer peer(server->native_handle());
  auto client = GetTLSConfig({.server_name = "localhost", .skip_cert_verify = true});
  ASSERT_TRUE(client.ok());
  auto served = [&] { return Dial(peer.port(), *client).peer_fingerprint; };

  EXPECT_EQ(served(), a.leaf.Fingerprint());

  WriteHome("tls/cert.pem", b.ServerPEM());
  WriteHome("tls/key.pem", b.leaf.KeyPEM());
  EXPECT_EQ(served(), b.leaf.Fingerprint());

  struct Broken {
    const char* what;
    std::string cert, key;
  };
  const Broken broken[] = {
      {"garbage certificate", "not a certificate", b.leaf.KeyPEM()},
      {"key of another certificate", c.ServerPEM(), b.leaf.KeyPEM()},
      {"empty key", c.ServerPEM(), ""},
  };
  for (const auto& x : broken) {
    WriteHome("tls/cert.pem", x.cert);
    WriteHome("tls/key.pem", x.key);
    EXPECT_EQ(served(), b.leaf.Fingerprint()) << x.what;
  }
  fs::remove(home_ + "/tls/key.pem");
  EXPECT_EQ(served(), b.leaf.Fingerprint()) << "key file removed";

  WriteHome("tls/key.pem", c.leaf.KeyPEM());
  EXPECT_EQ(served(), c.leaf.Fingerprint());
  EXPECT_EQ(Fingerprint(server->loader()->Current()), c.leaf.Fingerprint());
}

TEST_F(KeyPairTest, UnsafePathsRefused) {
  Chain chain = MakeChain("unsafe");
  std::string outside_cert = dir_.Write("outside/cert.pem", chain.ServerPEM());
  std::string outside_key = dir_.Write("outside/key.pem", chain.leaf.KeyPEM());
  std::string inside_key = WriteHome("key.pem", chain.leaf.KeyPEM());

  struct Case {
    std::string cert, key, refused;
  };
  const Case cases[] = {
      {outside_cert, inside_key, outside_cert},
      {"../outside/cert.pem", "key.pem", home_ + "/../outside/cert.pem"},
      {"key.pem", outside_key, outside_key},
  };
  for (const auto& c : cases) {
    auto loader = NewTLSKeyPairLoader(c.cert, c.key);
    ASSERT_FALSE(loader.ok()) << c.cert;
    EXPECT_EQ(loader.error().Message(), path::ErrNotSafePath(c.refused).Message());
  }
  auto pool = LoadCertificates(outside_cert);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().Message(), path::ErrNotSafePath(outside_cert).Message());

  // Listed in SAFE_PATHS, the same files load.
  setenv("SAFE_PATHS", (dir_.path() + "/outside").c_str(), 1);
  path::InitFromEnvironment();
  path::SetHomeDir(home_);
  EXPECT_TRUE(NewTLSKeyPairLoader(outside_cert, outside_key).ok());
  EXPECT_TRUE(LoadCertificates(outside_cert).ok());
  unsetenv("SAFE_PATHS");
  path::InitFromEnvironment();
}

TEST_F(KeyPairTest, BadFilesSayWhy) {
  Chain chain = MakeChain("bad"), other = MakeChain("other");
  WriteHome("garbage.pem", "garbage");
  WriteHome("cert.pem", chain.ServerPEM());
  WriteHome("key.pem", chain.leaf.KeyPEM());
  WriteHome("other-key.pem", other.leaf.KeyPEM());
  const std::string prefix = "parse certificate failed, maybe format error:";
  const std::string no_cert = "tls: failed to find any PEM data in certificate input";
  struct Case {
    std::string cert, key, message;
  };
  const Case cases[] = {
      {"missing.pem", "key.pem",
       prefix + no_cert + ", or path error: open " + home_ + "/missing.pem: No such file or directory"},
      {"cert.pem", "missing.pem",
       prefix + no_cert + ", or path error: open " + home_ + "/missing.pem: No such file or directory"},
      {"garbage.pem", "key.pem", prefix + no_cert + ", or path error: " + no_cert},
      {"cert.pem", "garbage.pem",
       prefix + no_cert + ", or path error: tls: failed to find any PEM data in key input"},
      {"cert.pem", "other-key.pem", prefix + no_cert + ", or path error: tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto loader = NewTLSKeyPairLoader(c.cert, c.key);
    ASSERT_FALSE(loader.ok()) << c.cert << " " << c.key;
    EXPECT_EQ(loader.error().Message(), c.message);
  }
  // A text pair that does not match says so first.
  auto mismatched = NewTLSKeyPairLoader(chain.ServerPEM(), other.leaf.KeyPEM());
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().Message().rfind(prefix + "tls: private key does not match public key, or path error: ", 0),
            0u)
      << mismatched.error();
}

TEST_F(KeyPairTest, LoadCertificatesFromTextOrFile) {
  Chain chain = MakeChain("pool");
  auto from_text = LoadCertificates(chain.root.CertPEM() + chain.intermediate.CertPEM());
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(from_text->Size(), 2u);

  WriteHome("ca.pem", chain.root.CertPEM());
  WriteHome("empty.pem", "nothing here");
  auto from_file = LoadCertificates("ca.pem");
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(from_file->Size(), 1u);

  auto missing = LoadCertificates("missing.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "invalid certificate: missing.pem\nopen " + home_ + "/missing.pem: No such file or directory");
  auto empty = LoadCertificates("empty.pem");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "invalid certificate: empty.pem\nno certificate in " + home_ + "/empty.pem");
}

TEST_F(KeyPairTest, ClientAuthentication) {
  Chain server_chain = MakeChain("server"), client_chain = MakeChain("client"), stranger = MakeChain("stranger");
  EXPECT_EQ(ParseClientAuthType("request"), ClientAuth::Request);
  EXPECT_EQ(ParseClientAuthType("require-any"), ClientAuth::RequireAny);
  EXPECT_EQ(ParseClientAuthType("verify-if-given"), ClientAuth::VerifyIfGiven);
  EXPECT_EQ(ParseClientAuthType("require-and-verify"), ClientAuth::RequireAndVerify);
  EXPECT_EQ(ParseClientAuthType("Require-And-Verify"), ClientAuth::None);

  WriteHome("clients.pem", client_chain.root.CertPEM());
  auto serve = [&](ClientAuth auth) {
    auto config = GetServerTLSConfig({.certificate = server_chain.ServerPEM(),
                                      .private_key = server_chain.leaf.KeyPEM(),
                                      .client_auth = auth,
                                      .client_auth_cert = "clients.pem"});
    EXPECT_TRUE(config.ok()) << config.error();
    return std::make_unique<TlsServer>(config->native_handle());
  };
  auto greeting = [&](const TlsServer& server, const Chain* as) {
    ClientOptions options{.server_name = "localhost", .skip_cert_verify = true};
    if (as) {
      options.certificate = as->ServerPEM();
      options.private_key = as->leaf.KeyPEM();
    }
    auto config = GetTLSConfig(options);
    EXPECT_TRUE(config.ok()) << config.error();
    return Dial(server.port(), *config).greeting;
  };

  struct Case {
    ClientAuth auth;
    const Chain* client;
    bool served;
  };
  const Case cases[] = {
      {ClientAuth::None, nullptr, true},
      {ClientAuth::Request, &stranger, true},
      {ClientAuth::RequireAny, nullptr, false},
      {ClientAuth::RequireAny, &stranger, true},
      {ClientAuth::VerifyIfGiven, nullptr, true},
      {ClientAuth::VerifyIfGiven, &stranger, false},
      {ClientAuth::VerifyIfGiven, &client_chain, true},
      {ClientAuth::RequireAndVerify, nullptr, false},
      {ClientAuth::RequireAndVerify, &stranger, false},
      {ClientAuth::RequireAndVerify, &client_chain, true},
  };
  for (const auto& c : cases) {
    auto server = serve(c.auth);
    EXPECT_EQ(greeting(*server, c.client), c.served ? "hello" : "")
        << static_cast<int>(c.auth) << " " << (c.client ? "with" : "without") << " certificate";
  }

  auto missing = GetServerTLSConfig({.certificate = server_chain.ServerPEM(),
                                     .private_key = server_chain.leaf.KeyPEM(),
                                     .client_auth = ClientAuth::RequireAndVerify,
                                     .client_auth_cert = "absent.pem"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("invalid certificate: absent.pem\n", 0), 0u);
}

}  // namespace
}  // namespace vornik::ca::test
