// The platform layer under FindProcessName.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/net/addr.h"
#include "component/process/process.h"

namespace vornik::process::detail {

// Makes sure the system facilities are there; run once, before the first lookup.
Error Initialize();
Result<Owner> LookupOwner(bool tcp, const IpAddr& src, std::uint16_t port);

}  // namespace vornik::process::detail
