// Rule-set content in each format and behaviour, the binary form written by
// our writer and read back, and content that must fail rather than load as
// an empty or partial set.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/runtime.h"
#include "constant/path.h"
#include "rules/provider/provider.h"
#include "rules/rules.h"

namespace vornik::ruleprovider {
namespace {

// Builds one entry of a classical set. Such entries carry no target of their own, so ParseRule
// gets an empty one.
Result<RulePtr> Classical(std::string_view type, std::string_view payload, std::span<const std::string> params) {
  return ParseRule(type, payload, "", params);
}

// Lets one list of strings serve both kinds of set: a text that parses as an address becomes the
// destination, anything else the host.
bool Matches(const Strategy& s, std::string_view target) {
  Metadata m;
  if (auto ip = IpAddr::Parse(target)) {
    m.DstIP = *ip;
  } else {
    m.Host = std::string(target);
  }
  m.DstPort = 443;
  return s.Match(m, {});
}

// Here count is what Count() should report, which leaves out comments, blank lines and refused
// entries. An empty miss list just means no misses are checked.
struct Case {
  const char* name;
  RuleBehavior behavior;
  RuleFormat format;
  std::string content;
  std::size_t count;
  std::vector<std::string> hit, miss;
};

TEST(RuleSetContent, EachFormatFillsItsBehaviour) {
  const Case cases[] = {
      {"text domain", RuleBehavior::Domain, RuleFormat::TextRule, "example.com\n# note\n// note\n\n  \n", 1,
       {"example.com"}, {"a.example.com", "example.org"}},
      {"yaml domain", RuleBehavior::Domain, RuleFormat::YamlRule,
       "payload:\n  - '+.example.org'\n  - a.example.net\n", 2, {"a.example.org", "example.org", "a.example.net"},
       {"b.example.net"}},
      {"yaml flow style", RuleBehavior::Domain, RuleFormat::YamlRule, "payload: ['+.flow.test', \"x.test\"]  # end", 2,
       {"a.flow.test", "x.test"}, {"y.test"}},
      {"yaml rules key", RuleBehavior::Domain, RuleFormat::YamlRule, "rules:\n- .sub.test\n", 1, {"a.sub.test"},
       {"sub.test"}},
      {"bad entries skipped", RuleBehavior::Domain, RuleFormat::TextRule, "a/b.test\nok.test\nbad..test\n", 1,
       {"ok.test"}, {}},
      {"ipcidr merged", RuleBehavior::IPCIDR, RuleFormat::TextRule, "10.0.0.0/8\n10.1.0.0/16\nnot-a-prefix\n2001:db8::/32",
       3, {"10.1.2.3", "10.255.0.1", "2001:db8::1", "::ffff:10.0.0.1"}, {"11.0.0.1", "2001:db9::1"}},
      {"classical", RuleBehavior::Classical, RuleFormat::YamlRule,
       "payload:\n  - DOMAIN-SUFFIX,example.com\n  - MATCH\n  - RULE-SET,x\n  - IP-CIDR,192.0.2.0/24,no-resolve\n", 2,
       {"www.example.com", "192.0.2.9"}, {"example.org", "198.51.100.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseContent(c.behavior, c.format, c.content, Classical);
    // The strategy is dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Count(), c.count);
    for (const auto& h : c.hit) EXPECT_TRUE(Matches(**s, h)) << h;
    for (const auto& m : c.miss) EXPECT_FALSE(Matches(**s, m)) << m;
  }
}

// The line between skipping and failing: one good entry among bad ones loads, none at all is an
// error. This keeps an error page saved in place of a list from loading as a set that matches
// nothing.
TEST(RuleSetContent, SomethingThatIsNoRuleSetFails) {
  const struct {
    const char* name;
    RuleFormat format;
    std::string content;
    std::string error;
  } cases[] = {
      {"html error page", RuleFormat::YamlRule, "<html><body>502 Bad Gateway</body></html>",
       "file must have a `payload` field"},
      {"yaml without entries", RuleFormat::YamlRule, "payload: []\n", "no valid entry in the rule set"},
      {"broken yaml", RuleFormat::YamlRule, "payload: [a.test, b.test\n", "yaml:"},
      {"text of nothing valid", RuleFormat::TextRule, "<!DOCTYPE html>\n<html>\n<body>oops</body>\n</html>\n",
       "no valid entry in the rule set"},
      {"a 10 MB line", RuleFormat::TextRule, std::string(10 << 20, 'a') + "\n", "no valid entry in the rule set"},
      {"mrs that is text", RuleFormat::MrsRule, "payload:\n - a.test\n", "zstd:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseContent(RuleBehavior::Domain, c.format, c.content, Classical);
    ASSERT_FALSE(s);
    // A substring is enough, since the yaml and zstd rows pin just the prefix and leave the detail
    // after it free.
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
  }
  // An empty body is no content at all, not a failure of the set.
  EXPECT_TRUE(ParseContent(RuleBehavior::Domain, RuleFormat::TextRule, "", Classical));
}

// Sets are written, read back and asked the same questions. The leading forms differ:
// +.example.org also covers example.org itself, while .sub.test covers names below it and not
// sub.test.
TEST(Mrs, OurWriterAndReaderAgree) {
  auto domains = BuildStrategy(RuleBehavior::Domain, {"+.example.org", "a.example.net", ".sub.test", "*.w.test"}, {});
  auto ips = BuildStrategy(RuleBehavior::IPCIDR, {"10.0.0.0/8", "192.0.2.0/24", "2001:db8::/32"}, {});
  for (auto [behavior, strategy, hits, misses] :
       {std::tuple{RuleBehavior::Domain, domains, std::vector<std::string>{"example.org", "x.example.org", "a.sub.test", "q.w.test"},
                   std::vector<std::string>{"sub.test", "b.example.net"}},
        std::tuple{RuleBehavior::IPCIDR, ips, std::vector<std::string>{"10.9.9.9", "192.0.2.1", "2001:db8::5"},
                   std::vector<std::string>{"192.0.3.1", "::1"}}}) {
    auto bin = WriteMrs(behavior, *strategy);
    ASSERT_TRUE(bin) << bin.error().Message();
    auto back = ReadMrs(behavior, *bin);
    ASSERT_TRUE(back) << back.error().Message();
    // The count has to survive the round trip as well, not just the matching.
    EXPECT_EQ((*back)->Count(), strategy->Count());
    for (const auto& h : hits) EXPECT_TRUE(Matches(**back, h)) << h;
    for (const auto& m : misses) EXPECT_FALSE(Matches(**back, m)) << m;
  }
  // Another behaviour, classical sets, other magic: refused.
  auto bin = WriteMrs(RuleBehavior::IPCIDR, *ips);
  // The bytes are intact and were written for addresses. Asking for domains is refused as the
  // wrong behaviour, asking for a classical set as a format that can't hold one.
  EXPECT_EQ(ReadMrs(RuleBehavior::Domain, *bin).error().Message(), "invalid behavior");
  EXPECT_EQ(ReadMrs(RuleBehavior::Classical, *bin).error().Message(), "invalid format");
  // The frame is a proper zstd one, so decompression succeeds and the refusal comes from the first
  // letter of the magic.
  std::string raw = "XRS\x01\x01" + std::string(16, '\0');
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 1));
  EXPECT_EQ(ReadMrs(RuleBehavior::IPCIDR, packed).error().Message(), "invalid MrsMagic bytes");
}

// Wraps a hand-made body in a proper zstd frame, so the reader gets past decompression and reaches
// its own checks. The buffer starts at the worst-case size and is then cut to the length actually
// written.
std::string Pack(const std::string& raw) {
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 1));
  return packed;
}

// Counts that promise more than the bytes hold, a negative extra length, and
// random damage to the decompressed form: a failure every time, never a crash
// or a huge allocation.
TEST(Mrs, HostileInputFailsCleanly) {
  std::string header = std::string("MRS\x01", 4) + '\x01';
  // Writes the number as eight bytes, highest first: 1 becomes seven zero bytes and a one, -1
  // becomes eight 0xff bytes. The cast to unsigned keeps the shift free of sign extension.
  auto i64 = [](std::int64_t v) {
    std::string s;
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
    return s;
  };
  EXPECT_EQ(ReadMrs(RuleBehavior::IPCIDR, Pack(header + i64(1) + i64(-1))).error().Message(), "length is invalid");
  // Promises 2^60 further bytes with none behind them. Any failure will do here, so no message is
  // pinned.
  EXPECT_FALSE(ReadMrs(RuleBehavior::IPCIDR, Pack(header + i64(1) + i64(1LL << 60))));
  // With an extra length of 0 the next byte is the version. A version of 1 is accepted, and the
  // length after it, 2^40 with no data following, is what gets refused; the next check changes the
  // version to 2.
  EXPECT_EQ(ReadMrs(RuleBehavior::IPCIDR, Pack(header + i64(1) + i64(0) + '\x01' + i64(1LL << 40))).error().Message(),
            "length is invalid");
  EXPECT_EQ(ReadMrs(RuleBehavior::IPCIDR, Pack(header + i64(1) + i64(0) + '\x02')).error().Message(),
            "version is invalid");

  std::vector<std::string> entries;
  for (int i = 0; i < 300; ++i) entries.push_back("d" + std::to_string(i) + ".fuzz.test");
  for (RuleBehavior b : {RuleBehavior::Domain, RuleBehavior::IPCIDR}) {
    auto strategy = b == RuleBehavior::Domain ? BuildStrategy(b, entries, {})
                                              : BuildStrategy(b, {"10.0.0.0/8", "172.16.0.0/12", "fd00::/8"}, {});
    auto packed = WriteMrs(b, *strategy);
    ASSERT_TRUE(packed);
    // The buffer takes its size from the frame header, so WriteMrs has to record the content size
    // there. For an unknown size zstd returns a huge marker value instead.
    std::string raw(ZSTD_getFrameContentSize(packed->data(), packed->size()), '\0');
    raw.resize(ZSTD_decompress(raw.data(), raw.size(), packed->data(), packed->size()));
    // A fixed seed repeats the same damage on each run, so a failing round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
      std::string damaged = raw;
      // Odd rounds cut the body to a random shorter length, possibly zero. Even rounds keep the
      // length and overwrite four random positions.
      if (round % 2) {
        damaged.resize(rng() % damaged.size());
      } else {
        // The first five bytes, magic and behaviour, are spared; otherwise many rounds would stop
        // at the header checks and never reach the content.
        for (int k = 0; k < 4; ++k) damaged[5 + rng() % (damaged.size() - 5)] = static_cast<char>(rng());
      }
      // Some damage still leaves a body the reader accepts, so no verdict is asserted. An accepted
      // set is queried instead, to show that matching copes with whatever was loaded.
      auto s = ReadMrs(b, Pack(damaged));
      if (s) (void)Matches(**s, "d1.fuzz.test");
    }
    // Cuts the compressed form at 0, 7, 14 and so on, always short of its full length. An
    // incomplete frame has to be refused.
    for (std::size_t cut = 0; cut < packed->size(); cut += 7) EXPECT_FALSE(ReadMrs(b, packed->substr(0, cut)));
  }
}

