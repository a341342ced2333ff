// The databases in a home directory: MaxMind readers, per-code matchers
// through the loaders and their caches, first-use downloads and updates from
// a local server, and lookups that keep answering while a file is replaced.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "component/geodata/geodata.h"
#include "component/geodata/internal.h"
#include "constant/path.h"
#include "log/log.h"
#include "tests/support/geo_fixtures.h"
#include "tests/support/process.h"

namespace vornik::geodata {
namespace {

namespace fs = std::filesystem;
namespace mmdb = test::mmdb;
namespace dat = test::dat;
using namespace std::chrono_literals;

// Dereferences unchecked, so it is only for literals known to parse.
IpAddr Ip(std::string_view s) { return *IpAddr::Parse(s); }

// The network that maps to CN is a parameter so that a test can tell from one lookup which of two
// files is answering.
std::string CountryDb(std::string_view type = "GeoLite2-Country", std::string_view cn_net = "1.0.1.0/24") {
  mmdb::Writer w{std::string(type)};
  w.Insert(cn_net, mmdb::Country("CN"));
  w.Insert("8.8.8.0/24", mmdb::Country("US"));
  w.Insert("2001:db8::/32", mmdb::Country("DE"));
  return w.Build();
}

std::string AsnDb() {
  mmdb::Writer w{"GeoLite2-ASN"};
  w.Insert("1.1.1.0/24", mmdb::Asn(13335, "Cloudflare, Inc."));
  return w.Build();
}

// TEST carries the attribute once as "cn", once not at all and once as "CN" beside another, so a
// filter has to ignore case and look past the first attribute.
std::string SiteDat() {
  return dat::List({
      dat::SiteEntry("CN", {{2, "example.cn", {}}}),
      dat::SiteEntry("TEST", {{2, "cn.example", {"cn"}}, {2, "global.example", {}}, {3, "ads.example", {"ads", "CN"}}}),
  });
}

std::string IPDat() { return dat::List({dat::IPEntry("CN", {"1.0.1.0/24"}), dat::IPEntry("JP", {"2.0.0.0/8"})}); }

// Used to poll a starting server: a refused connection is an ordinary false, and the descriptor is
// closed either way.
bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The temporary stream closes at the end of the statement, so the full content is on disk before
// the next line runs. An existing file is truncated and overwritten.
void Write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
// A file that is absent or cannot be opened reads as "", so comparing with known content also
// proves that the file exists.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Log payloads of what fn logs.
template <class F>
std::vector<std::string> Logged(F fn) {
  // Subscribes before fn runs so that its first line is not lost, and unsubscribes before reading,
  // so the loop drains what was queued until Next returns nothing. Lines logged by other threads
  // in the meantime are collected too.
  auto sub = log::Subscribe();
  fn();
  log::Unsubscribe(sub);
  std::vector<std::string> out;
  while (auto e = sub->Next()) out.push_back(e->payload);
  return out;
}

// Compares whole lines, so a message with a prefix or suffix does not count.
bool Has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A fresh home directory with a file server for downloads.
class Databases : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("geo-home-" + std::to_string(::getpid()));
    served = fs::temp_directory_path() / ("geo-served-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::remove_all(served);
    fs::create_directories(home);
    fs::create_directories(served);
    path::SetHomeDir(home.string());
    // The databases, caches and settings are process-wide. They are cleared after the home
    // directory has moved, so nothing loaded by an earlier test in this process can answer here.
    internal::ResetState();
    Settings s;
    // The addresses point at a port where nothing listens until Serve is called. A test without
    // Serve must write its files first, because a download would fail.
    s.mmdb_url = Url("Country.mmdb");
    s.asn_url = Url("ASN.mmdb");
    s.geoip_url = Url("GeoIP.dat");
    s.geosite_url = Url("GeoSite.dat");
    SetSettings(s);
    // Restores the 256 MiB limit in case an earlier test stopped while it was lowered.
    SetMaxDownloadSize(256ull << 20);
  }
  void TearDown() override {
    // Loaded databases are dropped and the server is stopped before the directories they use are
    // deleted.
    internal::ResetState();
    server.reset();
    fs::remove_all(home);
    fs::remove_all(served);
  }

