// The external controller end to end: core loaded over the control channel
// with a profile that names the controller, then curl and a WebSocket client
// against it, with and without the secret and from hostile pages.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;
// Both the profile and Bearer's default use this value. The bearer test spells its near misses out
// by hand, so a new value here means new literals there.
constexpr const char* kSecret = "s3cret";

// A status of 0 means that no HTTP answer came back at all: curl then prints 000 as the code.
// Several tests use exactly that as proof that nothing listens on a port.
struct Answer {
  int status = 0;
  std::string body;
  std::string headers;
};

// One request through curl; headers are "Name: value".
Answer Http(int port, const std::string& method, const std::string& target, std::vector<std::string> headers = {},
            const std::string& body = {}, const std::string& body_file = {}) {
  // --path-as-is stops curl from resolving "..", without which the dashboard traversal cases would
  // be flattened before they were sent. "-D -" puts the headers on stdout in front of the body,
  // and -w adds a newline and the status code after it, so one stream carries all three parts.
  std::vector<std::string> argv{"curl", "-s", "--path-as-is", "--max-time", "10", "-X", method, "-D", "-",
                                "-w", "\n%{http_code}"};
  // A "Host: ..." entry replaces the Host header curl would build itself, which lets a test pose
  // as a page reached under another name.
  for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
  // An empty body adds no data option, so the request goes out without one. curl reads a value
  // that starts with '@' as a file name, so an inline body must not start with it.
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  // Large bodies go through a file because a megabyte in a single argument can exceed what the
  // system accepts when it starts a process.
  if (!body_file.empty()) argv.insert(argv.end(), {"--data-binary", "@" + body_file});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  auto p = Process::Spawn(argv);
  // Longer than curl's own limit of 10 seconds, so a hanging request normally ends by curl's
  // timeout and not by this one.
  p.Wait(std::chrono::seconds(20));
  std::string out = p.Stdout();
  Answer a;
  // The last newline is the one -w added, so newlines of the body itself survive: "null\n"
  // followed by "\n200" gives the body "null\n" and status 200.
  auto last = out.rfind('\n');
  if (last == std::string::npos) return a;
  a.status = std::atoi(out.c_str() + last + 1);
  out.resize(last);
  // Headers of the final answer end at the last blank line before the body.
  auto split = out.find("\r\n\r\n");
  // Drops interim answers. With "HTTP/1.1 100 Continue", a blank line and then "HTTP/1.1 204 ...",
  // the text after the first blank line is again a status line, so the first head is erased and
  // the search starts over. Without this the real headers would end up in the body.
  while (split != std::string::npos && out.compare(0, 5, "HTTP/") == 0 && out.find("HTTP/", split + 4) == split + 4) {
    out.erase(0, split + 4);
    split = out.find("\r\n\r\n");
  }
  // When curl got no answer there is no blank line to find, and headers and body stay empty beside
  // status 0.
  if (split != std::string::npos) {
    a.headers = out.substr(0, split);
    a.body = out.substr(split + 4);
  }
  return a;
}

std::string Bearer(const std::string& secret = kSecret) { return "Authorization: Bearer " + secret; }

