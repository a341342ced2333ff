// The `http` outbound: a CONNECT tunnel through an HTTP proxy, with optional
// Basic authorisation, extra request headers and TLS to the proxy. No UDP.
#pragma once

#include "adapter/outbound/options.h"
#include "common/error.h"
#include "constant/adapters.h"

namespace vornik::outbound {

Result<ProxyAdapterPtr> NewHttp(HttpOption option);

}  // namespace vornik::outbound
