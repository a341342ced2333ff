// Turns one proxy mapping of a profile or subscription into its outbound
// adapter, chosen by the mapping's `type`.
#pragma once

#include <yaml-cpp/node/node.h>

#include "adapter/outbound/base.h"
#include "adapter/outbound/options.h"

namespace vornik::outbound {

// Decodes the mapping into the option record of its kind and builds the
// adapter. Only the parser-set values of preset (DialerForAPI, Tunnel,
// ProviderName) are used; no mapping key can change them. Fails with
// "missing type" when `type` is not a string, "unsupport proxy type: %s" for
// an unknown one, and otherwise with the decoder's or the kind's failure.
// The `smux` key is not read here (see DecodeSmuxOption).
Result<ProxyAdapterPtr> ParseAdapter(const YAML::Node& mapping, const BasicOption& preset);

}  // namespace vornik::outbound