  std::string Url(const std::string& name) { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
  // Polls up to 200 times with 25 ms between tries, about five seconds, and returns even if the
  // server never came up; the test then fails on its download. A second call does nothing.
  void Serve() {
    if (server) return;
    server.emplace(test::Process::Spawn({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                         "--directory", served.string()}));
    for (int i = 0; i < 200 && !Connects(port); ++i) std::this_thread::sleep_for(25ms);
  }

  fs::path home, served;
  // Chosen when the fixture is constructed, so it is fixed before SetUp builds the addresses from
  // it.
  int port = test::FreePort();
  std::optional<test::Process> server;
};

TEST(MaxMindReader, CountryAndAsnKinds) {
  auto dir = fs::temp_directory_path() / ("mmdb-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The type string decides how a record is read: a map with a country, a bare string, or a string
  // or array of strings. A record of another shape, such as the number 5, or a country without a
  // code gives no codes instead of an error.
  struct Case {
    std::string type, record;
    std::vector<std::string> codes;
  } cases[] = {
      {"GeoLite2-Country", mmdb::Country("CN"), {"cn"}},
      {"sing-geoip", mmdb::Str("cn"), {"cn"}},
      {"Velk-geoip0", mmdb::Str("cn"), {"cn"}},
      {"Velk-geoip0", mmdb::Array({mmdb::Str("cn"), mmdb::Str("hk")}), {"cn", "hk"}},
      {"Velk-geoip0", mmdb::U32(5), {}},
      {"GeoLite2-Country", mmdb::Map({{"country", mmdb::Map({})}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    mmdb::Writer w{c.type};
    w.Insert("1.0.1.0/24", c.record);
    Write(dir / "c.mmdb", w.Build());
    auto r = MMDBReader::Open((dir / "c.mmdb").string());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->Type(), c.type);
    // Codes come back in lower case, whatever the database holds: "CN" is read as "cn".
    EXPECT_EQ((*r)->LookupCode(Ip("1.0.1.7")), c.codes);
    EXPECT_EQ((*r)->LookupCode(Ip("::ffff:1.0.1.7")), c.codes);
    EXPECT_TRUE((*r)->LookupCode(Ip("9.9.9.9")).empty());
  }

  mmdb::Writer ipinfo{"ipinfo generic_asn_free.mmdb"};
  ipinfo.Insert("1.1.1.0/24", mmdb::Map({{"asn", mmdb::Str("AS13335")}, {"name", mmdb::Str("Cloudflare")}}));
  Write(dir / "i.mmdb", ipinfo.Build());
  auto r = MMDBReader::Open((dir / "i.mmdb").string());
  ASSERT_TRUE(r.ok());
  // This type stores the number as "AS13335". The prefix is cut off, so that both kinds of ASN
  // database give plain digits.
  EXPECT_EQ((*r)->LookupASN(Ip("1.1.1.1")).number, "13335");
  EXPECT_EQ((*r)->LookupASN(Ip("1.1.1.1")).organization, "Cloudflare");
  Write(dir / "a.mmdb", AsnDb());
  r = MMDBReader::Open((dir / "a.mmdb").string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->LookupASN(Ip("1.1.1.1")).number, "13335");
  EXPECT_EQ((*r)->LookupASN(Ip("2.2.2.2")).number, "");
  Write(dir / "c.mmdb", CountryDb());
  r = MMDBReader::Open((dir / "c.mmdb").string());
  // A country database has no ASN to give. The lookup is a miss with an empty number, and the log
  // names the type as the reason.
  auto lines = Logged([&] { EXPECT_EQ((*r)->LookupASN(Ip("1.0.1.1")).number, ""); });
  EXPECT_TRUE(Has(lines, "Unsupported ASN type: GeoLite2-Country"));
  fs::remove_all(dir);
}

TEST(MaxMindReader, DamagedFilesDoNotOpen) {
  auto dir = fs::temp_directory_path() / ("mmdb-bad-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string good = CountryDb();
  // In this format 16 zero bytes separate the search tree from the data, so offset tree + 16 is
  // the first byte of the first data record.
  const std::size_t tree = good.find(std::string(16, '\0'));
  // The damage goes into the first three bytes of the file, where the search tree starts, while
  // the metadata at the end stays intact. Opening must therefore check the tree and not just the
  // metadata.
  std::string bad_pointer = good;
  // The first record points far past the data section.
  bad_pointer[0] = bad_pointer[1] = bad_pointer[2] = '\x7f';
  mmdb::Writer broken{"GeoLite2-Country"};
  broken.Insert("0.0.0.0/0", std::string("\x38\xff\xff\xff\xff", 5));  // a pointer past the data
  const std::string bad_data = broken.Build();
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""},
           {"not a database", std::string(4096, 'x')},
           {"truncated", good.substr(0, good.size() / 2)},
           {"metadata only", good.substr(good.find("\xAB\xCD\xEFMaxMind.com"))},
           {"record past the data", bad_pointer},
           {"broken data", bad_data},
       }) {
    SCOPED_TRACE(name);
    Write(dir / "x.mmdb", bytes);
    EXPECT_FALSE(MMDBReader::Open((dir / "x.mmdb").string()).ok());
  }
  EXPECT_FALSE(MMDBReader::Open((dir / "missing.mmdb").string()).ok());
  // A damaged record the opening checks did not reach is a miss when found.
  std::string damaged = good;
  // Spoils only the record CN points to. The US record further on must still be found, which shows
  // that one bad record does not disable the file.
  damaged[tree + 16] = '\xff';
  Write(dir / "x.mmdb", damaged);
  auto r = MMDBReader::Open((dir / "x.mmdb").string());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->LookupCode(Ip("1.0.1.1")).empty());
  EXPECT_EQ((*r)->LookupCode(Ip("8.8.8.8")), std::vector<std::string>{"us"});
  fs::remove_all(dir);
}

TEST_F(Databases, GeoSiteCodesAttributesAndCache) {
  Write(home / "GeoSite.dat", SiteDat());
  // These functions return an Error that is true on failure, so ASSERT_FALSE means success here
  // and in the tests below.
  ASSERT_FALSE(InitGeoSite());
  // "!" only negates, so nothing is left as a code. In " @cn" the text before the attribute is
  // blank, which gets its own message quoting the rule as written.
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Message(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher("").error().Message(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher(" @cn").error().Message(), "empty listname in rule:  @cn");

  auto all = LoadGeoSiteMatcher("TEST");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ((*all)->Count(), 3u);
  // Compares pointers, not content: "TEST" and "test" must share one cached matcher.
  EXPECT_EQ(LoadGeoSiteMatcher("test")->get(), all->get()) << "one matcher per code";
  auto cn = LoadGeoSiteMatcher("test@CN");
  ASSERT_TRUE(cn.ok());
  // cn.example has "cn" and ads.example has "CN", so two of the three domains stay.
  EXPECT_EQ((*cn)->Count(), 2u);
  EXPECT_TRUE((*cn)->ApplyDomain("a.cn.example"));
  EXPECT_FALSE((*cn)->ApplyDomain("global.example"));
  // "!" after the @ selects the domains without the attribute, while "!" before the name inverts
  // the answer of the finished matcher. For these two domains both give the same result by
  // different routes.
  auto not_cn = LoadGeoSiteMatcher("test@!cn");
  ASSERT_TRUE(not_cn.ok());
  EXPECT_TRUE((*not_cn)->ApplyDomain("global.example"));
  EXPECT_FALSE((*not_cn)->ApplyDomain("cn.example"));
  auto inverse = LoadGeoSiteMatcher("!test@cn");
  EXPECT_TRUE((*inverse)->ApplyDomain("global.example"));
  EXPECT_FALSE((*inverse)->ApplyDomain("cn.example"));

  // The matchers must be built again, because a cached one would not produce the log lines checked
  // below.
  ClearGeoSiteCache();
  auto lines = Logged([] {
    // An empty attribute list is ignored with a warning and all three domains stay. An attribute
    // that nothing carries is a different case: the matcher loads but holds no rule.
    EXPECT_EQ((*LoadGeoSiteMatcher("test@"))->Count(), 3u);
    EXPECT_EQ((*LoadGeoSiteMatcher("test@nothing"))->Count(), 0u);
  });
  EXPECT_TRUE(Has(lines, "empty attribute list: test@"));
  EXPECT_TRUE(Has(lines, "attribute match no rule: geosite: test@nothing"));
  EXPECT_TRUE(Has(lines, "Load GeoSite rule: test@nothing"));

  auto missing = LoadGeoSiteMatcher("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list nope not found in GeoSite.dat");
  // A failed load is not kept: the list is there once the file has it.
  Write(home / "GeoSite.dat", SiteDat() + dat::List({dat::SiteEntry("NOPE", {{3, "x.test", {}}})}));
  // Appending one list to another gives a valid list, since the format is a run of entries without
  // a header or a count.
  EXPECT_TRUE(LoadGeoSiteMatcher("nope").ok());

  // This replaces all settings, so the fields not named here take their defaults. The cache is
  // cleared next so that "test" is really loaded by the new loader.
  SetSettings({.loader = "standard", .matcher = "hybrid"});
  ClearGeoSiteCache();
  EXPECT_TRUE((*LoadGeoSiteMatcher("test"))->ApplyDomain("x.global.example"));
  // The standard loader reports the bare message, without the file name that the default loader
  // adds above.
  EXPECT_EQ(LoadGeoSiteMatcher("zz").error().Message(), "list zz not found");
  EXPECT_EQ(Verify("other.dat").Message(), "not support name");
}

TEST_F(Databases, GeoIPMatchersInGeodataMode) {
  Write(home / "GeoIP.dat", IPDat());
  // In this mode the IP rules come from GeoIP.dat instead of the MMDB. The file is written first
  // because no server is running to supply it.
  SetSettings({.geodata_mode = true});
  ASSERT_FALSE(InitGeoIP());
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn.ok()) << cn.error().Message();
  EXPECT_TRUE((*cn)->Match(Ip("1.0.1.200")));
  EXPECT_FALSE((*cn)->Match(Ip("2.1.1.1")));
  EXPECT_EQ(LoadGeoIPMatcher("cn")->get(), cn->get());
  EXPECT_TRUE((*LoadGeoIPMatcher("!cn"))->Match(Ip("2.1.1.1")));
  EXPECT_EQ(LoadGeoIPMatcher("").error().Message(), "country code could not be empty");
  auto lines = Logged([] { EXPECT_FALSE(LoadGeoIPMatcher("xx").ok()); });
  EXPECT_TRUE(Has(lines, "Load GeoIP rule: xx"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Load GeoIP rule: xx"), 2) << "the info line and the warning";

  // The rules' source answers through the same state.
  Install();
  auto source = CurrentGeoDataSource();
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->GeodataMode());
}

TEST_F(Databases, FirstUseDownloadsAndChecksBeforeUse) {
  Serve();
  Write(served / "Country.mmdb", CountryDb());
  Write(served / "ASN.mmdb", AsnDb());
  Write(served / "GeoSite.dat", SiteDat());
  auto lines = Logged([] {
    EXPECT_FALSE(InitGeoIP());
    EXPECT_FALSE(InitASN());
    EXPECT_FALSE(InitGeoSite());
  });
  // Each download is announced under the name of the database, not the file it is saved as: the
  // country database is stored in the home directory as geoip.velkdb.
  for (const char* l : {"Can't find MMDB, start download", "Can't find ASN.mmdb, start download",
                        "Download ASN.mmdb finish", "Can't find GeoSite.dat, start download", "Download GeoSite.dat finish"})
    EXPECT_TRUE(Has(lines, l)) << l;
  EXPECT_EQ(LookupCode(Ip("1.0.1.1")), std::vector<std::string>{"cn"});
  EXPECT_EQ(LookupASN(Ip("1.1.1.1")).number, "13335");
  // Others must be able to read a downloaded file, so its mode is checked exactly; a file left
  // with owner-only rights would fail here.
  EXPECT_EQ(fs::status(home / "geoip.velkdb").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_TRUE((*LoadGeoSiteMatcher("test"))->ApplyDomain("cn.example"));
  auto ip = IPInstance();
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ((*ip)->Type(), "GeoLite2-Country");

  // A file that fails its check is removed and downloaded again.
  internal::ResetState();
  // The state was reset just before, so InitASN has to examine the file again instead of relying
  // on the database already loaded.
  Write(home / "ASN.mmdb", "garbage");
  lines = Logged([] { EXPECT_FALSE(InitASN()); });
  EXPECT_TRUE(Has(lines, "ASN invalid, remove and download"));
  EXPECT_EQ(Read(home / "ASN.mmdb"), AsnDb());

  // Downloads that fail or do not check out are errors and leave nothing.
  internal::ResetState();
  fs::remove(home / "geoip.velkdb");
  fs::remove(served / "Country.mmdb");
  // Both the stored copy and the served one are gone, so the server's 404 status has to come
  // through as the error.
  EXPECT_EQ(InitGeoIP().Message(), "can't download MMDB: 404 File not found");
  // The transfer itself succeeds here, so only the check of the content can reject the page.
  Write(served / "Country.mmdb", "<html>not a database</html>");
  EXPECT_TRUE(InitGeoIP().Message().starts_with("can't download MMDB: "));
  fs::remove(served / "GeoSite.dat");
  fs::remove(home / "GeoSite.dat");
  // A well-formed list is not enough: the check looks for the code "cn", and this one has only US.
  Write(served / "GeoSite.dat", dat::List({dat::SiteEntry("US", {{2, "us.example", {}}})}));
  EXPECT_EQ(InitGeoSite().Message(), "can't download GeoSite.dat: list cn not found");
  EXPECT_FALSE(fs::exists(home / "geoip.velkdb"));
  EXPECT_FALSE(fs::exists(home / "GeoSite.dat"));
  // Names starting with a dot would be remains of an unfinished download, which the failures above
  // must have cleaned up.
  for (const auto& e : fs::directory_iterator(home))
    if (e.path().filename().string().starts_with(".")) ADD_FAILURE() << "left behind: " << e.path();
  // Without a database a lookup is a miss, not the end of the process.
  EXPECT_FALSE(IPInstance().ok());
  EXPECT_TRUE(LookupCode(Ip("1.0.1.1")).empty());
}

TEST_F(Databases, UpdatesReplaceOnlyWithCheckedFiles) {
  Serve();
  Write(home / "geoip.velkdb", CountryDb());
  ASSERT_FALSE(InitGeoIP());
  // The timestamp shows whether the file was rewritten; comparing content could not, since old and
  // new are identical.
  const auto before = fs::last_write_time(home / "geoip.velkdb");

  // The same content changes nothing.
  Write(served / "Country.mmdb", CountryDb());
  EXPECT_FALSE(UpdateMMDB());
  EXPECT_EQ(fs::last_write_time(home / "geoip.velkdb"), before);

  struct Case {
    const char* name;
    std::string served;  // "" with the file absent: 404
    std::string error;
  } cases[] = {
      {"missing", "", "can't download MMDB database file: 404 File not found"},
      {"empty", std::string(), "can't download MMDB database file: no data"},
      {"not a database", "junk", "invalid MMDB database file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(served / "Country.mmdb");
    // "missing" and "empty" both have an empty string to serve, so the name decides whether the
    // file is created at all. One gives a 404 and the other a successful transfer of no bytes.
    if (std::string(c.name) != "missing") Write(served / "Country.mmdb", c.served);
    Error err = UpdateMMDB();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    // A failed update must leave both sides alone: the file on disk and the database that is
    // answering lookups.
    EXPECT_EQ(Read(home / "geoip.velkdb"), CountryDb());
    EXPECT_EQ(LookupCode(Ip("1.0.1.1")), std::vector<std::string>{"cn"});
  }
  // The limit of 100 bytes is below the size of any such database, so the valid file served next
  // is rejected for its size alone.
  SetMaxDownloadSize(100);
  Write(served / "Country.mmdb", CountryDb("GeoLite2-Country", "3.0.0.0/8"));
  EXPECT_TRUE(UpdateMMDB().Message().starts_with("can't download MMDB database file: the download is larger"));
  SetMaxDownloadSize(256ull << 20);

  // A new database takes over at once.
  EXPECT_FALSE(UpdateMMDB());
  // No new InitGeoIP is needed: the update swaps the open database, so the old network stops
  // matching and the new one answers.
  EXPECT_TRUE(LookupCode(Ip("1.0.1.1")).empty());
  EXPECT_EQ(LookupCode(Ip("3.1.1.1")), std::vector<std::string>{"cn"});

  // Lists: the cache is emptied so the next load reads the new file.
  Write(home / "GeoSite.dat", SiteDat());
  ASSERT_FALSE(InitGeoSite());
  // Takes a copy of the shared matcher, which stays alive when the update empties the cache.
  auto old_matcher = *LoadGeoSiteMatcher("test");
  // The CN entry is empty but has to be there, because a list without that code fails the check.
  Write(served / "GeoSite.dat", dat::List({dat::SiteEntry("CN", {}), dat::SiteEntry("TEST", {{3, "new.example", {}}})}));
  EXPECT_FALSE(UpdateGeoSite());
  EXPECT_TRUE((*LoadGeoSiteMatcher("test"))->ApplyDomain("new.example"));
  EXPECT_TRUE(old_matcher->ApplyDomain("cn.example")) << "rules built before keep their matcher";
  Write(served / "GeoIP.dat", dat::List({dat::IPEntry("JP", {"2.0.0.0/8"})}));
  // The list has only JP, so the check for "cn" fails, and no file may appear where there was none
  // before.
  EXPECT_EQ(UpdateGeoIp().Message(), "invalid GeoIP database file: country cn not found");
  EXPECT_FALSE(fs::exists(home / "GeoIP.dat"));
}

TEST_F(Databases, AllInUseDatabasesUpdateTogetherAndOneUpdateAtATime) {
  Serve();
  Write(home / "geoip.velkdb", CountryDb());
  Write(home / "ASN.mmdb", AsnDb());
  // Initializing these two puts them in use. The server has no GeoSite.dat or GeoIP.dat, so an
  // update that also tried those would end in an error below.
  ASSERT_FALSE(InitGeoIP());
  ASSERT_FALSE(InitASN());
  Write(served / "Country.mmdb", CountryDb("GeoLite2-Country", "4.0.0.0/8"));
  Write(served / "ASN.mmdb", AsnDb());
  auto lines = Logged([] { EXPECT_FALSE(UpdateGeoDatabases()); });
  EXPECT_TRUE(Has(lines, "[GEO] Start updating GEO database"));
  EXPECT_TRUE(Has(lines, "[GEO] Updating GEO database"));
  EXPECT_EQ(LookupCode(Ip("4.1.1.1")), std::vector<std::string>{"cn"});

  // A server that accepts and says nothing holds the first update.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(listener, 4);
  // The socket was bound to port 0, so the kernel chose the port; it is read back here for the
  // address.
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // Starts from the current settings so that only the country database address changes.
  Settings s = CurrentSettings();
  s.mmdb_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/Country.mmdb";
  SetSettings(s);
  Error first;
  std::thread t([&] { first = UpdateGeoDatabases(); });
  // Returns once the first update has connected, so that update is certainly in progress when the
  // second one is tried. Without this wait the two calls could run one after the other.
  int held = ::accept(listener, nullptr, nullptr);
  // The second call must return at once with this message and not queue behind the first, which
  // cannot finish until its connection is closed below.
  EXPECT_EQ(UpdateGeoDatabases().Message(), "GEO database is updating, skip");
  ::close(held);
  // Closing the held connection ends the first download without a reply, which lets the thread
  // finish. The join must come before first is read, since the thread writes it.
  t.join();
  ::close(listener);
  EXPECT_TRUE(first.Message().starts_with("can't download MMDB database file: ")) << first.Message();
  EXPECT_EQ(LookupCode(Ip("4.1.1.1")), std::vector<std::string>{"cn"});
}

// Lookups run on while the database is replaced again and again: each
// answers from the old file or the new one, never fails.
TEST_F(Databases, LookupsDuringReplacementAlwaysAnswer) {
  Serve();
  const std::string a = CountryDb("GeoLite2-Country", "1.0.1.0/24"), b = CountryDb("GeoLite2-Country", "1.0.0.0/16");
  Write(home / "geoip.velkdb", a);
  ASSERT_FALSE(InitGeoIP());
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0}, misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto codes = LookupCode(Ip("1.0.1.1"));
        if (codes != std::vector<std::string>{"cn"}) ++misses;
        ++lookups;
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    // Round 0 serves b while a is loaded, and the rounds then alternate. Each file thus differs
    // from the one in use, which matters because an update with the same content replaces nothing.
    Write(served / "Country.mmdb", round % 2 ? a : b);
    // This must stay an EXPECT: an ASSERT would leave the test while the readers run, and
    // destroying a thread that was not joined ends the process.
    EXPECT_FALSE(UpdateMMDB());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses, 0);
  // Guards against an empty success: with no lookups at all, the count of misses would be zero
  // too.
  EXPECT_GT(lookups, 0);
}

}  // namespace
}  // namespace vornik::geodata
