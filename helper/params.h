// The JSON bodies of "start" and "replace_core", read strictly: every key
// has its type, a missing required key or a repeated key makes the body
// unreadable, unknown keys are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvex::helper {

struct StartParams {
  std::string path;
  std::string arg;
  std::optional<std::string> home_dir;  // null and absent alike
};

struct ReplaceParams {
  std::string pending;
  std::string target;
};

vornik::Result<StartParams> ReadStartParams(std::string_view body);
vornik::Result<ReplaceParams> ReadReplaceParams(std::string_view body);

}  // namespace quorvex::helper
