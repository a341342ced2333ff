/*
 * Checks which paths count as inside the home directory or SAFE_PATHS, and how relative, hashed
 * and geo file paths are built. The fixture creates a real directory tree and points the module at
 * it through environment variables and SetHomeDir. The module keeps process-wide state read by
 * InitFromEnvironment, so each change of a variable has to be followed by that call.
 */
#include "constant/path.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vornik::path {
namespace {
namespace fs = std::filesystem;

class HomeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    root = fs::temp_directory_path() / ("quorvex-home-" + std::to_string(::getpid()));
    fs::create_directories(root / "home");
    fs::create_directories(root / "extra");
    ::setenv("SAFE_PATHS", (" " + (root / "extra").string() + " ::").c_str(), 1);
    ::unsetenv("SKIP_SAFE_PATH_CHECK");
    // Has to follow the setenv calls, or the new values would not be read.
    InitFromEnvironment();
    SetHomeDir((root / "home").string());
  }
  void TearDown() override {
    ::unsetenv("SAFE_PATHS");
    ::unsetenv("SKIP_SAFE_PATH_CHECK");
    // Reads the cleared variables again, so the next test does not inherit these safe paths or the
    // skip flag.
    InitFromEnvironment();
    fs::remove_all(root);
  }
  fs::path root;
};

TEST_F(HomeDirTest, SafePaths) {
  // The variable holds one padded path followed by empty parts; the padding is trimmed and the
  // empty parts are dropped, leaving one entry.
  ASSERT_EQ(SafePaths().size(), 1u);
  struct Case {
    std::string path;
    bool safe;
  };
  // Relative paths are taken from home, and ".." is resolved before the comparison: "../extra"
  // lands in a safe path, "../elsewhere" does not.
  const Case cases[] = {
      {"providers/a.yaml", true},
      {"../extra/rules.yaml", true},  // climbs out of home into a safe path
      {"../elsewhere/x", false},
      {"/etc/passwd", false},
      {(root / "home" / "sub" / ".." / "x").string(), true},
      {(root / "home").string(), true},  // the base itself, "." relative to it
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafePath(c.path), c.safe) << c.path;

  EXPECT_EQ(ErrNotSafePath("/etc/passwd").Message(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [" +
                (root / "extra").string() + "]");

  ::setenv("SKIP_SAFE_PATH_CHECK", "true", 1);
  InitFromEnvironment();
  EXPECT_TRUE(IsSafePath("/etc/passwd"));
}

TEST_F(HomeDirTest, ResolveHashAndGeoFiles) {
  EXPECT_EQ(Resolve("/abs/file"), "/abs/file");
  EXPECT_EQ(Resolve("rel/file"), (root / "home" / "rel" / "file").string());
  // The file name depends only on the second argument's text, so a fixed value can be expected.
  EXPECT_EQ(GetPathByHash("proxies", "https://example.com/sub"),
            (root / "home" / "proxies" / "3dd403f32a12bab6123243ae838133fb").string());

  // No such file exists yet, so the default name is returned.
  EXPECT_EQ(MMDB(), (root / "home" / "geoip.velkdb").string());
  std::ofstream(root / "home" / "country.MMDB") << "x";
  // The directory is searched again on this call, so a file added after the first one is found,
  // and its own spelling is kept.
  EXPECT_EQ(MMDB(), (root / "home" / "country.MMDB").string());
  EXPECT_EQ(GeoSite(), (root / "home" / "GeoSite.dat").string());
}

}  // namespace
}  // namespace vornik::path
