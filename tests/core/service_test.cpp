// "serviceStatus" through core as the UI sends it, against an HTTPS origin
// that answers in each service's name (its names mapped to loopback by the
// profile, its certificate from a test CA the profile trusts). Runs in a
// network namespace of its own: port 443 there is the test's.
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/component/ca/pki.h"
#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;

// Answers "METHOD host/path" from routes.json, read on every request; logs
// each request with its body.
constexpr const char* kOrigin = R"py(
import http.server, json, ssl, sys, time
routes, cert, key, log = sys.argv[1:5]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def any(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        key = self.command + " " + self.headers["Host"].split(":")[0] + self.path
        with open(log, "a") as f: f.write(key + " " + body + "\n")
        r = json.load(open(routes)).get(key, {"status": 404})
        time.sleep(r.get("sleep", 0))
        b = r.get("body", "").encode()
        self.send_response(r["status"])
        for k, v in r.get("headers", {}).items(): self.send_header(k, v)
        self.send_header("Content-Length", str(len(b)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(b)
    do_GET = do_POST = any
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 443), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)py";

const std::vector<std::string> kHosts{
    "www.google.com",   "github.com",         "www.youtube.com",    "ios.chat.openai.com",
    "chatgpt.com",      "api.openai.com",     "claude.ai",          "gemini.google.com",
    "www.netflix.com",  "disney.api.edge.bamgrid.com",              "www.primevideo.com",
    "www.spotify.com",  "www.tiktok.com",     "discord.com",        "www.gosuslugi.ru",
    "online.sberbank.ru", "vk.com",           "ya.ru",              "www.kinopoisk.ru",
    "127.0.0.1"};

// The reply carries its list as JSON text inside a string, so it is parsed a second time. Keying
// by id folds duplicates together, so the size checked later counts distinct services. A malformed
// list records a failure and gives an empty object.
json::object ByID(const json::object& reply) {
  auto list = json::Parse(std::string(reply.at("data").as_string()));
  EXPECT_TRUE(list && list->is_array()) << json::Write(reply);
  json::object out;
  if (list && list->is_array())
    for (const auto& item : list->as_array()) out[item.at("id").as_string()] = item;
  return out;
}

// Folds an item into "status/region/d" so that one string compare covers all three. A missing
// region leaves the middle empty, and "-" stands for no delay, as in "timeout//-". Only the
// presence of the delay is kept, since its value changes from run to run.
std::string Show(const json::value& item) {
  const auto& o = item.as_object();
  std::string s(o.at("status").as_string());
  s += "/";
  if (auto* r = o.if_contains("region")) s += std::string(r->as_string());
  s += o.contains("delay") ? "/d" : "/-";
  return s;
}

TEST(ServiceStatus, CheckersThroughCore) {
  if (FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  // This has to precede every spawn and socket: child processes inherit the namespace of the
  // thread that starts them. A new namespace has its loopback interface down, so it is brought up
  // next.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot create a network namespace";
  ASSERT_EQ(std::system("ip link set lo up"), 0);

  ca::test::TempDir dir;
  auto root = ca::test::MakeCert({.common_name = "Service Test Root", .ca = true});
  std::vector<std::string> names(kHosts.begin(), kHosts.end() - 1);
  auto leaf = ca::test::MakeCert({.common_name = "services", .dns = names, .ips = {"127.0.0.1"}}, &root);
  json::object routes;
  // The key must match what the origin builds from a request, query string included, because it is
  // looked up whole. A request with no entry is answered 404, and a second route with the same key
  // replaces the first.
  auto route = [&](const std::string& key, int status, std::string body = {}, json::object headers = {},
                   double sleep = 0) {
    json::object r;
    r["status"] = status;
    r["body"] = body;
    r["headers"] = std::move(headers);
    r["sleep"] = sleep;
    routes[key] = std::move(r);
  };
  route("GET www.google.com/generate_204", 204);
  // The 3 s sleep outlasts the 1500 ms timeout of the full run, which is why vk is expected as
  // "timeout" with no delay.
  route("GET vk.com/", 200, "", {}, 3.0);
  // A certificate-blind probe must not follow a redirect into the user's
  // own network, where a 200 would read as "available".
  route("GET www.gosuslugi.ru/", 302, "", {{"Location", "https://127.0.0.1/inside"}});
  // The redirect target does answer 200, so following it would show up both in the status and in
  // the request log read at the end.
  route("GET 127.0.0.1/inside", 200);
  route("GET www.netflix.com/title/81280792", 200);
  route("GET www.netflix.com/title/70143836", 404);
  // The region is read from the redirect's path: "/jp-en/" becomes JP. The 404 for one of the
  // other titles must not change the "available" verdict.
  route("GET www.netflix.com/title/80018499", 301, "", {{"Location", "https://www.netflix.com/jp-en/title/80018499"}});
  route("GET www.spotify.com/api/content/v1/country-selector?platform=web&format=json", 302, "",
        {{"Location", "/de-en/select"}});
  route("GET www.spotify.com/de-en/select", 200, "{}");
  // The plus sign is deliberate. In a form body it has to be sent as %2B, and the log check at the
  // end looks for subject_token=a%2Bb.
  route("POST disney.api.edge.bamgrid.com/devices", 200, R"({"assertion":"a+b"})");
  route("POST disney.api.edge.bamgrid.com/token", 200, R"({"refresh_token":"rt"})");
  route("POST disney.api.edge.bamgrid.com/graph/v1/device/graphql", 200,
        R"({"countryCode":"fr","inSupportedLocation":true})");
  route("GET claude.ai/cdn-cgi/trace", 200, "fl=1\nloc=us\n");
  route("GET github.com/", 429);
  route("GET www.youtube.com/premium?hl=en", 200, R"(x "GL":"kr" y Premium is not available in your region)");
  // The chatgpt result joins two answers: the 403 text here gives "blocked", and the trace from
  // the second host gives GB.
  route("GET ios.chat.openai.com/", 403, "Sorry, you have been blocked");
  route("GET chatgpt.com/cdn-cgi/trace", 200, "loc=GB\n");
  // The marker sits behind 40000 bytes of filler and ahead of as many again, so a checker that
  // reads only the start of the page finds no region.
  route("GET gemini.google.com/", 200, std::string(40000, 'x') + R"(,2,1,200,"CAN")" + std::string(40000, 'y'));
  route("GET www.primevideo.com/", 200, R"({"currentTerritory":"BR"})");
  route("GET www.tiktok.com/", 451);
  route("GET discord.com/api/v9/auth/location-metadata", 200, R"({"country_code":"pl"})");
  route("GET online.sberbank.ru/CSAFront/index.do", 200);
  route("GET ya.ru/", 200);
  route("GET www.kinopoisk.ru/", 500);
  auto routes_path = dir.Write("routes.json", json::Write(routes));
  auto log_path = dir.path() + "/requests.log";
  auto origin = Process::Spawn({"python3", "-c", kOrigin, routes_path, dir.Write("cert.pem", leaf.CertPEM()),
                                dir.Write("key.pem", leaf.KeyPEM()), log_path});
  ASSERT_TRUE(WaitListening(443, std::chrono::seconds(10)));

  UiPeer ui;
  ui.Start();
  ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + dir.path() + R"(","version":1})")).at("data"),
            true);
  ui.Call("startLog");
  // Before any profile the tunnel is not running: an unknown proxy fails
  // every checker at once.
  auto early = ui.Call("serviceStatus", json::string(R"({"proxy-name":"Nope","names":["google","vk"]})"));
  EXPECT_EQ(early.at("data"), R"([{"id":"google","status":"failed"},{"id":"vk","status":"failed"}])");
  bool logged = false;
  // Reads on until no log event arrives for 3 s. The event is serialized again before the search,
  // so the quotes around Nope appear escaped.
  while (auto e = ui.Event("log", std::chrono::seconds(3)))
    if (json::Write(*e).find(R"([Service] proxy \"Nope\" not found)") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);

  json::object hosts;
  for (const auto& h : names) hosts[h] = "127.0.0.1";
  json::object config;
  config["mixed-port"] = FreePort();
  config["mode"] = "rule";
  config["hosts"] = hosts;
  // The test starts nothing on port 9, so the names have to resolve through the hosts map above.
  config["dns"] = json::Parse(R"({"enable":true,"use-hosts":true,"nameserver":["127.0.0.1:9"]})").value();
  config["tls"] = json::object{{"custom-certifactes", json::array{json::string(root.CertPEM())}}};
  // The rules refuse everything: only probes for a named proxy get out.
  config["rules"] = json::array{"MATCH,REJECT"};
  auto reply = ui.Call("setupConfig", json::string(json::Write(json::object{{"config", config}})));
  ASSERT_EQ(reply.at("data"), "") << json::Write(reply);

  // All 17 checkers, T = 1500 ms: the run may take at most 4 x 1.5 s x 5 rounds.
  auto start = std::chrono::steady_clock::now();
  auto items = ByID(ui.Call("serviceStatus", json::string(R"({"proxy-name":"DIRECT","timeout":1500})")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Regions are expected in upper case even where the origin sent "fr", "us" or "kr". Every
  // service except vk got some answer, so even the refusals and errors carry a delay.
  std::map<std::string, std::string> want{
      {"google", "available//d"},         {"vk", "timeout//-"},
      {"gosuslugi", "unavailable//d"},    {"netflix", "available/JP/d"},
      {"spotify", "available/DE/d"},      {"disney-plus", "available/FR/d"},
      {"claude", "available/US/d"},       {"github", "restricted//d"},
      {"youtube", "unsupported-region/KR/d"}, {"chatgpt", "blocked/GB/d"},
      {"gemini", "available/CAN/d"},      {"prime-video", "available/BR/d"},
      {"tiktok", "unsupported-region//d"}, {"discord", "available/PL/d"},
      {"sberbank", "available//d"},       {"yandex", "available//d"},
      {"kinopoisk", "unavailable//d"},
  };
  EXPECT_EQ(items.size(), 17u);
  for (const auto& [id, expect] : want) {
    // Stops the test here because the lookup below needs the id to be present.
    ASSERT_TRUE(items.contains(id)) << id;
    EXPECT_EQ(Show(items.at(id)), expect) << id;
  }
  std::ifstream seen(log_path);
  std::string requests((std::istreambuf_iterator<char>(seen)), {});
  // The origin logs a request before looking up its route, so an empty search proves that the
  // redirect was never followed.
  EXPECT_EQ(requests.find("127.0.0.1/inside"), std::string::npos) << requests;
  EXPECT_NE(requests.find("POST disney.api.edge.bamgrid.com/token grant_type=urn:ietf:params:oauth:grant-type:"
                          "token-exchange&latitude=0&longitude=0&platform=browser&subject_token=a%2Bb&"),
            std::string::npos)
      << requests;

  // A name the kernel does not know goes by the rules, which refuse it.
  auto by_rules = ui.Call("serviceStatus", json::string(R"({"proxy-name":"Nope","names":["google"]})"));
  EXPECT_EQ(by_rules.at("data"), R"([{"id":"google","status":"failed"}])");
  // An empty request gives an empty list and runs no checker.
  EXPECT_EQ(ui.Call("serviceStatus", json::string("")).at("data"), "[]");
}

}  // namespace
}  // namespace vornik::test
