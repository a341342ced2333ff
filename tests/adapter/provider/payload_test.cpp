// What a provider makes of its content: selection by name and type,
// overrides, link lists, age-encrypted files, and content that must fail.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "adapter/provider/payload.h"
#include "adapter/provider/provider.h"
#include "log/log.h"
#include "tests/support/process.h"

namespace vornik::provider {
namespace {

// Each entry is pasted unescaped after "  - ", so it has to be valid YAML on a single line, such
// as the flow mapping Socks returns.
std::string Proxies(std::initializer_list<std::string> entries) {
  std::string doc = "proxies:\n";
  for (const auto& e : entries) doc += "  - " + e + "\n";
  return doc;
}

// The single quotes keep names with spaces, like 'HK 1', as one scalar. A quote inside the name
// would end it early.
std::string Socks(const std::string& name, int port = 1080) {
  return "{name: '" + name + "', type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}";
}

// Keeps the list's order, so comparing the result with a vector checks order as well as
// membership.
std::vector<std::string> Names(const std::vector<YAML::Node>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m["name"].as<std::string>());
  return out;
}

TEST(Payload, SelectsByNameAndTypeAndAppliesOverridesOnce) {
  // Six entries but five distinct names: "HK 1" appears twice with different ports, and the first
  // case expects it once. The last entry spells its type SS in capitals so that the exclude-type
  // case also covers letter case.
  const std::string content = Proxies({Socks("HK 1"), Socks("HK 1", 2), Socks("US 1"), Socks("JP 1"),
                                       "{name: typeless, server: 127.0.0.1, port: 1}",
                                       "{name: 'HK ss', type: SS, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}"});
  // The names are listed in the order expected from Select. A backtick separates filter patterns
  // and results are grouped by pattern, so "US`HK" yields "US 1" before "HK 1" although the
  // document has them the other way round. A "|" in the exclude-filter is plain regex alternation,
  // while in exclude-type it separates type names.
  struct Case {
    const char* name;
    PayloadOptions options;
    std::vector<std::string> names;
  } cases[] = {
      {"everything with a name", {}, {"HK 1", "US 1", "JP 1", "typeless", "HK ss"}},
      {"filter", {.filter = "HK"}, {"HK 1", "HK ss"}},
      {"two filters, pattern order", {.filter = "US`HK"}, {"US 1", "HK 1", "HK ss"}},
      {"exclude-filter", {.exclude_filter = "HK|JP"}, {"US 1", "typeless"}},
      {"exclude-type drops typeless too", {.exclude_type = "ss|Http"}, {"HK 1", "US 1", "JP 1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PayloadParser::New(c.options);
    ASSERT_TRUE(p) << p.error().Message();
    auto list = p->Select(content);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(Names(*list), c.names);
  }

  // Both patterns match one proxy: taken once, its prefix added once.
  PayloadOptions o{.filter = "HK`1", .exclude_type = "ss"};
  // Traced for "HK 1": the rename pattern captures "HK" and "1" and "$2-$1" turns them into
  // "1-HK", then prefix and suffix give "[A] 1-HK !". The filter "HK`1" also picks up "HK ss",
  // which exclude-type removes again, and the pattern "1" adds the US and JP entries.
  o.overrides.prefix = "[A] ";
  o.overrides.suffix = " !";
  o.overrides.proxy_name = {{"(\\w+) (\\d)", "$2-$1"}};
  o.overrides.fixed = YAML::Load("{udp: true, skip-cert-verify: true}");
  o.dialer_proxy = "chain";
  auto p = PayloadParser::New(o);
  ASSERT_TRUE(p);
  auto list = p->Select(content);
  ASSERT_TRUE(list);
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"[A] 1-HK !", "[A] 1-US !", "[A] 1-JP !"}));
  EXPECT_EQ((*list)[0]["dialer-proxy"].as<std::string>(), "chain");
  EXPECT_TRUE((*list)[0]["udp"].as<bool>());
  // The document's own mappings stay as written.
  auto proxies = p->Parse(content);
  // Parse runs on the same parser and content after Select has already applied the overrides. A
  // name that still carries one "[A] " shows that nothing from the first call leaks into the
  // second.
  ASSERT_TRUE(proxies) << proxies.error().Message();
  EXPECT_EQ((*proxies)[0]->Name(), "[A] 1-HK !");
}

