// Systems without a socket-owner lookup: every lookup fails the same way.
#include "component/process/system.h"

namespace vornik::process::detail {

Error Initialize() { return {}; }

Result<Owner> LookupOwner(bool, const IpAddr&, std::uint16_t) { return ErrPlatformNotSupport; }

}  // namespace vornik::process::detail
