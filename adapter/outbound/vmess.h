// The `vmess` outbound: VMess (AEAD header) over TCP, TLS or WebSocket.
#pragma once

#include "adapter/outbound/options.h"
#include "common/error.h"
#include "constant/adapters.h"

namespace vornik::outbound {

Result<ProxyAdapterPtr> NewVmess(VmessOption option);

}  // namespace vornik::outbound
