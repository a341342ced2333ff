// The helper service end to end: run as root on a temporary socket, called
// with curl as root and as nobody, starting the real core and a stand-in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tests/support/process.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr gid_t kGroup = 4242;        // the helper's group in these tests
// Capability bits 10, 12 and 13: 0x0400 + 0x1000 + 0x2000 = 0x3400, padded to the 16 digits that
// /proc prints.
constexpr const char* kCaps = "0000000000003400";  // NET_BIND_SERVICE, NET_ADMIN, NET_RAW

// Returns an empty string for a file that can't be opened. Status depends on this when a process
// has gone. Reading up to the end also suits /proc files, which report a size of 0.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // The mode is set explicitly because the umask would cut a mode given at creation, and the 0666
  // case below needs the exact bits.
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// Lower-case hexadecimal, the form in which the helper reports digests.
std::string Sha256(const std::string& bytes) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  // 64 digits and a terminator. Each snprintf writes two digits and a zero byte that the next pair
  // overwrites.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
Key NewKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free); }

// Signs the prefixed hexadecimal digest rather than the file's bytes, so a signature is tied to
// this purpose as well as to the content. The result is the raw signature without any encoding.
std::string Sign(EVP_PKEY* key, const std::string& digest) {
  std::string statement = "quorvex-core-sha256:" + digest;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An Ed25519 signature always has 64 bytes.
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing, which also means that the message
  // goes through the one-shot EVP_DigestSign.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(statement.data()), statement.size());
  return sig;
}

// A field of /proc/<pid>/status, without its name.
std::string Status(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) {
      // Only the blanks after the colon are dropped. Tabs between values stay, so root's Uid reads
      // as "0\t0\t0\t0".
      std::string v = line.substr(field.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  // Reached when the process is gone or lacks the field; Alive takes the empty string as "not
  // running".
  return "";
}

bool Alive(pid_t pid) {
  std::string state = Status(pid, "State");
  // A killed process stays in /proc as a zombie until its parent collects it, so state Z counts as
  // dead.
  return !state.empty() && state[0] != 'Z';
}

// Finds direct children only, by comparing the PPid of each process in /proc. One that vanishes
// during the scan reads as empty and simply doesn't match.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (Status(pid, "PPid") == std::to_string(parent) && Alive(pid)) out.push_back(pid);
  }
  return out;
}

// Polls every 20 ms and tests done() before the deadline, so the condition is checked at least
// once. A slow done(), such as one that runs curl, can overrun the limit.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

enum class As { Root, Nobody, Member };  // Member: nobody in the helper's group

// The command prefix that drops root before curl or the cli runs. Nobody and Member share user and
// group and differ only in the supplementary group, so a different outcome can only come from that
// group.
std::vector<std::string> Prefix(As as) {
  if (as == As::Root) return {};
  return {"setpriv", "--reuid=nobody", "--regid=nogroup",
          as == As::Nobody ? "--clear-groups" : "--groups=" + std::to_string(kGroup)};
}

struct Reply {
  int status = 0;  // 0: no connection
  std::string body;
};

