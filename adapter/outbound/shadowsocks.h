// The `ss` outbound: Shadowsocks AEAD and 2022 ciphers over TCP, UDP in
// datagrams or, with `udp-over-tcp`, inside a stream.
#pragma once

#include "adapter/outbound/options.h"
#include "common/error.h"
#include "constant/adapters.h"

namespace vornik::outbound {

Result<ProxyAdapterPtr> NewShadowSocks(ShadowSocksOption option);

}  // namespace vornik::outbound
