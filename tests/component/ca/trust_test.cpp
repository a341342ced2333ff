// The trust store, pinning and verification against another name, over real
// TLS handshakes on loopback.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>

#include "component/ca/ca.h"
#include "tests/component/ca/pki.h"
#include "tests/component/ca/tls_peer.h"

namespace vornik::ca::test {
namespace {

// The switches, the added roots and the time source belong to the process, not to the fixture, so
// they are put back around each test. Certificates are made anew for each test, because gtest
// constructs a new fixture object every time.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override { Switch(false, false); }
  void TearDown() override {
    // Without this, the shifted clock of one test would make the certificates of later tests look
    // expired.
    SetTimeSource(nullptr);
    Switch(false, false);
  }

  // Changing the variables has no effect on its own here; InitFromEnvironment has to run
  // afterwards to pick them up. The final argument 1 overwrites values inherited from the
  // surrounding environment.
  static void Switch(bool disable_system, bool disable_embed) {
    setenv("DISABLE_SYSTEM_CA", disable_system ? "true" : "false", 1);
    setenv("DISABLE_EMBED_CA", disable_embed ? "true" : "false", 1);
    InitFromEnvironment();
  }

  // A server presenting chain_pem (leaf first, then what it sends along).
  static std::unique_ptr<TlsServer> Serve(const std::string& chain_pem, const std::string& key_pem) {
    // EXPECT is used here because gtest's ASSERT macros need a function returning void.
    auto config = GetServerTLSConfig({.certificate = chain_pem, .private_key = key_pem});
    EXPECT_TRUE(config.ok()) << config.error();
    return std::make_unique<TlsServer>(config->native_handle());
  }

  // Builds a new configuration on each call, so a test can change the trust store and dial the
  // same server again. A refused configuration records a test failure and yields an empty result.
  static DialResult DialWith(std::uint16_t port, const ClientOptions& options, std::string_view name = {}) {
    auto config = GetTLSConfig(options);
    EXPECT_TRUE(config.ok()) << config.error();
    if (!config) return {};
    return Dial(port, *config, name);
  }

  Chain chain_ = MakeChain("trust");
};

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Puts a colon between byte pairs, so "ab12cd" becomes "ab:12:cd".
std::string WithColons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

TEST_F(TrustTest, FingerprintTextForms) {
  const std::string fp = chain_.leaf.Fingerprint();
  ASSERT_EQ(fp.size(), 64u);
  std::string der = chain_.leaf.DER();
  // The overload for raw DER bytes must agree with the one that takes an X509.
  EXPECT_EQ(CalculateFingerprint(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size())), fp);

