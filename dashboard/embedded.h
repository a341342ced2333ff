// The built-in dashboard's files, compiled into the program.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vornik::dashboard {

struct File {
  std::string_view path;  // below the dashboard's root, e.g. "js/app.js"
  std::string_view body;
};

std::span<const File> Files();

// The file at a request path below /ui/ ("" and a trailing "/" mean the
// folder's index.html); nullopt when there is none.
std::optional<File> Find(std::string_view path);

}  // namespace vornik::dashboard