// Each test gets its own directory, signing key and helper process, so allowed digests, logs and
// installed cores don't carry over.
class HelperTest : public ::testing::Test {
 protected:
  // A skip leaves this function early, but TearDown still runs; that is why it checks helper_ and
  // dir_ before using them.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    for (const char* p : {"curl", "setpriv"})
      if (FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    char tmpl[] = "/tmp/quorvex-helper-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700; nobody has to pass through it to reach the
    // socket and the files.
    fs::permissions(dir_, fs::perms(0755));
    // Running a copy puts the helper in dir_, where the tests also write allowed_core.sha256, so
    // the build directory stays untouched.
    fs::copy_file(HELPER_BINARY, dir_ / "helper");
    key_ = NewKey();
    {
      // The inner block closes the file, and so flushes the key, before the helper is started with
      // it. Only the public half is written; the private one stays in key_ for Sign.
      std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen((dir_ / "key.pem").c_str(), "w"), std::fclose);
      PEM_write_PUBKEY(f.get(), key_.get());
    }
    socket_ = (dir_ / "helper.sock").string();
    StartHelper();
  }
  void TearDown() override {
    if (helper_) {
      for (pid_t core : ChildrenOf(helper_->Pid())) ::kill(core, SIGKILL);
      helper_.reset();
    }
    for (pid_t pid : strays_) ::kill(pid, SIGKILL);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void StartHelper() {
    // Several tests build on these arguments: the grace of one second, dir_/core as the only
    // target of replace_core, and key.pem as the trusted signer.
    helper_.emplace(Process::Spawn({(dir_ / "helper").string(), "--socket", socket_, "--group",
                                    std::to_string(kGroup), "--core", (dir_ / "core").string(), "--grace", "1",
                                    "--trust-key", (dir_ / "key.pem").string()}));
    // The socket's appearance is the sign that calls can be made; on a timeout the helper's error
    // output explains why.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(socket_); })) << helper_->Stderr();
  }

  // Performs one HTTP request as the given user, by running curl in a process of its own so that
  // the helper sees that user's credentials on the socket.
  Reply Call(As as, const std::string& method, const std::string& route, const std::string& body = "",
             const std::vector<std::string>& headers = {}) {
    std::vector<std::string> argv = Prefix(as);
    for (std::string a : {"curl", "-sS", "--max-time", "60", "--unix-socket", socket_.c_str(), "-X", method.c_str(),
                          "-w", "\n%{http_code}"})
      argv.push_back(a);
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    // A POST sends its body even when it is empty; a GET never sends one.
    if (method == "POST") argv.insert(argv.end(), {"--data-binary", body});
    // The host name is only there to form a URL, since curl connects to the socket.
    argv.push_back("http://helper" + route);
    Process curl = Process::Spawn(argv);
    // Longer than curl's own limit of 60 seconds, so curl gives up first and reports it.
    curl.Wait(90s);
    std::string out = curl.Stdout();
    std::size_t nl = out.rfind('\n');
    return Reply{std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  }
  // A refusal also comes with status 200, so success shows only in an empty body; otherwise the
  // body is the reason. Path and arg go into the JSON unescaped and must not contain quotes or
  // backslashes.
  std::string Start(As as, const std::string& path, const std::string& arg) {
    Reply r = Call(as, "POST", "/start", R"({"path":")" + path + R"(","arg":")" + arg + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // The one core running, once it runs.
  pid_t RunningCore() {
    std::vector<pid_t> cores;
    // Waits for exactly one child, because a core that is being replaced may still be ending.
    // After ten seconds with none or several the result is -1.
    WaitFor([&] { return (cores = ChildrenOf(helper_->Pid())).size() == 1; });
    return cores.size() == 1 ? cores[0] : -1;
  }
  // The mode matters: a digest file that others may write is ignored, as the first test shows.
  void Allow(const std::string& file) { WriteFile(dir_ / "allowed_core.sha256", Sha256(ReadFile(file)), 0644); }

  fs::path dir_;
  std::string socket_;
  Key key_{nullptr, EVP_PKEY_free};
  std::optional<Process> helper_;
  // Cores that outlived their helper. TearDown can't find them through a parent, so tests have to
  // list them here.
  std::vector<pid_t> strays_;
};

// The helper's exact refusal text. got is empty when the path can't be read as a file, as with a
// missing file or a directory.
std::string Mismatch(const std::string& got, const std::string& want) {
  return "The SHA256 hash of the program requesting execution is: " + got +
         ". The helper program only allows execution of applications with the SHA256 hash: " + want + ".";
}

TEST_F(HelperTest, PingNamesTheAllowedDigest) {
  // What the helper allows when there is no usable digest file; the malformed and the
  // world-writable files must fall back to it.
  const std::string built_in = Sha256(ReadFile(CORE_BINARY));
  const std::string other(64, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> file;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"no file: the built core", std::nullopt, 0644, built_in},
      {"upper case, line end", "  " + std::string(64, 'A') + "\n", 0644, other},
      {"63 characters", std::string(63, 'a'), 0644, built_in},
      {"not hexadecimal", std::string(63, 'a') + "g", 0644, built_in},
      {"others may write it", other, 0666, built_in},
  };
  for (const auto& c : cases) {
    // Removed each round so that neither content nor mode is left from the case before. The helper
    // isn't restarted, so these cases also show that it looks at the file for each request.
    fs::remove(dir_ / "allowed_core.sha256");
    if (c.file) WriteFile(dir_ / "allowed_core.sha256", *c.file, c.mode);
    Reply r = Call(As::Root, "GET", "/ping");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
}

TEST_F(HelperTest, RequestsOutsideTheRoutesAndBadBodies) {
  struct Case {
    const char* method;
    const char* route;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string answer;  // a prefix
  } cases[] = {
      {"GET", "/start", "", {}, 405, "HTTP method not allowed"},
      {"GET", "/nothing", "", {}, 404, ""},
      {"GET", "/ping/more", "", {}, 404, ""},
      {"GET", "/ping", "", {"Origin: http://example.com"}, 403, "requests from web pages are refused"},
      {"POST", "/start", R"({"path":"/bin/true"})", {}, 400, "Request body deserialize error: missing field `arg`"},
      {"POST", "/start", R"({"path":"/a","path":"/b","arg":"x"})", {}, 400, "Request body deserialize error: duplicate"},
      {"POST", "/start", R"({"path":"/a","arg":7})", {}, 400, "Request body deserialize error: invalid type"},
      {"POST", "/start", "[]", {}, 400, "Request body deserialize error:"},
      {"POST", "/replace_core", R"({"pending":"/a"})", {}, 400, "Request body deserialize error: missing field"},
      {"POST", "/stop", "", {}, 200, ""},
      {"GET", "/logs", "", {}, 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = Call(As::Root, c.method, c.route, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.route << " " << c.body;
    // Compares only as many characters as the expected answer has, so rows with an empty answer
    // check the status alone.
    EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.method << " " << c.route << " " << c.body;
  }
  // None of the refused requests may have started a core, and /stop without a core is no error.
  EXPECT_TRUE(ChildrenOf(helper_->Pid()).empty());
}

TEST_F(HelperTest, OnlyRootAndTheGroupMayCall) {
  EXPECT_EQ(Call(As::Member, "GET", "/ping").status, 200);
  // The socket's mode keeps others out; should it let them in, the peer check still does.
  EXPECT_EQ(Call(As::Nobody, "GET", "/ping").status, 0);
  // Opens the socket file to everyone, so the 403 below can only come from the helper's own check
  // of its peer.
  fs::permissions(socket_, fs::perms(0666));
  Reply r = Call(As::Nobody, "GET", "/ping");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("forbidden"), std::string::npos);
  // Names the core that is allowed by default, so the digest can't be the reason for the refusal.
  r = Call(As::Nobody, "POST", "/start", R"({"path":")" CORE_BINARY R"(","arg":"/x"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(ChildrenOf(helper_->Pid()).empty());
}

// A control-channel listener that nobody's core can reach; answers core's pid.
class Channel {
 public:
  explicit Channel(const fs::path& dir) : path_((dir / "ui.sock").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // Connecting needs write permission on the socket file, which a core running as nobody would
    // otherwise lack.
    fs::permissions(path_, fs::perms(0777));
  }
  ~Channel() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  const std::string& Path() const { return path_; }
  // Returns the process ID of the next core to connect, or -1 if none does within 15 seconds, so a
  // core that failed to start doesn't hang the test.
  pid_t AcceptCore() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The connection stays open until the Channel is destroyed, because core ends when its channel
    // does.
    conns_.push_back(c);
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    // The kernel recorded this ID when the peer connected, so it doesn't rest on anything core
    // says about itself.
    return cred.pid;
  }

 private:
  std::string path_;
  int fd_;
  std::vector<int> conns_;
};

TEST_F(HelperTest, CoreRunsAsTheCallerWithOnlyNetworkRights) {
  Channel channel(dir_);
  ASSERT_EQ(Start(As::Member, CORE_BINARY, channel.Path()), "");
  pid_t core = channel.AcceptCore();
  ASSERT_GT(core, 0);
  // The four values are the real, effective, saved and file system IDs; all must be the caller's,
  // leaving no way back to root.
  EXPECT_EQ(Status(core, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(Status(core, "Gid"), "65534\t65534\t65534\t65534");
  // The added spaces make this match whole numbers only: 4242 isn't found inside 14242. The caller
  // is in the helper's group, but its core must not be.
  EXPECT_NE((" " + Status(core, "Groups") + " ").find(" " + std::to_string(kGroup) + " "), std::string::npos);
  // The ambient set carries the rights through exec for a user other than root, and the bounding
  // set caps what core could ever gain.
  for (const char* set : {"CapPrm", "CapEff", "CapAmb", "CapBnd"}) EXPECT_EQ(Status(core, set), kCaps) << set;
  EXPECT_EQ(Status(core, "NoNewPrivs"), "1");
  std::string env = ReadFile("/proc/" + std::to_string(core) + "/environ");
  // Entries in environ end with a zero byte; including it checks the whole value, so a longer list
  // of paths would not match.
  EXPECT_NE(env.find(std::string("SAFE_PATHS=/nonexistent/.config/quorvex") + '\0'), std::string::npos);
  EXPECT_EQ(env.find("--trust-key"), std::string::npos);

  // A home outside the caller's configuration directory is refused; the core runs on.
  Reply r = Call(As::Member, "POST", "/start",
                 R"({"path":")" CORE_BINARY R"(","arg":"/x","home_dir":"/root"})");
  EXPECT_EQ(r.body, "home_dir must be inside /nonexistent/.config/quorvex");
  EXPECT_TRUE(Alive(core));

  // root's core is root's, with the same three capabilities and no others.
  ASSERT_EQ(Start(As::Root, CORE_BINARY, channel.Path()), "");
  EXPECT_FALSE(Alive(core)) << "the first core ends before the second starts";
  core = channel.AcceptCore();
  ASSERT_GT(core, 0);
  EXPECT_EQ(Status(core, "Uid"), "0\t0\t0\t0");
  // A root process normally holds every capability, so this shows the helper cut the set down for
  // root too.
  EXPECT_EQ(Status(core, "CapEff"), kCaps);

  // Stopping the service leaves core running; stopping core ends it.
  ::kill(helper_->Pid(), SIGTERM);
  EXPECT_EQ(helper_->Wait(10s), 0);
  // With its helper gone this core is no longer found by parent, so it is noted here for TearDown
  // to kill.
  strays_.push_back(core);
  EXPECT_TRUE(Alive(core));
  StartHelper();
  ASSERT_EQ(Start(As::Member, CORE_BINARY, channel.Path()), "");
  core = channel.AcceptCore();
  EXPECT_EQ(Call(As::Member, "POST", "/stop").body, "");
  // Checked without polling: /stop must not answer before core has ended.
  EXPECT_FALSE(Alive(core));
}

TEST_F(HelperTest, OnlyTheAllowedFileRuns) {
  Allow(FAKE_CORE_BINARY);
  const std::string allowed = Sha256(ReadFile(FAKE_CORE_BINARY));
  ASSERT_EQ(Start(As::Root, FAKE_CORE_BINARY, "sleep"), "");
  pid_t running = RunningCore();

  fs::path tampered = dir_ / "tampered";
  // One byte appended to the end leaves the program runnable, so only the digest check can refuse
  // it.
  WriteFile(tampered, ReadFile(FAKE_CORE_BINARY) + "x", 0755);
  EXPECT_EQ(Start(As::Root, tampered, "sleep"), Mismatch(Sha256(ReadFile(tampered)), allowed));
  EXPECT_EQ(Start(As::Root, "/nonexistent/core", "sleep"), Mismatch("", allowed));
  EXPECT_EQ(Start(As::Root, dir_.string(), "sleep"), Mismatch("", allowed));
  EXPECT_TRUE(Alive(running)) << "a refused start leaves the running core alone";

  // A copy its owner may rewrite in place runs from a sealed snapshot.
  fs::path own = dir_ / "own_core";
  fs::copy_file(FAKE_CORE_BINARY, own);
  // 65534 is nobody, the user that As::Member calls as, so the caller owns this file and could
  // change it after the check.
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  ASSERT_EQ(Start(As::Member, own, "sleep"), "");
  pid_t core = RunningCore();
  // For a program run from memory the exe link starts with "/memfd:" instead of the path asked
  // for; rfind with position 0 tests for a prefix.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(core) + "/exe").string().rfind("/memfd:", 0), 0u);

  // The path flips between the allowed file and a script; whatever the
  // timing, only the file whose digest was checked is ever executed.
  fs::path good = dir_ / "good", bad = dir_ / "bad", flip = dir_ / "flip", marker = dir_ / "marker";
  fs::copy_file(FAKE_CORE_BINARY, good);
  WriteFile(bad, "#!/bin/sh\ntouch " + marker.string() + "\n", 0755);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Even rounds install good, odd ones bad. Renaming a fresh link over flip swaps the file in
    // one step, so after the first round the path always exists. The alternation is needed: rename
    // does nothing if both names are links to the same file, and the leftover flip.tmp would make
    // the next link fail.
    for (int i = 0; !stop; ++i) {
      fs::path tmp = dir_ / "flip.tmp";
      ::link((i % 2 ? bad : good).c_str(), tmp.c_str());
      ::rename(tmp.c_str(), flip.c_str());
    }
  });
  int started = 0;
  for (int i = 0; i < 40; ++i) {
    std::string answer = Start(As::Root, flip, "exit");
    if (answer.empty()) ++started;
    else EXPECT_EQ(answer.rfind("The SHA256 hash", 0), 0u) << answer;
  }
  stop = true;
  flipper.join();
  // Guards against an empty success, where the helper refused all forty starts and the marker is
  // missing for that reason.
  EXPECT_GT(started, 0);
  // Gives a wrongly started script the time to create the marker.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HelperTest, StopWaitsAGracePeriodAndTheLogKeepsTheLastLines) {
  Allow(FAKE_CORE_BINARY);
  ASSERT_EQ(Start(As::Root, FAKE_CORE_BINARY, "101"), "");
  pid_t core = RunningCore();
  std::string want;
  for (int i = 2; i <= 101; ++i) want += (i > 2 ? "\n" : "") + ("line " + std::to_string(i) + "\n");
  ASSERT_TRUE(WaitFor([&] { return Call(As::Root, "GET", "/logs").body == want; }))
      << Call(As::Root, "GET", "/logs").body;

  // The stand-in ignores SIGTERM: the helper waits its grace of one second, then kills.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(As::Root, "POST", "/stop").body, "");
  // A little under the full second, to allow for timer tolerance; a helper that killed at once
  // would still fail.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
  EXPECT_FALSE(Alive(core));

  // Long lines are cut, bytes that aren't UTF-8 replaced, a last unended line kept.
  ASSERT_EQ(Start(As::Root, FAKE_CORE_BINARY, "odd"), "");
  // The 10000 x's are cut to 4096, and the bytes FF and FE each become U+FFFD, which is EF BF BD
  // in UTF-8.
  std::string tail = std::string(4096, 'x') + "\n\n\xEF\xBF\xBD\xEF\xBF\xBD bad\n\nlast, unterminated\n";
  std::string logs;
  ASSERT_TRUE(WaitFor([&] {
    logs = Call(As::Root, "GET", "/logs").body;
    // The size is checked first, since the subtraction would wrap around for a shorter log.
    return logs.size() >= tail.size() && logs.compare(logs.size() - tail.size(), tail.size(), tail) == 0;
  })) << logs.substr(logs.size() > 200 ? logs.size() - 200 : 0);
  EXPECT_EQ(logs.rfind("line 5\n", 0), 0u) << "a hundred lines in all";
}

TEST_F(HelperTest, ReplaceCoreTakesOnlySignedPackages) {
  fs::create_directories(dir_ / "pkg");
  // The signature is expected next to the package, under the same name with .sig added.
  fs::path package = dir_ / "pkg" / "core", sig = dir_ / "pkg" / "core.sig";
  fs::copy_file(FAKE_CORE_BINARY, package);
  const std::string digest = Sha256(ReadFile(package));
  // Has to equal the path the helper got as --core; any other target is refused even with a valid
  // signature.
  const std::string target = (dir_ / "core").string();
  auto replace = [&](const std::string& to) {
    return Call(As::Member, "POST", "/replace_core",
                R"({"pending":")" + package.string() + R"(","target":")" + to + R"("})")
        .body;
  };
  // A valid key of the same kind that the helper wasn't told to trust.
  Key stranger = NewKey();
  struct Case {
    const char* name;
    std::optional<std::string> signature;
    std::string target;
    std::string answer;
  } cases[] = {
      {"unsigned", std::nullopt, target,
       "replace_core failed: no signature: " + sig.string() + ": No such file or directory"},
      {"signed by another key", Sign(stranger.get(), digest), target,
       "replace_core failed: the package signature does not verify"},
      {"signature of other content", Sign(key_.get(), std::string(64, '0')), target,
       "replace_core failed: the package signature does not verify"},
      {"not a signature", "garbage", target, "replace_core failed: the package signature does not verify"},
      {"another target", Sign(key_.get(), digest), "/etc/passwd",
       "replace_core failed: target is not the installed core " + target},
  };
  const std::string built_in = Call(As::Root, "GET", "/ping").body;
  for (const auto& c : cases) {
    fs::remove(sig);
    if (c.signature) WriteFile(sig, *c.signature);
    EXPECT_EQ(replace(c.target), c.answer) << c.name;
    // A refusal must leave no trace: no file at the target, and below, no change of the allowed
    // digest.
    EXPECT_FALSE(fs::exists(target)) << c.name;
    EXPECT_EQ(Call(As::Root, "GET", "/ping").body, built_in) << c.name;
  }
  WriteFile(sig, Sign(key_.get(), digest));
  EXPECT_EQ(replace(target), "");
  EXPECT_EQ(ReadFile(target), ReadFile(package));
  // Installing the package also makes its digest the allowed one, which is why the start below
  // works without Allow.
  EXPECT_EQ(Call(As::Root, "GET", "/ping").body, digest);
  EXPECT_EQ(Start(As::Member, target, "sleep"), "");
  EXPECT_EQ(Status(RunningCore(), "Uid"), "65534\t65534\t65534\t65534");
}

// A free TCP port below 1024 on loopback, which only CAP_NET_BIND_SERVICE may bind.
std::uint16_t FreeLowPort() {
  for (std::uint16_t port = 1000; port < 1024; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

// True once something listens on the port; meant for polling, as a refused connection just gives
// false.
bool Connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(HelperTest, CliRunsCoreThroughTheHelperForAnOrdinaryUser) {
  std::uint16_t port = FreeLowPort();
  ASSERT_NE(port, 0);
  WriteFile(dir_ / "profile.yaml", "mixed-port: " + std::to_string(port) +
                                       "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nrules:\n  - MATCH,DIRECT\n");
  fs::create_directories(dir_ / "home");
  // The cli and core run as nobody, who couldn't write to a directory owned by root.
  ASSERT_EQ(::chown((dir_ / "home").c_str(), 65534, 65534), 0);
  std::vector<std::string> argv = Prefix(As::Member);
  argv.insert(argv.end(), {CLI_BINARY, "run", (dir_ / "profile.yaml").string(), "--home", (dir_ / "home").string(),
                           "--core", CORE_BINARY, "--helper", socket_});
  // setpriv replaces itself with the cli and keeps the process ID, so the SIGINT sent to cli.Pid()
  // below reaches the cli itself.
  Process cli = Process::Spawn(argv);
  // nobody's core binds a port below 1024: the helper gave it the right to.
  // Its notice shows that the cli is past its start, with its own handling
  // of Ctrl-C in place.
  ASSERT_TRUE(WaitFor(
      [&] { return Connects(port) && cli.Stdout().find("kernel running") != std::string::npos; }, 30s))
      << cli.Stdout() << cli.Stderr();
  // Looks among the helper's children, so it also shows that the helper started this core and not
  // the cli.
  pid_t core = RunningCore();
  EXPECT_EQ(Status(core, "Uid"), "65534\t65534\t65534\t65534");
  ::kill(cli.Pid(), SIGINT);
  EXPECT_EQ(cli.Wait(30s), 0) << cli.Stderr();
  // Polled, because core notices the closed channel on its own and may end a little after the cli.
  EXPECT_TRUE(WaitFor([&] { return !Alive(core); })) << "core ends with its channel";
}

}  // namespace
}  // namespace vornik::test