  struct Case {
    std::string text;
    std::string error;  // "" accepted; else the failure text, or its start for decode errors
  };
  const std::string kBrowser =
      "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
      "`client-fingerprint`";
  // Covers the accepted spellings first, then browser names, then malformed hex. "360" is itself
  // made of hex digits, but must get the browser message and not the odd-length one, so names have
  // to be recognised before decoding. Forty digits decode cleanly to 20 bytes and the form with
  // "00" added to 33, so both reach the length check against 32.
  const Case cases[] = {
      {fp, ""},
      {Upper(WithColons(fp)), ""},
      {"  " + fp + "\n", ""},
      {"chrome", kBrowser},
      {"randomized", kBrowser},
      {"360", kBrowser},
      {fp.substr(0, 62) + "zz", "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
      {fp.substr(1), "fingerprint string decode error: encoding/hex: odd length hex string"},
      {fp.substr(0, 40), "fingerprint string length error,need sha256 fingerprint"},
      {fp + "00", "fingerprint string length error,need sha256 fingerprint"},
  };
  for (const auto& c : cases) {
    auto v = NewFingerprintVerifier(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
      X509* leaf = chain_.leaf.cert.get();
      // An Error that converts to false means success. The leaf alone and an empty name are enough
      // when the leaf itself is pinned.
      EXPECT_FALSE(v->Verify(std::span(&leaf, 1), "")) << c.text;
    } else {
      ASSERT_FALSE(v.ok()) << c.text;
      EXPECT_EQ(v.error().Message(), c.error) << c.text;
    }
  }
}

// No root is added to the trust store in this test, so each handshake that succeeds does so on the
// strength of the pin.
TEST_F(TrustTest, PinningOverHandshakes) {
  // Leaf signed by the intermediate, but a stranger intermediate sent along.
  Chain other = MakeChain("other");
  auto good = Serve(chain_.ServerPEM(), chain_.leaf.KeyPEM());
  // The pin will match a certificate that was sent, but the leaf was signed by a different
  // intermediate. Finding the pin in the list must therefore not be enough.
  auto mixed = Serve(chain_.leaf.CertPEM() + other.intermediate.CertPEM(), chain_.leaf.KeyPEM());
  auto self_signed = NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(self_signed.ok());
  auto lone = Serve(self_signed->certificate, self_signed->private_key);

  struct Case {
    const char* what;
    std::uint16_t port;
    std::string pin;
    std::string name;
    bool skip;
    std::string failure;  // "" means the handshake succeeds
  };
  // A leaf pin accepts the certificate whatever the name, while an intermediate pin only replaces
  // the root: the leaf must still chain to it and carry the name. The root's pin fails because
  // ServerPEM sends just the leaf and the intermediate, leaving nothing to match. The last row
  // also feeds the pin in upper case with colons.
  const Case cases[] = {
      {"leaf", good->port(), chain_.leaf.Fingerprint(), "localhost", false, ""},
      {"leaf with another name", good->port(), chain_.leaf.Fingerprint(), "elsewhere.example", false, ""},
      {"intermediate", good->port(), chain_.intermediate.Fingerprint(), "localhost", false, ""},
      {"intermediate, wrong name", good->port(), chain_.intermediate.Fingerprint(), "elsewhere.example", false,
       "x509: certificate is not valid for elsewhere.example"},
      {"root not sent", good->port(), chain_.root.Fingerprint(), "localhost", false,
       "certificate fingerprints do not match"},
      {"stranger", good->port(), other.leaf.Fingerprint(), "localhost", false,
       "certificate fingerprints do not match"},
      {"skip does not lift a pin", good->port(), other.leaf.Fingerprint(), "localhost", true,
       "certificate fingerprints do not match"},
      {"pinned intermediate the leaf does not chain to", mixed->port(), other.intermediate.Fingerprint(),
       "localhost", false, "x509: certificate signed by unknown authority"},
      {"self-signed", lone->port(), WithColons(Upper(self_signed->fingerprint)), "127.0.0.1", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DialWith(c.port, {.server_name = c.name, .skip_cert_verify = c.skip, .fingerprint = c.pin});
    if (c.failure.empty()) {
      EXPECT_FALSE(r.handshake) << c.what << ": " << r.handshake.message() << " " << r.failure;
      EXPECT_EQ(r.greeting, "hello") << c.what;
    } else {
      // Both sides are checked: the error code shows that the handshake stopped, and the text
      // shows that it stopped for the expected reason.
      EXPECT_TRUE(r.handshake) << c.what;
      EXPECT_EQ(r.failure.Message(), c.failure) << c.what;
    }
  }
}

// The refusal comes when the configuration is built, so no server or dial is needed.
TEST_F(TrustTest, BrowserNameAsPinRefusedByConfig) {
  auto config = GetTLSConfig({.server_name = "localhost", .fingerprint = "firefox"});
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.error().Message().find("use `client-fingerprint`"), std::string::npos);
}

TEST_F(TrustTest, VerifyAgainstAnotherName) {
  Chain named = MakeChain("named", {"real.example"}, {});
  auto server = Serve(named.ServerPEM(), named.leaf.KeyPEM());
  ASSERT_FALSE(AddCertificate(named.root.CertPEM()));

  struct Case {
    const char* what;
    std::string verify_name;
    bool skip;
    std::string failure;
  };
  const Case cases[] = {
      {"dialed address, certificate name", "real.example", false, ""},
      {"skip leaves the named check on", "other.example", true, "x509: certificate is not valid for other.example"},
      {"name the certificate lacks", "other.example", false, "x509: certificate is not valid for other.example"},
  };
  for (const auto& c : cases) {
    auto r = DialWith(server->port(),
                      {.server_name = "127.0.0.1", .skip_cert_verify = c.skip, .verify_name = c.verify_name});
    if (c.failure.empty()) {
      EXPECT_FALSE(r.handshake) << c.what << ": " << r.failure;
    } else {
      EXPECT_TRUE(r.handshake) << c.what;
      EXPECT_EQ(r.failure.Message(), c.failure) << c.what;
    }
  }
  // Without the name the address itself is checked, and the certificate has no address.
  auto plain = DialWith(server->port(), {.server_name = "127.0.0.1"});
  EXPECT_EQ(plain.failure.Message(), "x509: certificate is not valid for 127.0.0.1");

  // Untrusted roots fail the named check too.
  ResetCertificate();
  // The name is the one that passed above, so the only thing changed is the missing root.
  auto untrusted = DialWith(server->port(), {.server_name = "127.0.0.1", .verify_name = "real.example"});
  EXPECT_EQ(untrusted.failure.Message(), "x509: certificate signed by unknown authority");
}

TEST_F(TrustTest, NamedVerifierWithoutCertificates) {
  // An empty certificate list has to produce an error, not an access to a first element that does
  // not exist.
  EXPECT_EQ(VerifyNamed({}, GetCertPool(), "a.example").Message(), "tls: no peer certificates");
}

// One server stays up while the trust store changes around it: refused, accepted once the root is
// added, refused again after the reset. Only the client's view changes, so the differing results
// come from the store.
TEST_F(TrustTest, CustomCertificateAddedThenReset) {
  auto server = Serve(chain_.ServerPEM(), chain_.leaf.KeyPEM());
  const ClientOptions options{.server_name = "localhost"};

  EXPECT_EQ(DialWith(server->port(), options).failure.Message(), "x509: certificate signed by unknown authority");
  ASSERT_FALSE(AddCertificate(chain_.root.CertPEM()));
  auto trusted = DialWith(server->port(), options);
  EXPECT_FALSE(trusted.handshake) << trusted.failure;
  EXPECT_EQ(trusted.peer_fingerprint, chain_.leaf.Fingerprint());
  // The name passed to the dial overrides the "localhost" in the options, and the trusted root
  // does not make up for a wrong name.
  EXPECT_EQ(DialWith(server->port(), options, "elsewhere.example").failure.Message(),
            "x509: certificate is not valid for elsewhere.example");

  ResetCertificate();
  EXPECT_EQ(DialWith(server->port(), options).failure.Message(), "x509: certificate signed by unknown authority");
  // The root is gone by now, so this handshake passes only because verification is skipped.
  auto skipped = DialWith(server->port(), {.server_name = "localhost", .skip_cert_verify = true});
  EXPECT_FALSE(skipped.handshake);
  EXPECT_EQ(skipped.greeting, "hello");
}

TEST_F(TrustTest, AddCertificateForms) {
  Chain other = MakeChain("forms");
  struct Case {
    const char* what;
    std::string input;
    std::string error;
  };
  // A DER string holds arbitrary bytes, zeros included, so it travels as a std::string with its
  // own length.
  const std::string der = chain_.root.DER();
  const Case cases[] = {
      {"empty", "", "certificate is empty"},
      {"not a certificate", "hello", "add certificate failed"},
      {"PEM of a key only", chain_.leaf.KeyPEM(), "add certificate failed"},
      {"DER with trailing bytes", der + "x", "add certificate failed"},
      {"one DER certificate", der, ""},
      {"two PEM certificates", other.root.CertPEM() + other.intermediate.CertPEM(), ""},
  };
  // With both built-in sources off, the pool holds just what the rows below add, which makes an
  // exact count possible.
  Switch(true, true);
  for (const auto& c : cases) EXPECT_EQ(AddCertificate(c.input).Message(), c.error) << c.what;
  // One root from the DER row plus two certificates from the PEM row. The refused rows must leave
  // nothing behind.
  EXPECT_EQ(GetCertPool().Size(), 3u);
}

TEST_F(TrustTest, SwitchesChooseTheRoots) {
  Switch(true, true);
  // Also requires that switching drops roots added earlier, since the forms test adds three
  // without resetting them when both run in one process.
  EXPECT_EQ(GetCertPool().Size(), 0u);
  auto server = Serve(chain_.ServerPEM(), chain_.leaf.KeyPEM());
  ASSERT_FALSE(AddCertificate(chain_.root.CertPEM()));
  EXPECT_EQ(GetCertPool().Size(), 1u);
  // The added root is enough by itself, even with both built-in sources off.
  EXPECT_FALSE(DialWith(server->port(), {.server_name = "localhost"}).handshake);
  // Zero trust takes the built-in bundle only, never the added roots.
  EXPECT_EQ(DialWith(server->port(), {.server_name = "localhost", .zero_trust = true}).failure.Message(),
            "x509: certificate signed by unknown authority");

  // The bundle embedded at build time holds the public roots.
  Switch(true, false);
  const std::size_t bundle = GetCertPool().Size();
  // A loose lower bound, so the test keeps passing when the number of bundled roots shifts.
  EXPECT_GT(bundle, 50u);
  Switch(false, true);
  const std::size_t system = GetCertPool().Size();
  Switch(false, false);
  // Compared with the larger source and not with the sum, so the check holds when a root present
  // in both is counted once.
  EXPECT_GE(GetCertPool().Size(), std::max(bundle, system));
}

// 730 days ahead is well past the default 30-day validity that MakeCert gives the chain.
std::chrono::system_clock::time_point TwoYearsAhead() {
  return std::chrono::system_clock::now() + std::chrono::hours(24 * 730);
}

// The first dial passes under the real clock, which ties the later failures to the shifted time.
// Ordinary verification, the check against verify_name and an intermediate pin must each consult
// the time source. A leaf pin is the exception and still passes with the expired certificate.
TEST_F(TrustTest, ChecksUseTheKernelClock) {
  auto server = Serve(chain_.ServerPEM(), chain_.leaf.KeyPEM());
  ASSERT_FALSE(AddCertificate(chain_.root.CertPEM()));
  EXPECT_FALSE(DialWith(server->port(), {.server_name = "localhost"}).handshake);

  SetTimeSource(TwoYearsAhead);
  const char* expired = "x509: certificate has expired or is not yet valid";
  EXPECT_EQ(DialWith(server->port(), {.server_name = "localhost"}).failure.Message(), expired);
  EXPECT_EQ(DialWith(server->port(), {.server_name = "127.0.0.1", .verify_name = "localhost"}).failure.Message(),
            expired);
  EXPECT_EQ(
      DialWith(server->port(), {.server_name = "localhost", .fingerprint = chain_.intermediate.Fingerprint()})
          .failure.Message(),
      expired);
  // A pinned leaf is trusted as it stands.
  EXPECT_FALSE(
      DialWith(server->port(), {.server_name = "localhost", .fingerprint = chain_.leaf.Fingerprint()}).handshake);
}

TEST_F(TrustTest, EmptyServerNameNeedsSkip) {
  auto server = Serve(chain_.ServerPEM(), chain_.leaf.KeyPEM());
  // With the root trusted, the missing name is the only reason left to fail.
  ASSERT_FALSE(AddCertificate(chain_.root.CertPEM()));
  EXPECT_EQ(DialWith(server->port(), {}).failure.Message(),
            "tls: either server name or skip-cert-verify must be specified");
}

}  // namespace
}  // namespace vornik::ca::test
