// The "sniffer" section is read by the sniffer component, which the parser
// cannot link; the kernel installs its check, and a profile whose section
// fails it does not parse.
#pragma once

#include <functional>

#include "common/error.h"
#include "config/config.h"

namespace vornik::config {

using SnifferCheck = std::function<Error(const RawSniffer& raw)>;
void SetSnifferCheck(SnifferCheck check);

}  // namespace vornik::config
