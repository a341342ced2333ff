// The `trojan` outbound: Trojan in TLS, optionally over WebSocket, with UDP.
#pragma once

#include "adapter/outbound/options.h"
#include "common/error.h"
#include "constant/adapters.h"

namespace vornik::outbound {

Result<ProxyAdapterPtr> NewTrojan(TrojanOption option);

}  // namespace vornik::outbound
