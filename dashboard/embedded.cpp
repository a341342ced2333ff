/*
 * Maps a request path to a compiled-in file by exact name, after trimming leading slashes and
 * completing folder paths.
 */
#include "dashboard/embedded.h"

#include <string>

namespace vornik::dashboard {

std::optional<File> Find(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string want(path);
  if (want.empty() || want.ends_with('/')) want += "index.html";
  for (const auto& f : Files())
    if (f.path == want) return f;
  return std::nullopt;
}

}  // namespace vornik::dashboard
