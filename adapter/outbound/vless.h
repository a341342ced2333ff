// The `vless` outbound: VLESS (version 0, no flow) over TCP, TLS or WebSocket.
#pragma once

#include "adapter/outbound/options.h"
#include "common/error.h"
#include "constant/adapters.h"

namespace vornik::outbound {

Result<ProxyAdapterPtr> NewVless(VlessOption option);

}  // namespace vornik::outbound
