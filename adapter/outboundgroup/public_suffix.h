// Registrable domains (effective top-level domain plus one label) by the
// public suffix list.
#pragma once

#include <string_view>

namespace vornik::outboundgroup {

// A view into host, or "" when the host is a public suffix itself or not a
// name. Without the list file only the default rule applies: the last label
// is the suffix. Allocation-free after the list is loaded.
std::string_view RegistrableDomain(std::string_view host);

}  // namespace vornik::outboundgroup