TEST(Payload, ReadsShareLinkListsPlainAndBase64) {
  const std::string links = "socks://dXNlcjpwYXNz@127.0.0.1:1080#one\nsocks://127.0.0.1:1081#two\n";
  auto p = PayloadParser::New({});
  ASSERT_TRUE(p);
  // Both forms have to give the same two names, taken from the part after "#" in each link. One
  // link carries user info and the other does not, so both shapes are read.
  for (const std::string& content : {links, std::string("c29ja3M6Ly9kWE5sY2pwd1lYTnpAMTI3LjAuMC4xOjEwODAjb25lCnNvY2tzOi8vMTI3LjAuMC4xOjEwODEjdHdvCg==")}) {
    auto list = p->Select(content);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(Names(*list), (std::vector<std::string>{"one", "two"}));
  }
}

TEST(Payload, ContentThatIsNoProxyListFailsWithItsReason) {
  // The error field is a fragment that must occur somewhere in the message, which leaves room for
  // details such as a parser's own text around it.
  const struct {
    const char* name;
    PayloadOptions options;
    std::string content, error;
  } cases[] = {
      {"html error page", {}, "<html><body>502 Bad Gateway</body></html>", "convert v2ray subscribe error"},
      {"base64 that is not", {}, "!!!not base64 at all!!!", "convert v2ray subscribe error"},
      {"a 10 MB line", {}, std::string(10 << 20, 'x') + "\n", "convert v2ray subscribe error"},
      {"no proxies key", {}, "rules: []\n", "file must have a `proxies` field"},
      {"empty list", {}, "proxies: []\n", "file doesn't have any proxy"},
      {"filter matches nothing", {.filter = "nothing-like-this"}, Proxies({Socks("a")}),
       "doesn't match any proxy, please check your filter"},
      {"unknown type", {}, Proxies({"{name: x, type: carrier-pigeon, server: a, port: 1}"}), "proxy 0 error"},
      {"age without identities", {}, "-----BEGIN AGE ENCRYPTED FILE-----\nYWJj\n-----END AGE ENCRYPTED FILE-----\n",
       "decrypt config error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PayloadParser::New(c.options);
    // The options in this table are all acceptable, so New has to succeed and the failure has to
    // come from Parse reading the content. Options that are themselves bad are checked after the
    // loop.
    ASSERT_TRUE(p);
    auto list = p->Parse(c.content);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().Message().find(c.error), std::string::npos) << list.error().Message();
  }
  // A broken pattern or key is reported by New, before there is any content to look at.
  EXPECT_NE(PayloadParser::New({.filter = "(unclosed"}).error().Message().find("invalid filter regex"), std::string::npos);
  EXPECT_NE(PayloadParser::New({.exclude_filter = "(x"}).error().Message().find("invalid excludeFilter regex"),
            std::string::npos);
  EXPECT_NE(PayloadParser::New({.age_secret_key = "AGE-SECRET-KEY-1BROKEN"}).error().Message().find("invalid age-secret-key"),
            std::string::npos);
}

