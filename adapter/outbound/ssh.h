// The `ssh` outbound: TCP through "direct-tcpip" channels of one SSH
// session shared by the proxy's connections. SSH carries no UDP.
#pragma once

#include "adapter/outbound/options.h"
#include "common/error.h"
#include "constant/adapters.h"

namespace vornik::outbound {

Result<ProxyAdapterPtr> NewSsh(SshOption option);

}  // namespace vornik::outbound