// ---- providers -------------------------------------------------------------

namespace fs = std::filesystem;

// Runs the provider's start-up coroutine and blocks until it ends. The returned Error tests true
// on failure, so EXPECT_FALSE around this call means success.
Error Initial(RuleProvider& p) {
  // The static is initialised once per process, so the first call starts the thread that drives
  // the runtime and later calls reuse it. Without that thread the get below would wait forever.
  static const bool running = [] {
    std::thread([] { Runtime::Get().Run(); }).detach();
    return true;
  }();
  (void)running;
  return boost::asio::co_spawn(Runtime::Get().Executor(), p.Initial(), boost::asio::use_future).get();
}

void Write7z(const fs::path& file, const std::string& entry, const std::string& content) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  archive_write_open_filename(a, file.c_str());
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, entry.c_str());
  // The size has to be set before the header is written, since it tells libarchive how much data
  // the entry will hold.
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_mtime(e, std::time(nullptr), 0);
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  // Closing completes the archive. The 7z index is written at this point, so the file can't be
  // opened by a reader before it.
  archive_write_close(a);
  archive_write_free(a);
}

// A file provider whose file is missing starts from the rule archive's entry
// and keeps a copy; a missing entry leaves the payload in force.
TEST(RuleProviderTest, StartsFromTheRuleArchiveWhenItsFileIsMissing) {
  // The process id keeps test runs going on at the same time apart, and the removal below clears
  // what an earlier run with the same id may have left.
  fs::path home = fs::temp_directory_path() / ("bundle-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  // Has to come before the providers are parsed and started, because ./ads.mrs and the archive are
  // looked for under this directory.
  path::SetHomeDir(home.string());
  auto set = BuildStrategy(RuleBehavior::Domain, {"+.bundled.test"}, {});
  Write7z(home / "BundleMRS.7z", "geo/ads.mrs", *WriteMrs(RuleBehavior::Domain, *set));

  // No ads.mrs exists yet, so the one rule can only come from the archive. The file check further
  // down proves that the entry was also copied to the provider's own path.
  auto p = ParseRuleProvider(
      "ads", YAML::Load("{type: file, behavior: domain, format: mrs, path: ./ads.mrs, path-in-bundle: geo/ads.mrs}"), Classical);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_FALSE(Initial(**p));
  EXPECT_EQ((*p)->Count(), 1u);
  EXPECT_TRUE(fs::exists(home / "ads.mrs"));
  Metadata m;
  m.Host = "x.bundled.test";
  EXPECT_TRUE((*p)->Match(m, {}));
  (*p)->Close();

  auto missing = ParseRuleProvider(
      "other", YAML::Load("{type: file, behavior: domain, path: ./none.yaml, path-in-bundle: nope, payload: [seed.test]}"),
      Classical);
  ASSERT_TRUE(missing);
  // Neither the file nor the archive entry exists, so starting reports an error. The provider
  // remains usable all the same, and seed.test still matches from the inline payload.
  EXPECT_TRUE(Initial(**missing));
  m.Host = "seed.test";
  EXPECT_TRUE((*missing)->Match(m, {}));
  (*missing)->Close();
  fs::remove_all(home);
}

}  // namespace
}  // namespace vornik::ruleprovider
