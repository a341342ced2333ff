// The provider that holds a fixed list of proxies ("default" for GLOBAL).
#pragma once

#include <string>
#include <vector>

#include "constant/provider.h"

namespace vornik::config {

// Fails with "provider need one proxy at least" for an empty list. Its health
// check has no URL of its own, so it tests nothing by itself.
Result<ProxyProviderPtr> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                               unsigned timeout_ms = 5000, bool lazy = true);

}  // namespace vornik::config
