// The program replacing itself: POST /restart, and POST /upgrade against a
// release server on loopback (the version check, a package whose signature
// does not verify, and a signed one that replaces the program and is started
// in its place). The release host is mapped to loopback by the profile; the
// upgrade test runs in a network namespace of its own, where port 443 is the
// test's.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tests/component/ca/pki.h"
#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;

// Run with -c, so sys.argv[1:4] are the site directory, the certificate file and the key file, in
// the order the test passes them. It serves the directory over TLS until its process ends.
constexpr const char* kReleaseServer = R"py(
import functools, http.server, ssl, sys
root, cert, key = sys.argv[1:4]
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 443),
    functools.partial(http.server.SimpleHTTPRequestHandler, directory=root))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)py";

// Opens the file at its end so that tellg gives the size, then rewinds and reads it in one call. A
// file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string data(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}
// The unnamed stream is destroyed at the end of its statement, so the data is flushed and the file
// closed before the function returns.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Two lower-case digits per byte, so byte 0x0a becomes "0a" and a SHA-256 digest becomes 64
// characters. The signed message is built from this text, not from the raw digest.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += Sprintf("%02x", md[i]);
  return hex;
}

// Signs in one shot with no separate digest, the form OpenSSL requires for Ed25519, whose
// signatures are 64 bytes. A key that cannot be read or used fails the test through EXPECT_TRUE
// but does not stop it, and the buffer is returned all the same.
std::string Sign(const std::string& message) {
  FILE* f = std::fopen(TEST_RELEASE_KEY, "r");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  EXPECT_TRUE(ok) << "cannot sign with " << TEST_RELEASE_KEY;
  return sig;
}

