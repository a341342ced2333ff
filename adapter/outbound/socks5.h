// The `socks5` outbound: CONNECT and UDP ASSOCIATE through a SOCKS5 server,
// with optional username/password and optional TLS to the server.
#pragma once

#include "adapter/outbound/options.h"
#include "common/error.h"
#include "constant/adapters.h"

namespace vornik::outbound {

Result<ProxyAdapterPtr> NewSocks5(Socks5Option option);

}  // namespace vornik::outbound