// The WebSocket client's output: status line, then one line per frame.
std::vector<std::string> WebSocket(int port, const std::string& target, int frames, double seconds,
                                   std::vector<std::string> headers = {}) {
  // The client takes its arguments by position: port, target, number of frames, time limit in
  // seconds, then any extra request headers.
  std::vector<std::string> argv{"python3", WS_CLIENT, std::to_string(port), target, std::to_string(frames),
                                std::to_string(seconds)};
  argv.insert(argv.end(), headers.begin(), headers.end());
  auto p = Process::Spawn(argv);
  // The client gets its own time limit plus ten seconds to start and finish: 1.5 seconds becomes
  // 11500 ms.
  p.Wait(std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 10000));
  std::vector<std::string> lines;
  std::string out = p.Stdout(), line;
  for (char c : out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  // Keeps a last line that has no newline. A stream that delivered all its frames gives at least
  // one line more than the frames asked for, which is why the tests expect 3 lines for 2 frames.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Polls until the port gives any HTTP answer, up to 100 tries with 100 ms between them. Even a 401
// counts, so this proves that a server is up and not that the secret was accepted. Tests call it
// after Load, whose return value alone does not show that the port is open.
bool Answers(int port) {
  for (int i = 0; i < 100; ++i) {
    if (Http(port, "GET", "/", {Bearer()}).status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Each test gets its own core, an empty home directory and an unused port. A test normally calls
// Load and then Answers before it sends requests; Load can be called again to replace the profile
// while the core keeps running.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    ui.Start();
    // The process id keeps parallel test processes apart. Tests within one process share the path,
    // so it is cleared before use as well as in TearDown.
    home = fs::temp_directory_path() / ("route-home-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "ui" / "assets");
    std::ofstream(home / "ui" / "index.html") << "<html>dashboard</html>";
    std::ofstream(home / "ui" / "assets" / "app.js") << "console.log(1)";
    // Lies beside the dashboard directory, not in it: the traversal cases try to reach this file,
    // and the last test checks that it survives a refused update.
    std::ofstream(home / "secret.txt") << "profile secret";
    // A link inside the dashboard directory that leads out of it. Its path contains no "..", so a
    // check of the path text alone would not catch it.
    fs::create_symlink(home / "secret.txt", home / "ui" / "escape.txt");
    // The argument is JSON text passed as a JSON string, hence the two layers of quoting. A failed
    // ASSERT in SetUp makes gtest skip the test body, so no test runs against a core without a
    // home.
    ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})"))
                  .at("data"),
              true);
    port = FreePort();
  }
  void TearDown() override { fs::remove_all(home); }

  // Loads a profile into the running core and returns its error text, empty on success. The text
  // is pasted together without escaping, so arguments must not contain quotes or backslashes that
  // JSON would need escaped. A non-empty extra must be complete members with a trailing comma,
  // because "proxies" follows directly.
  std::string Load(int controller_port, const std::string& secret, const std::string& host = "127.0.0.1",
                    const std::string& extra = "", const std::string& ui_dir = "ui") {
    // The tests lean on details of this profile. The rules' order matters: example.com is index 0
    // and port 9 index 1, and the route table checks both. "blocked" points to local port 9 so
    // that its delay tests fail, and the REJECT rule for the release host makes the upgrade
    // request fail without going out.
    std::string profile = R"({"config":{"mode":"rule","external-controller":")" + host + ":" +
                          std::to_string(controller_port) + R"(","secret":")" + secret +
                          R"(","external-ui":")" + ui_dir + R"(",)" + extra +
                          R"("proxies":[{"name":"blocked","type":"socks5","server":"127.0.0.1","port":9}],)"
                          R"("proxy-groups":[{"name":"pick","type":"select","proxies":["DIRECT","blocked"]},)"
                          R"({"name":"auto","type":"url-test","proxies":["blocked"],"url":"http://127.0.0.1:9/"}],)"
                          R"("rules":["DOMAIN,example.com,pick","DST-PORT,9,REJECT","DOMAIN,releases.quorvex.dev,REJECT","MATCH,DIRECT"]}})";
    return std::string(ui.Call("setupConfig", json::string(profile)).at("data").as_string());
  }

  UiPeer ui;
  fs::path home;
  // Only a number picked in SetUp; nothing listens on it until a test passes it to Load.
  int port = 0;
};

TEST_F(Controller, BearerSecretIsComparedExactly) {
  ASSERT_EQ(Load(port, kSecret), "");
  ASSERT_TRUE(Answers(port));
  // The near misses each break a different shortcut: trimming spaces, ignoring the case of the
  // scheme, comparing only a prefix, comparing only lengths, or not requiring the separator.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{Bearer()}, 200},
      {{"Authorization: Bearer  s3cret"}, 401},  // two spaces
      {{"Authorization: bearer s3cret"}, 401},   // scheme in lower case
      {{"Authorization: Bearer s3cre"}, 401},    // shorter
      {{"Authorization: Bearer s3cref"}, 401},   // same length, last byte differs
      {{"Authorization: Bearers3cret"}, 401},    // no space
  };
  for (const auto& c : cases) {
    auto a = Http(port, "GET", "/", c.headers);
    EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "no header" : c.headers[0]);
    // The refusal is compared whole, including its final newline, so it cannot reveal which part
    // of the header was wrong.
    if (c.status == 401) EXPECT_EQ(a.body, "{\"message\":\"Unauthorized\"}\n");
  }
  EXPECT_EQ(Http(port, "GET", "/", {Bearer()}).body, "{\"hello\":\"vornik\"}\n");
}