// Runs three upgrades against one core: same version, wrong signature, right signature. The order
// matters, because the last one replaces the running program and the first two need it alive and
// unchanged.
TEST(Upgrade, SignedPackagesReplaceTheProgram) {
  if (FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  // Must come before the server and the core are started: a child process inherits the network
  // namespace its parent thread has at that moment. Inside it, port 443 cannot collide with a
  // service of the host.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot create a network namespace";
  // A new network namespace starts with its loopback interface down.
  ASSERT_EQ(std::system("ip link set lo up"), 0);

  ca::test::TempDir dir;
  const fs::path root = dir.path();
  // The core runs from a copy in the temporary directory, so the upgrade overwrites that copy and
  // leaves the built binary alone.
  const fs::path exe = root / "bin" / "core";
  fs::create_directories(exe.parent_path());
  fs::copy_file(CORE_TESTING, exe);
  const std::string original = ReadFile(exe);

  auto ca = ca::test::MakeCert({.common_name = "Release Test Root", .ca = true});
  // The leaf names the release host and is signed by the test root. The configuration below adds
  // that root to the core's certificates, so the server's chain can be verified.
  auto leaf = ca::test::MakeCert({.common_name = "releases", .dns = {"releases.quorvex.dev"}}, &ca);
  const fs::path site = root / "site";
  fs::create_directories(site / "release");
  auto server = Process::Spawn({"python3", "-c", kReleaseServer, site.string(),
                                dir.Write("cert.pem", leaf.CertPEM()), dir.Write("key.pem", leaf.KeyPEM())});
  ASSERT_TRUE(WaitListening(443, std::chrono::seconds(10)));

  UiPeer ui;
  ui.Start({}, exe.string());
  ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + root.string() + R"(","version":1})")).at("data"),
            true);
  const int controller = FreePort();
  json::object config{{"mixed-port", FreePort()},
                      {"external-controller", "127.0.0.1:" + std::to_string(controller)},
                      {"secret", "s3"},
                      {"hosts", json::object{{"releases.quorvex.dev", "127.0.0.1"}}},
                      {"tls", json::object{{"custom-certifactes", json::array{json::string(ca.CertPEM())}}}}};
  auto reply = ui.Call("setupConfig", json::string(json::Write(json::object{{"config", config}})));
  ASSERT_EQ(reply.at("data"), "") << json::Write(reply);
  ASSERT_TRUE(WaitListening(controller, std::chrono::seconds(10)));

  // Returns the reply body followed by a space and the HTTP status, as in "... 200". Curl gives up
  // after 60 seconds, before the 70 second wait on the process runs out.
  auto upgrade = [&] {
    auto p = Process::Spawn({"curl", "-s", "--max-time", "60", "-X", "POST", "-H", "Authorization: Bearer s3", "-w",
                             " %{http_code}", "http://127.0.0.1:" + std::to_string(controller) + "/upgrade"});
    p.Wait(std::chrono::seconds(70));
    return p.Stdout();
  };

  // The server offers the version that the expected message names as already in use, so the
  // request ends at the version check.
  WriteFile(site / "release" / "version.txt", "v1.19.33\n");
  EXPECT_EQ(upgrade(), R"({"message":"update error: already using latest version v1.19.33"}
 500)");

  // The new program: a script that says it ran, stored in the package
  // under the executable's name as gzip does.
  const fs::path ran = root / "ran";
  // The script writes its arguments to a file, which shows both that it was started and what it
  // was started with.
  const std::string script = "#!/bin/sh\necho \"$@\" > " + ran.string() + "\n";
  const fs::path plain = root / "vornik-linux-amd64-v1";
  WriteFile(plain, script);
  // -N stores the name vornik-linux-amd64-v1 in the archive, -k keeps the plain file and -f
  // overwrites an earlier archive. The published file name carries the version as well; the stored
  // name does not.
  ASSERT_EQ(std::system(("gzip -kNf " + plain.string()).c_str()), 0);
  const std::string package = ReadFile(plain.string() + ".gz");
  const fs::path published = site / "release" / "vornik-linux-amd64-v1-v9.0.0.gz";
  WriteFile(site / "release" / "version.txt", "v9.0.0\n");
  WriteFile(published, package);

  // Signed over other content: refused before anything is unpacked.
  WriteFile(published.string() + ".sig", Sign("quorvex-core-package-sha256:" + Sha256Hex(package + "x")));
  // The signature is well formed but made for the package with one more byte, so it is the
  // comparison with the content that fails. The old program must still be in place and no
  // unpacking directory may exist.
  std::string refused = upgrade();
  EXPECT_NE(refused.find("verifying: the package signature does not verify"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(" 500")) << refused;
  EXPECT_TRUE(ReadFile(exe) == original);
  EXPECT_FALSE(fs::exists(exe.parent_path() / "velk-update"));

  WriteFile(published.string() + ".sig", Sign("quorvex-core-package-sha256:" + Sha256Hex(package)));
  EXPECT_EQ(upgrade(), R"({"status":"ok"}
 200)");
  // The reply can arrive before the script has run, so this polls for its output for up to 100
  // times 100 ms, about ten seconds.
  for (int i = 0; i < 100 && !fs::exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The core was started with the UI address as its argument and the script must get the same; the
  // newline comes from echo.
  EXPECT_EQ(ReadFile(ran), ui.Address() + "\n") << "the new program runs in place of the old one";
  EXPECT_EQ(ReadFile(exe), script);
  EXPECT_TRUE(ReadFile(exe.parent_path() / "velk-backup" / "core") == original) << "the old program is kept";
  EXPECT_FALSE(fs::exists(exe.parent_path() / "velk-update"));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // A gzip file stores no permission bits, so the script's mode has to come from the program it
  // replaced.
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the old program's permission bits";
}

// POST /restart: the same program with the same arguments, a fresh kernel
// that connects to the UI again, and nothing of the old one holding ports.
TEST(Restart, CoreBecomesAFreshCopyOfItself) {
  ca::test::TempDir dir;
  UiPeer ui;
  ui.Start();
  ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + dir.path() + R"(","version":1})")).at("data"),
            true);
  const int controller = FreePort(), mixed = FreePort();
  json::object config{{"mixed-port", mixed}, {"external-controller", "127.0.0.1:" + std::to_string(controller)}};
  ASSERT_EQ(ui.Call("setupConfig", json::string(json::Write(json::object{{"config", config}}))).at("data"), "");
  // The listeners are started before the restart so that the last check, on the mixed port,
  // concerns a port the old program was asked to open.
  ASSERT_EQ(ui.Call("startListener").at("data"), true);
  ASSERT_TRUE(WaitListening(controller, std::chrono::seconds(10)));

  auto p = Process::Spawn({"curl", "-s", "--max-time", "10", "-X", "POST", "-w", " %{http_code}",
                           "http://127.0.0.1:" + std::to_string(controller) + "/restart"});
  p.Wait(std::chrono::seconds(20));
  EXPECT_EQ(p.Stdout(), R"({"status":"ok"}
 200)");
  ASSERT_TRUE(ui.Reaccept()) << "the restarted core did not connect";
  // The first core was initialised above, so false here shows that the answer comes from a kernel
  // with no state carried over.
  EXPECT_EQ(ui.Call("getIsInit").at("data"), false);
  // The new core has been given no configuration, so neither port may be listening. The wait is
  // short because it is expected to run out.
  EXPECT_FALSE(WaitListening(controller, std::chrono::milliseconds(300)));
  EXPECT_FALSE(WaitListening(mixed, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace vornik::test