// Fixtures made by the age command itself.
TEST(Payload, DecryptsAgeArmoredContent) {
  if (test::FindProgram("age").empty() || test::FindProgram("age-keygen").empty())
    GTEST_SKIP() << "age is not installed (scripts/setup.sh)";
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("age-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto keygen = test::Process::Spawn({"age-keygen", "-o", (dir / "key.txt").string()});
  ASSERT_EQ(keygen.Wait(std::chrono::seconds(10)), 0);
  std::ifstream kf(dir / "key.txt");
  // The whole key file is kept, comment lines included, and passed on as it is. Both DecryptAge
  // and the age_secret_key option have to cope with that form.
  std::string keys((std::istreambuf_iterator<char>(kf)), {});
  // The recipient follows "public key: ", which is 12 characters long, and the next line cuts it
  // at the end of that line.
  std::string recipient = keys.substr(keys.find("public key: ") + 12);
  recipient = recipient.substr(0, recipient.find('\n'));
  // Large enough for several 64 KiB chunks.
  std::string plain = Proxies({Socks("secret one"), Socks("secret two")}) + "# " + std::string(150000, 'p') + "\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before age is started to read it.
  std::ofstream(dir / "plain.yaml") << plain;
  auto enc = test::Process::Spawn(
      {"age", "-a", "-r", recipient, "-o", (dir / "enc.age").string(), (dir / "plain.yaml").string()});
  ASSERT_EQ(enc.Wait(std::chrono::seconds(10)), 0);
  std::ifstream ef(dir / "enc.age");
  std::string armored((std::istreambuf_iterator<char>(ef)), {});
  fs::remove_all(dir);

  ASSERT_TRUE(IsAgeArmored(armored));
  auto out = DecryptAge(armored, keys);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, plain);

  auto p = PayloadParser::New({.age_secret_key = keys});
  ASSERT_TRUE(p) << p.error().Message();
  // Select receives the armored text directly, so it has to recognise and decrypt it before it
  // looks for proxies.
  auto list = p->Select(armored);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"secret one", "secret two"}));

  // Damage anywhere fails the whole file.
  std::string damaged = armored;
  // Picking 'B' when the middle byte is already 'A' guarantees that the text really changes;
  // writing a fixed letter could leave it intact.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(DecryptAge(damaged, keys));
  // The directory was removed above, so only its path is reused here, as the stem of a sibling
  // file name.
  auto other = test::Process::Spawn({"age-keygen", "-o", (dir.string() + "-other")});
  ASSERT_EQ(other.Wait(std::chrono::seconds(10)), 0);
  std::ifstream of(dir.string() + "-other");
  std::string other_keys((std::istreambuf_iterator<char>(of)), {});
  fs::remove(dir.string() + "-other");
  EXPECT_FALSE(DecryptAge(armored, other_keys));
}

TEST(SubscriptionInfo, ReadsNumbersAndSkipsBadValues) {
  // Subscribed before parsing, so that the warning is already queued on this subscription when the
  // loop below drains it.
  auto logs = log::Subscribe(log::Level::Warning);
  // Keys match in any letter case, blanks around "=" are dropped and 2.9 is cut to 2. The value
  // "abc" leaves Expire at 0 and logs one warning, while the unknown key and the part without "="
  // do not disturb the fields around them.
  auto info = ParseSubscriptionInfo("upload=1; Download=2.9; total = 10; expire=abc; bogus=5; noequals");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Upload, 1);
  EXPECT_EQ(info->Download, 2);
  EXPECT_EQ(info->Total, 10);
  EXPECT_EQ(info->Expire, 0);
  int warnings = 0;
  // TryNext ends the loop once the queue is empty instead of waiting. Each comparison adds 1 or 0,
  // so unrelated warnings are not counted.
  while (auto e = logs->TryNext())
    warnings += e->payload == "[Provider] get subscription-userinfo: failed to parse value 'abc'";
  EXPECT_EQ(warnings, 1);
  log::Unsubscribe(logs);
  EXPECT_FALSE(ParseSubscriptionInfo(""));
}

TEST(ProxyProviderOptions, BadOptionsFailWithTheirMessages) {
  const struct {
    std::string yaml, error;
  } cases[] = {
      {"type: ftp", "unsupport vehicle type: ftp"},
      {"type: file\npath: /etc/passwd", "path is not subpath of home directory"},
      {"type: http\nurl: http://x.test/\nhealth-check: {expected-status: 'abc'}", ""},
      {"type: inline\npayload: [{name: a, type: nope}]", "proxy 0 error"},
      {"type: http\nurl: http://x.test/\noverride: {override-expr: ['']}", "override-expr[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto p = ParseProxyProvider("p", YAML::Load(c.yaml), nullptr);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find(c.error), std::string::npos) << p.error().Message();
  }
  auto inline_provider = ParseProxyProvider("p", YAML::Load("type: inline\npayload: [" + Socks("a") + "]"), nullptr);
  ASSERT_TRUE(inline_provider) << inline_provider.error().Message();
  // The inline proxy is counted straight after parsing, without any update call in between.
  EXPECT_EQ((*inline_provider)->Count(), 1u);
  EXPECT_EQ((*inline_provider)->VehicleType(), VehicleType::Inline);
}

}  // namespace
}  // namespace vornik::provider
