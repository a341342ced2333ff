// The kernel's shared vocabulary: connection metadata, the fixed-name
// enumerations, chains, number ranges, contracts and the home directory.
#pragma once

#include "constant/chain.h"
#include "constant/enums.h"
#include "constant/metadata.h"
#include "constant/path.h"
#include "constant/range.h"
#include "constant/rule.h"

namespace vornik {
// The kernel's version, reported to the UI.
inline constexpr const char* kVersion = "v1.19.33";
}  // namespace vornik
