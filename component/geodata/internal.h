// Shared between the geo-data files; not part of the component's interface.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "component/geodata/mmdb.h"

namespace vornik::geodata::internal {

enum class Db { MMDB, ASN, GeoIP, GeoSite };

std::string PathOf(Db db);
std::string UrlOf(Db db);

// Downloads the database into a temporary file beside its own, checks it
// (status, size, that it opens and answers or holds the "cn" entry) and only
// then renames it over the file. The country and ASN databases come back
// with the reader that checked them.
Result<std::shared_ptr<const MMDBReader>> DownloadVerified(Db db);

// The reader lookups use from now on (null drops it).
void InstallReader(Db db, std::shared_ptr<const MMDBReader> reader);

}  // namespace vornik::geodata::internal

namespace vornik::geodata::internal {
bool InUse(Db db);
// Back to the state at start: nothing in use, verified, cached or open.
// For tests that change the home directory.
void ResetState();
}  // namespace vornik::geodata::internal
