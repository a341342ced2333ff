// The .dat list reader: the whole-file decoder and the scan that extracts one
// entry, on good lists and on truncated, corrupted and hostile ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "component/geodata/dat.h"
#include "tests/support/geo_fixtures.h"

namespace vornik::geodata {
namespace {

namespace dat = test::dat;

// Each domain is a type number, a value and its attributes. The tests below show 1 as regex, 2 as
// domain and 3 as full. CN comes last, so finding it means stepping over two entries, and cutting
// the end of the file damages CN.
std::string SampleSites() {
  return dat::List({
      dat::SiteEntry("PRIVATE", {{2, "lan", {}}}),
      dat::SiteEntry("GOOGLE", {{2, "google.com", {}}}),
      dat::SiteEntry("CN", {{2, "example.cn", {"cn"}}, {3, "full.example", {}}, {0, "keyword", {"ads", "cn"}},
                            {1, "^re+gex$", {}}}),
  });
}

std::string WriteTemp(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / ("dat-test-" + std::to_string(::getpid()) + "-" + name);
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before a test opens it.
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

TEST(DatFile, FindsAnEntryByCodeIgnoringCase) {
  const std::string file = SampleSites();
  auto cn = FindSiteList(file, "cn");
  ASSERT_TRUE(cn.ok()) << cn.error().Message();
  // The code comes back as the file spells it, not as the caller asked for it.
  EXPECT_EQ(cn->code, "CN");
  ASSERT_EQ(cn->domains.size(), 4u);
  EXPECT_EQ(cn->domains[0].type, SiteDomain::Domain);
  EXPECT_EQ(cn->domains[0].value, "example.cn");
  EXPECT_EQ(cn->domains[0].attributes, std::vector<std::string>{"cn"});
  EXPECT_EQ(cn->domains[1].type, SiteDomain::Full);
  EXPECT_EQ(cn->domains[2].attributes, (std::vector<std::string>{"ads", "cn"}));
  EXPECT_EQ(cn->domains[3].type, SiteDomain::Regex);
  EXPECT_EQ(FindSiteList(file, "nope").error().Message(), "list nope not found");

  // The opposite spelling to the site case: the file holds "cn" and the query is "CN", so neither
  // side may be assumed to be in one case.
  auto ips = FindIPList(dat::List({dat::IPEntry("US", {"8.8.8.0/24"}), dat::IPEntry("cn", {"1.0.1.0/24", "2001:db8::/32"})}),
                        "CN");
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  ASSERT_EQ(ips->cidrs.size(), 2u);
  EXPECT_EQ(ips->cidrs[0].ip, std::string("\x01\x00\x01\x00", 4));
  EXPECT_EQ(ips->cidrs[0].prefix, 24u);
  EXPECT_EQ(ips->cidrs[1].ip.size(), 16u);
  // An empty file is a valid list without entries, so the answer is "not found" and not a decoding
  // error.
  EXPECT_EQ(FindIPList("", "cn").error().Message(), "country cn not found");
}

TEST(DatFile, TheScanReturnsTheBytesOfOneEntry) {
  const std::string path = WriteTemp("scan.dat", SampleSites());
  auto bytes = ScanEntry(path, "google");
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The result is the entry's own bytes, without the tag and length that wrap it in the list, so
  // it can go straight to DecodeSiteEntry.
  EXPECT_EQ(*bytes, dat::SiteEntry("GOOGLE", {{2, "google.com", {}}}));
  // The distinct error lets a caller tell a missing code from a damaged file.
  EXPECT_TRUE(ScanEntry(path, "nope").error().Is(ErrCodeNotFound));
  std::filesystem::remove(path);
}

// Every damaged form fails in both readers; none crashes or allocates what
// the file claims.
TEST(DatFile, DamagedAndHostileFilesAreErrors) {
  const std::string good = SampleSites();
  // Claims an entry of 2^60 bytes but supplies four, so a reader that reserved memory by the
  // claimed length would fail. The literal is split before "CN" because C is a hex digit and would
  // otherwise become part of the \x02 escape.
  const std::string huge_len = "\x0a" + dat::Varint(1ull << 60) + "\x0a\x02" "CN";
  struct Case {
    const char* name;
    std::string bytes;
    const char* scan_error;  // nullptr: the scan may or may not see it
  } cases[] = {
      {"truncated inside an entry", good.substr(0, good.size() - 7), "failed to read expected length of bytes"},
      {"wrong first tag", "\x0b" + good.substr(1), "invalid geodata file"},
      {"entry without a code first", "\x0a\x04\x12\x02xx", "invalid geodata file"},
      {"length beyond the file", huge_len, "failed to read expected length of bytes"},
      {"varint that never ends", std::string("\x0a") + std::string(12, '\xff'), "invalid geodata varint length"},
      {"group wire type inside", dat::Bytes(1, dat::Bytes(1, "CN") + "\x13"), nullptr},
      {"known field with the wrong wire type", dat::Bytes(1, dat::Bytes(1, "CN") + dat::Int(2, 5)), nullptr},
      {"domain with a length past its entry", dat::Bytes(1, dat::Bytes(1, "CN") + "\x12\x7f\x08\x02"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole-file decoder takes the bytes directly, while the scan needs them in a file, hence
    // the two calls on the same damage.
    auto whole = FindSiteList(c.bytes, "cn");
    EXPECT_FALSE(whole.ok());
    const std::string path = WriteTemp("bad.dat", c.bytes);
    auto scanned = ScanEntry(path, "cn");
    if (c.scan_error) {
      ASSERT_FALSE(scanned.ok());
      EXPECT_EQ(scanned.error().Message(), c.scan_error);
    } else if (scanned.ok()) {
      // The scan does not have to look inside the entry it returns. When it lets inner damage
      // through, the decoder must be the one to refuse it.
      EXPECT_FALSE(DecodeSiteEntry(*scanned).ok());
    }
    // The default loader turns either failure into its own wrapped text.
    auto loaded = (*GetGeoDataLoader("memconservative"))->LoadSiteByPath(path, "cn");
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().Message().starts_with("failed to decode geodata file: "));
    std::filesystem::remove(path);
  }
}

TEST(DatFile, LoadersByName) {
  EXPECT_EQ(GetGeoDataLoader("fast").error().Message(), "unable to locate GeoData loader fast");
  // The loaders are used through plain pointers, with nothing here to free them.
  const Loader* standard = *GetGeoDataLoader("standard");
  const Loader* conservative = *GetGeoDataLoader("memconservative");
  const std::string file = SampleSites();
  EXPECT_TRUE(standard->LoadSiteByBytes(file, "cn").ok());
  // This loader works by scanning a file for one entry, so it refuses bytes that are already in
  // memory.
  EXPECT_EQ(conservative->LoadSiteByBytes(file, "cn").error().Message(),
            "memConservative do not support LoadSiteByBytes");
  EXPECT_EQ(conservative->LoadIPByBytes(file, "cn").error().Message(), "memConservative do not support LoadIPByBytes");

  const std::string path = WriteTemp("GeoSite.dat", file);
  // The text names the file twice, by its bare name and not its path. The standard loader below
  // passes on the decoder's message without any wrapping.
  EXPECT_EQ(conservative->LoadSiteByPath(path, "xx").error().Message(),
            "failed to decode geodata file: " + std::filesystem::path(path).filename().string() +
                ", base error: list xx not found in " + std::filesystem::path(path).filename().string());
  EXPECT_EQ(standard->LoadSiteByPath(path, "xx").error().Message(), "list xx not found");
  EXPECT_EQ(conservative->LoadSiteByPath(path, "google")->domains.size(), 1u);
  std::filesystem::remove(path);
  // The file was removed on the line before, so this is the failure to open and not a lookup
  // error.
  EXPECT_TRUE(standard->LoadSiteByPath(path, "cn").error().Message().starts_with("failed to open file: "));
}

}  // namespace
}  // namespace vornik::geodata
