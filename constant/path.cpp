/*
 * Keeps the home directory and the list of allowed paths, and answers path questions from them.
 * Public calls load the settings from the environment on first use through EnsureInit, then read
 * or change the one State under g_mu. Resolve, Config and GetPathByHash build on HomeDir, and
 * IsSafePath compares a resolved path with the home directory and the listed ones. EnsureInit has
 * to run before g_mu is taken, because Load locks it too.
 */
#include "constant/path.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

namespace vornik::path {
namespace fs = std::filesystem;
namespace {

struct State {
  std::string home;
  bool allow_unsafe = false;
  std::vector<std::string> safe_paths;
  std::string geoip_name = "GeoIP.dat";
  std::string geosite_name = "GeoSite.dat";
  std::string asn_name = "ASN.mmdb";
  std::string bundle_name = "BundleMRS.7z";
};

std::shared_mutex g_mu;
State& S() {
  // Allocated once and never freed, so code that runs during static destruction can still ask for
  // paths.
  static State* s = [] {
    auto* st = new State();
    return st;
  }();
  return *s;
}
std::once_flag g_init;

// Only these spellings switch the option on; an unset variable or a text such as "yes" counts as
// false.
bool ParseBool(const char* v) {
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::string_view TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Builds a complete State without the lock and then moves it in at once, so no reader holding the
// lock sees half-loaded settings.
void Load() {
  State fresh;
  std::error_code ec;
  const char* user_home = std::getenv("HOME");
  // With HOME unset or empty the current directory serves as the base.
  fs::path base = user_home && *user_home ? fs::path(user_home) : fs::current_path(ec);
  fs::path home = base / ".config" / "vornik";
  // XDG_CONFIG_HOME counts only when .config/vornik does not exist under the base; an existing
  // directory there wins.
  if (!fs::exists(home, ec)) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) home = fs::path(xdg) / "vornik";
  }
  fresh.home = home.string();
  fresh.allow_unsafe = ParseBool(std::getenv("SKIP_SAFE_PATH_CHECK"));
  if (const char* safe = std::getenv("SAFE_PATHS")) {
    std::string_view rest(safe);
    while (true) {
      auto sep = rest.find(':');
      // When no colon is left, sep is npos and substr takes the whole rest. "/a: /b:" gives "/a"
      // and "/b", since blanks are trimmed and empty items dropped.
      auto item = TrimSpace(rest.substr(0, sep));
      if (!item.empty()) fresh.safe_paths.emplace_back(item);
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  std::unique_lock lock(g_mu);
  S() = std::move(fresh);
}

void EnsureInit() { std::call_once(g_init, Load); }

// Relative path from base to target, lexically; nullopt-like empty with ok=false.
bool IsLocalRelative(const fs::path& base, const fs::path& target) {
  // Works on the text of the paths, so the target need not exist. With base "/h", "/h/a/../b"
  // becomes "b" and passes, "/h" becomes "." and passes, and "/h/../x" becomes "../x" and fails.
  fs::path rel = target.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel)
    if (part == "..") return false;
  return true;
}

// Returns the first directory entry that matches one of the names, so directory order decides, not
// the order of names. The spelling on disk is kept. Without a match the result is the fallback in
// the home directory, which may not exist; an unreadable home directory gives an empty string.
std::string Discover(std::initializer_list<std::string_view> names, std::string State::*remembered,
                     std::string_view fallback) {
  auto home = HomeDir();
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return {};
  std::string found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    for (auto want : names) {
      // Sizes are compared first because this form of std::equal would read past the end of a
      // shorter want.
      if (name.size() == want.size() &&
          std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        found = name;
        break;
      }
    }
    if (!found.empty()) break;
  }
  std::string name = found.empty() ? std::string(fallback) : found;
  {
    std::unique_lock lock(g_mu);
    S().*remembered = name;
  }
  return (fs::path(home) / name).string();
}

}  // namespace

void InitFromEnvironment() {
  // Uses up the flag without loading, so that a later EnsureInit does not load again. Load then
  // runs on every call and replaces a home set by SetHomeDir.
  std::call_once(g_init, [] {});
  Load();
}

std::string HomeDir() {
  EnsureInit();
  std::shared_lock lock(g_mu);
  return S().home;
}

void SetHomeDir(std::string dir) {
  // Without this, the first load could come later and overwrite dir.
  EnsureInit();
  std::unique_lock lock(g_mu);
  S().home = std::move(dir);
}

std::string Config() { return (fs::path(HomeDir()) / "config.yaml").string(); }

const std::vector<std::string>& SafePaths() {
  EnsureInit();
  return S().safe_paths;
}

std::string Resolve(std::string_view p) {
  fs::path path(p);
  if (path.is_absolute()) return std::string(p);
  return (fs::path(HomeDir()) / path).string();
}

bool IsSafePath(std::string_view p) {
  EnsureInit();
  // The settings are copied and the lock released before Resolve, which locks g_mu again through
  // HomeDir; one thread must not lock a shared_mutex twice.
  State snapshot;
  {
    std::shared_lock lock(g_mu);
    if (S().allow_unsafe) return true;
    snapshot.home = S().home;
    snapshot.safe_paths = S().safe_paths;
  }
  fs::path target(Resolve(p));
  if (IsLocalRelative(snapshot.home, target)) return true;
  for (const auto& base : snapshot.safe_paths)
    if (IsLocalRelative(base, target)) return true;
  return false;
}

Error ErrNotSafePath(std::string_view p) {
  return Errorf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s", p,
                fmt::format("[{}]", fmt::join(SafePaths(), " ")));
}

std::string GetPathByHash(std::string_view prefix, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros, so byte 10 gives "0a" and the 16 bytes of an MD5 give
  // 32 characters.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return (fs::path(HomeDir()) / prefix / hex).string();
}

std::string MMDB() { return Discover({"Country.mmdb", "geoip.db", "geoip.velkdb"}, &State::geoip_name, "geoip.velkdb"); }
// These lookups scan the directory on each call, so a new file or a changed home directory is
// noticed without a reload.
std::string ASN() { return Discover({"ASN.mmdb"}, &State::asn_name, "ASN.mmdb"); }
std::string GeoIP() { return Discover({"GeoIP.dat"}, &State::geoip_name, "GeoIP.dat"); }
std::string GeoSite() { return Discover({"GeoSite.dat"}, &State::geosite_name, "GeoSite.dat"); }
std::string BundleMRS() { return Discover({"BundleMRS.7z"}, &State::bundle_name, "BundleMRS.7z"); }

}  // namespace vornik::path