TEST_F(Controller, RoutesAnswerWithTheirStatusAndText) {
  ASSERT_EQ(Load(port, kSecret), "");
  ASSERT_TRUE(Answers(port));
  std::string big = (home / "big.json").string();
  {
    // The inner scope closes the stream, so all bytes are on disk before curl reads the file.
    std::ofstream f(big);
    // 1048575 letters and two quotes make 1048577 bytes, one more than 1 MiB (1048576). The
    // content is valid JSON, so a refusal can only be due to its size.
    f << '"' << std::string(1048575, 'a') << '"';  // 1048577 bytes of valid JSON
  }
  // The rows run in order against one core, and later rows rely on earlier ones: "pick" reports
  // "blocked" only after the PUT, and /storage/k is null again only after its DELETE. Some pairs
  // pin down differences: timeout=40000 is a bad request for a single proxy but accepted for a
  // group, where it ends in 504. Disabling the unknown rule 999 is no error. Insert new rows with
  // this state in mind.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // a part of the answer's body
  } cases[] = {
      {"GET", "/version", "", 200, R"({"velk":true,"version":"v1.19.33"})"},
      {"GET", "/configs", "", 200, R"("mode":"rule")"},
      {"GET", "/proxies", "", 200, R"("pick":{)"},
      {"GET", "/proxies/pick", "", 200, R"("now":"DIRECT")"},
      {"GET", "/proxies/nope", "", 404, R"({"message":"Resource not found"})"},
      {"GET", "/proxies/DIRECT/delay?timeout=40000&url=http://127.0.0.1:9/", "", 400, "Body invalid"},
      {"GET", "/proxies/blocked/delay?timeout=2000&url=http://127.0.0.1:9/", "", 503,
       "An error occurred in the delay test"},
      {"PUT", "/proxies/DIRECT", R"({"name":"x"})", 400, "Must be a Selector"},
      {"PUT", "/proxies/pick", R"({"name":"nope"})", 400, "Selector update error: "},
      {"PUT", "/proxies/pick", "not json", 400, "Body invalid"},
      {"PUT", "/proxies/pick", R"({"name":"blocked"})", 204, ""},
      {"GET", "/proxies/pick", "", 200, R"("now":"blocked")"},
      {"DELETE", "/proxies/pick", "", 400, "Body invalid"},
      {"DELETE", "/proxies/auto", "", 204, ""},
      {"GET", "/group", "", 200, R"({"proxies":[)"},
      {"GET", "/group/pick", "", 200, R"("name":"pick")"},
      {"GET", "/group/DIRECT", "", 404, "Resource not found"},
      {"GET", "/group/auto/delay?timeout=40000&url=http://127.0.0.1:9/", "", 504, ""},
      {"GET", "/group/auto/delay?timeout=x", "", 400, "Body invalid"},
      {"GET", "/rules", "", 200, R"({"index":0,"type":"Domain","payload":"example.com","proxy":"pick","size":-1,)"},
      {"PATCH", "/rules/disable", R"({"999":true})", 204, ""},
      {"PATCH", "/rules/disable", R"({"1":true})", 204, ""},
      {"GET", "/rules", "", 200, R"("index":1,"type":"DstPort","payload":"9","proxy":"REJECT","size":-1,"extra":{"disabled":true)"},
      {"PATCH", "/rules/disable", "abc", 400, "Body invalid"},
      {"GET", "/connections", "", 200, R"("connections":[)"},
      {"DELETE", "/connections/not-tracked", "", 204, ""},
      {"DELETE", "/connections", "", 204, ""},
      {"POST", "/cache/dns/flush", "", 204, ""},
      {"POST", "/cache/fakeip/flush", "", 204, ""},
      {"GET", "/dns/query?name=example.com&type=aaaa", "", 500, "DNS section is disabled"},
      {"GET", "/storage/never", "", 200, "null\n"},
      {"PUT", "/storage/k", "abc", 400, "Body invalid"},
      {"PUT", "/storage/k", R"({"a":1})", 204, ""},
      {"GET", "/storage/k", "", 200, R"({"a":1})"},
      {"DELETE", "/storage/k", "", 204, ""},
      {"GET", "/storage/k", "", 200, "null\n"},
      {"PUT", "/configs", R"({"path":"relative.yaml"})", 400, "path is not a absolute path"},
      {"PUT", "/configs", R"({"path":"/etc/passwd"})", 400, "path is not subpath of home directory or SAFE_PATHS"},
      {"PUT", "/configs", R"({"payload":"mode: [nonsense"})", 400, ""},
      {"PATCH", "/configs", R"({"mode":"global","log-level":"warning"})", 204, ""},
      {"GET", "/configs", "", 200, R"("mode":"global")"},
      {"PATCH", "/configs", R"({"mode":"nowhere"})", 400, "Body invalid"},
      {"GET", "/logs?level=verbose", "", 400, "Body invalid"},
      {"GET", "/providers/proxies", "", 200, R"({"providers":{)"},
      {"GET", "/providers/proxies/nope", "", 404, "Resource not found"},
      {"GET", "/providers/rules", "", 200, R"({"providers":{}})"},
      {"GET", "/no/such/route", "", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto a = Http(port, c.method, c.target, {Bearer(), "Content-Type: application/json"}, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << a.body;
    // An empty want is found at position 0 of any body, so such rows check the status alone.
    EXPECT_NE(a.body.find(c.want), std::string::npos) << c.method << " " << c.target << " -> " << a.body;
    // 204 answers are left out, and so are the 404s, since the table holds both JSON ones and the
    // "404 page not found" text.
    if (c.status == 200 || (c.status >= 400 && c.status != 404))
      EXPECT_NE(a.headers.find("Content-Type: application/json"), std::string::npos) << c.target;
  }
  // The file goes to a route that accepts any valid JSON, as the table's earlier PUT of a small
  // object showed.
  auto too_big = Http(port, "PUT", "/storage/k", {Bearer()}, "", big);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.body, "{\"message\":\"payload exceeds 1MB limit\"}\n");
  // A reload from a payload replaces the running profile.
  auto reload = Http(port, "PUT", "/configs?force=true", {Bearer()},
                     R"({"payload":"mode: direct\nproxies: [{name: other, type: socks5, server: 127.0.0.1, port: 9}]\n"})");
  EXPECT_EQ(reload.status, 204) << reload.body;
  // The payload names no controller, yet these requests reach the same port: the running
  // controller outlives the reload. The proxy "other" and the change of mode from "global" to
  // "direct" show that the new profile is in force.
  EXPECT_NE(Http(port, "GET", "/proxies", {Bearer()}).body.find(R"("other":{)"), std::string::npos);
  EXPECT_NE(Http(port, "GET", "/configs", {Bearer()}).body.find(R"("mode":"direct")"), std::string::npos);
}

TEST_F(Controller, WithoutSecretOnlyOwnPagesOnLoopbackGetIn) {
  ASSERT_EQ(Load(port, ""), "");
  ASSERT_TRUE(Answers(port));
  std::string own = "http://127.0.0.1:" + std::to_string(port);
  // With no secret, the Origin and Host headers decide. The own origin with ".evil.example"
  // appended defeats a prefix comparison, and port 1 shows that the port is part of the origin.
  // "null" is what browsers send for opaque origins such as sandboxed frames. A rebound name
  // resolves to loopback, so only the Host header gives it away.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{"Origin: " + own}, 200},
      {{"Origin: http://localhost:" + std::to_string(port)}, 200},
      {{"Origin: http://evil.example"}, 403},
      {{"Origin: " + own + ".evil.example"}, 403},
      {{"Origin: http://127.0.0.1:1"}, 403},
      {{"Origin: null"}, 403},
      {{"Host: evil.example:" + std::to_string(port)}, 403},  // a rebound name
      {{"Host: localhost:" + std::to_string(port)}, 200},
  };
  for (const auto& c : cases) {
    auto a = Http(port, "GET", "/configs", c.headers);
    EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "no header" : c.headers[0]);
    // A refused page must not get the header that would let its script read the answer.
    if (c.status == 403) EXPECT_EQ(a.headers.find("Access-Control-Allow-Origin"), std::string::npos);
  }
  EXPECT_NE(Http(port, "GET", "/", {"Origin: " + own}).headers.find("Access-Control-Allow-Origin: " + own),
            std::string::npos);

  // Beyond loopback it does not listen at all without a secret.
  int wide = FreePort();
  // The load itself still succeeds: the refusal to listen shows up only in the core's output,
  // which is searched below.
  ASSERT_EQ(Load(wide, "", "0.0.0.0"), "");
  // Absence cannot be polled for, so the core gets a fixed time in which a listener would have
  // appeared before the port is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Http(wide, "GET", "/").status, 0);
  EXPECT_NE(ui.Core().Stdout().find("External controller refuses to listen on 0.0.0.0:" + std::to_string(wide)),
            std::string::npos);
  EXPECT_EQ(Http(port, "GET", "/").status, 0) << "the previous controller closed";
}

