// Adapters of the kinds whose wire protocol is not built yet: they parse,
// report their name, type, address and UDP flag, and fail every dial.
#pragma once

#include <string_view>

#include "adapter/outbound/base.h"

namespace vornik::outbound {

// Dials fail with "<kind> is not supported yet: not supported" (wrapping
// ErrNotSupport); kind is the profile's `type`.
ProxyAdapterPtr NewUnsupported(std::string_view kind, BaseOption option);

}  // namespace vornik::outbound
