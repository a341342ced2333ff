// The kernel's home directory and the safe-path rule every file option passes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vornik::path {

// Reads the environment (XDG_CONFIG_HOME, SKIP_SAFE_PATH_CHECK, SAFE_PATHS);
// runs on first use and again when called.
void InitFromEnvironment();

std::string HomeDir();
void SetHomeDir(std::string dir);
// The configuration file, "config.yaml" inside the home directory.
std::string Config();
const std::vector<std::string>& SafePaths();

// Absolute paths unchanged; relative ones joined to the home directory.
std::string Resolve(std::string_view p);
bool IsSafePath(std::string_view p);
// "path is not subpath of home directory or SAFE_PATHS: ..." for callers.
Error ErrNotSafePath(std::string_view p);

// home/prefix/md5(key) in lower-case hex.
std::string GetPathByHash(std::string_view prefix, std::string_view key);

// Geo data files found in the home directory by case-insensitive name.
std::string MMDB();
std::string ASN();
std::string GeoIP();
std::string GeoSite();
std::string BundleMRS();

}  // namespace vornik::path