TEST_F(Controller, CrossOriginFollowsTheAllowList) {
  // The extra text ends in a comma because Load puts it in front of further members.
  ASSERT_EQ(Load(port, kSecret, "127.0.0.1", R"("external-controller-cors":{"allow-origins":["http://dash.example"]},)"),
            "");
  ASSERT_TRUE(Answers(port));
  // Sent without the secret although the profile sets one: browsers attach no credentials to a
  // preflight, so it has to be answered before authorization.
  auto preflight = Http(port, "OPTIONS", "/proxies",
                        {"Origin: http://dash.example", "Access-Control-Request-Method: PUT",
                         "Access-Control-Request-Headers: authorization"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_NE(preflight.headers.find("Access-Control-Allow-Origin: http://dash.example"), std::string::npos);
  EXPECT_NE(preflight.headers.find("Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE"), std::string::npos);
  EXPECT_NE(preflight.headers.find("Access-Control-Allow-Headers: Content-Type, Authorization"), std::string::npos);
  EXPECT_NE(preflight.headers.find("Access-Control-Max-Age: 300"), std::string::npos);
  EXPECT_EQ(preflight.headers.find("Private-Network"), std::string::npos);
  // The answer's status is left open here. What blocks the page is the missing allow header, since
  // a browser then refuses the real request.
  auto other = Http(port, "OPTIONS", "/proxies", {"Origin: http://evil.example", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(other.headers.find("Access-Control-Allow-Origin"), std::string::npos);
}

TEST_F(Controller, DashboardFilesStayInsideTheirDirectory) {
  ASSERT_EQ(Load(port, kSecret), "");
  ASSERT_TRUE(Answers(port));
  // No request in this test carries the secret: a browser has to be able to load the dashboard
  // before it can ask the user for one.
  auto redirect = Http(port, "GET", "/ui");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_NE(redirect.headers.find("Location: /ui/"), std::string::npos);
  // "/ui/assets/../index.html" names a file inside the directory and still gets 404, so ".." is
  // refused as such and not resolved. %2e is "." and %2f is "/": the longest case decodes to
  // "assets/../../secret.txt", which would be the file next to the dashboard directory. Every
  // refusal has the same text as a missing file, so it does not tell whether the target exists.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/ui/", 200, "<html>dashboard</html>"},
      {"/ui/assets/app.js", 200, "console.log(1)"},
      {"/ui/assets/../index.html", 404, "404 page not found\n"},
      {"/ui/../secret.txt", 404, "404 page not found\n"},
      {"/ui/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/ui/assets%2f..%2f..%2fsecret.txt", 404, "404 page not found\n"},
      {"/ui/escape.txt", 404, "404 page not found\n"},  // a link out of the directory
      {"/ui/missing.js", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto a = Http(port, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

TEST_F(Controller, StreamsSendRecordsOverWebSocketAndChunkedHttp) {
  ASSERT_EQ(Load(port, kSecret), "");
  ASSERT_TRUE(Answers(port));
  // Browser scripts cannot set headers on a WebSocket, so the secret may also come in the query.
  std::string token = std::string("token=") + kSecret;

  auto traffic = WebSocket(port, "/traffic?" + token, 2, 5);
  // The status line and two frames. ASSERT is needed, as the lines below index into the vector.
  ASSERT_GE(traffic.size(), 3u);
  EXPECT_EQ(traffic[0], "HTTP/1.1 101 Switching Protocols");
  // rfind with position 0 looks only at the start, so this is a prefix test.
  EXPECT_EQ(traffic[1].rfind(R"({"up":)", 0), 0u) << traffic[1];
  EXPECT_NE(traffic[1].find(R"("downTotal":)"), std::string::npos);

  auto memory = WebSocket(port, "/memory", 2, 5, {Bearer()});
  ASSERT_GE(memory.size(), 3u);
  // The first record is all zeros and the second must differ, so a client has to read at least two
  // to see a real value.
  EXPECT_EQ(memory[1], R"({"inuse":0,"oslimit":0})");
  EXPECT_NE(memory[2], R"({"inuse":0,"oslimit":0})");

  // A wrong token fails even with the right header.
  auto wrong = WebSocket(port, "/logs?token=nope", 1, 3, {Bearer()});
  ASSERT_GE(wrong.size(), 2u);
  EXPECT_EQ(wrong[0], "HTTP/1.1 401 Unauthorized");

  // Handshake refusals, checked in order, as plain text.
  std::vector<std::string> ws{Bearer(), "Upgrade: websocket", "Connection: keep-alive, Upgrade"};
  // Each row passes the checks before the one it fails: the short key comes with a good version,
  // and the bad versions come with a well-formed key. An unsupported version gives 426, a missing
  // one 400.
  struct Refusal {
    std::vector<std::string> extra;
    int status;
    std::string text;
  } refusals[] = {
      {{"Sec-WebSocket-Key: short", "Sec-WebSocket-Version: 13"}, 400, "handshake error: bad Sec-WebSocket-Key header"},
      {{"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 8"}, 426,
       "handshake error: bad Sec-WebSocket-Version header"},
      {{"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 400, "handshake error: bad Sec-WebSocket-Version header"},
  };
  for (const auto& r : refusals) {
    auto headers = ws;
    headers.insert(headers.end(), r.extra.begin(), r.extra.end());
    auto a = Http(port, "GET", "/memory", headers);
    EXPECT_EQ(a.status, r.status) << r.text;
    EXPECT_EQ(a.body, r.text);
    // Compares two booleans: the header naming the supported version must be there for 426 and
    // absent otherwise.
    EXPECT_EQ(a.headers.find("Sec-WebSocket-Version: 13") != std::string::npos, r.status == 426) << a.headers;
  }

  // interval=0 is clamped: a handful of snapshots a second, not thousands.
  auto fast = WebSocket(port, "/connections?interval=0&" + token, 1000, 1.5);
  // The client asked for 1000 frames in 1.5 seconds, so the time limit and not the count is meant
  // to end it. The lines include the status line, so at most 39 of them are frames.
  ASSERT_GE(fast.size(), 2u);
  EXPECT_NE(fast[1].find(R"("connections":[)"), std::string::npos);
  EXPECT_LE(fast.size(), 40u);
  auto bad_interval = WebSocket(port, "/connections?interval=soon&" + token, 1, 3);
  ASSERT_GE(bad_interval.size(), 2u);
  // A bad interval is refused before the upgrade, so the client sees an ordinary HTTP error
  // followed by its body.
  EXPECT_EQ(bad_interval[0], "HTTP/1.1 400 Bad Request");
  EXPECT_NE(bad_interval[1].find("Body invalid"), std::string::npos);

  // Warning lines only, in the structured form; the info line of the same
  // request stays out.
  std::vector<std::string> logs;
  // The call blocks until a frame arrives or 8 seconds pass, so it runs on its own thread while
  // the main one causes the log line.
  std::thread reader([&] { logs = WebSocket(port, "/logs?level=warning&format=structured&" + token, 1, 8); });
  // Gives the client time to connect, so that it is already listening when the warning is logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Http(port, "POST", "/upgrade", {Bearer()}).status, 500);
  // Must come before logs is read: the thread writes to that vector.
  reader.join();
  // Only one frame was requested, so an info line that slipped through the level filter would take
  // this place and fail the check below.
  ASSERT_GE(logs.size(), 2u);
  // The release server is refused by the rules: no name leaves the machine.
  EXPECT_NE(logs[1].find(R"("level":"warn","message":"get latest version: )"), std::string::npos) << logs[1];
  EXPECT_NE(logs[1].find(R"("fields":[])"), std::string::npos);

  // Chunked HTTP: one JSON object per line.
  auto p = Process::Spawn({"curl", "-s", "-N", "--max-time", "2.5", "-H", Bearer(),
                           "http://127.0.0.1:" + std::to_string(port) + "/traffic"});
  // The stream has no end of its own; curl's limit of 2.5 seconds closes it, and what arrived by
  // then is still on stdout.
  p.Wait(std::chrono::seconds(10));
  std::string out = p.Stdout();
  EXPECT_EQ(out.rfind(R"({"up":)", 0), 0u) << out;
  // A closing brace, a newline and the next object prove that at least two records came, each on
  // its own line.
  EXPECT_NE(out.find("}\n{\"up\":"), std::string::npos) << out;
}

TEST_F(Controller, ReCreatedOnEveryControllerChange) {
  ASSERT_EQ(Load(port, kSecret), "");
  ASSERT_TRUE(Answers(port));
  // An open stream ends with its server.
  std::vector<std::string> stream;
  // Asks for far more than it should get: 100 frames or 20 seconds. If the old server left the
  // stream open, the reader would run past the 10 seconds allowed below.
  std::thread reader([&] { stream = WebSocket(port, std::string("/traffic?token=") + kSecret, 100, 20); });
  // Lets the stream open before the change; otherwise the client could find the port already
  // closed and end early for the wrong reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int next = FreePort();
  // Taken before the update, so the limit covers the change of address, the wait for the new port
  // and the end of the stream.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ui.Call("updateConfig", json::string(R"({"external-controller":"127.0.0.1:)" + std::to_string(next) +
                                                R"("})"))
                .at("data"),
            "");
  ASSERT_TRUE(Answers(next));
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the stream ended with its server";
  EXPECT_EQ(Http(port, "GET", "/", {Bearer()}).status, 0);
  // An empty address turns the controller off without starting another.
  EXPECT_EQ(ui.Call("updateConfig", json::string(R"({"external-controller":""})")).at("data"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Http(next, "GET", "/", {Bearer()}).status, 0);
}

// Archives served by a local http.server, as a dashboard host would.
struct ArchiveHost {
  ArchiveHost() : port(FreePort()) {
    dir = fs::temp_directory_path() / ("route-archives-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto make = Process::Spawn({"python3", MAKE_ARCHIVES, dir.string()});
    // gtest's ASSERT macros cannot be used in a constructor, so the result is kept for the test to
    // check.
    made = make.Wait(std::chrono::seconds(120)) == 0;
    // The process starts only after the archives exist, so the member is an optional filled in
    // here.
    server.emplace(Process::Spawn(
        {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir.string()}));
    // page.html doubles as the sign that the server is up and as the "not an archive" case below.
    for (int i = 0; i < 100 && Http(port, "GET", "/page.html").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~ArchiveHost() { fs::remove_all(dir); }
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
  int port;
  bool made = false;
  fs::path dir;
  std::optional<Process> server;
};

// A missing file reads as an empty string, so a comparison with expected content fails instead of
// throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Controller, DashboardIsDownloadedAndSwappedInSafely) {
  ArchiveHost host;
  ASSERT_TRUE(host.made);
  // Builds a member for Load's extra argument, trailing comma included.
  auto url = [&](const std::string& archive) { return R"("external-ui-url":")" + host.Url(archive) + R"(",)"; };
  // Into a missing directory on its own; the zip's single top folder is
  // the dashboard.
  ASSERT_EQ(Load(port, kSecret, "127.0.0.1", url("good.zip"), "dash"), "");
  ASSERT_TRUE(Answers(port));
  // The load returns without waiting for the download, so the file is polled for, with about ten
  // seconds allowed.
  for (int i = 0; i < 100 && !fs::exists(home / "dash" / "index.html"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Read(home / "dash" / "index.html"), "<html>v2</html>");
  // Read without another wait: once index.html can be seen, the rest of the dashboard has to be in
  // place too.
  EXPECT_EQ(Read(home / "dash" / "assets" / "app.js"), "console.log(2)");

  // Each archive fails at a different point: file type, entry path, number of entries or unpacked
  // size. An empty failure text matches any message.
  struct Case {
    std::string archive;
    std::string failure;
  } cases[] = {
      {"page.html", "can't extract compressed file: unknown or unsupported file type"},
      {"climb.zip", "invalid file path: "},
      {"absolute.tar.gz", "invalid file path: "},
      {"many.zip", "more than 20000 entries"},
      {"bomb.tar.gz", "unpacks to more than"},
      {"missing.zip", ""},  // the status is not looked at: a 404 page is no archive
  };
  // The archive's address is part of the profile, so every case loads a new one. The directory
  // still holds the first download, which makes an unwanted change visible.
  for (const auto& c : cases) {
    ASSERT_EQ(Load(port, kSecret, "127.0.0.1", url(c.archive), "dash"), "");
    ASSERT_TRUE(Answers(port));
    auto a = Http(port, "POST", "/upgrade/ui", {Bearer()});
    EXPECT_EQ(a.status, 500) << c.archive;
    EXPECT_NE(a.body.find(c.failure), std::string::npos) << c.archive << ": " << a.body;
    EXPECT_EQ(Read(home / "dash" / "index.html"), "<html>v2</html>") << "a failed update keeps the dashboard";
  }
  // Both paths lie outside the dashboard directory, one absolute and one in its parent, where an
  // entry escaping the unpacking would leave a file.
  EXPECT_FALSE(fs::exists("/tmp/vornik-absolute-evil.txt"));
  EXPECT_FALSE(fs::exists(home / "evil.txt"));

  // A tar with a setuid file and links: the file loses its bits, the links
  // are not made, the old content is gone.
  ASSERT_EQ(Load(port, kSecret, "127.0.0.1", url("good.tar.gz"), "dash"), "");
  ASSERT_TRUE(Answers(port));
  auto a = Http(port, "POST", "/upgrade/ui", {Bearer()});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Read(home / "dash" / "index.html"), "<html>tar</html>");
  // The zip had brought this directory and the tar did not, so an update replaces the old content
  // and does not merge into it.
  EXPECT_FALSE(fs::exists(home / "dash" / "assets"));
  auto perms = fs::status(home / "dash" / "tool.sh").permissions();
  // Masks the mode with the setuid and setgid bits and the write bits for group and others; none
  // of them may remain.
  EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::others_write | fs::perms::group_write),
            fs::perms::none);
  // symlink_status looks at the link itself. A plain exists would follow it and report a dangling
  // link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "dash" / "passwd")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "dash" / "shadow")));
  EXPECT_EQ(Http(port, "GET", "/ui/").status, 200) << "served from where the profile put it";

  // The home directory is never a dashboard directory: the profile, cache
  // and providers would go with the old content.
  ASSERT_EQ(Load(port, kSecret, "127.0.0.1", url("good.zip"), "."), "");
  ASSERT_TRUE(Answers(port));
  a = Http(port, "POST", "/upgrade/ui", {Bearer()});
  // The archive is the one that worked at the start, so the refusal is due to the directory "."
  // alone.
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("choose a directory of its own"), std::string::npos) << a.body;
  EXPECT_EQ(Read(home / "secret.txt"), "profile secret");
}

}  // namespace
}  // namespace vornik::test
