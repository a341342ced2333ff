// Subscription payloads made of share links (ss://, vmess://, trojan://, ...)
// turned into proxy option mappings with the keys a profile's `proxies`
// entries have, so a provider treats both payload kinds alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "common/error.h"

namespace vornik::convert {

// One mapping per accepted link, in line order. The payload may be base64 of
// the list as a whole. Lines that are not links, or links of unknown schemes
// or that do not parse, are skipped; only an empty result fails, with
// "convert v2ray subscribe error: format invalid". Names repeated within one
// payload get "-01", "-02", ... appended, never producing a name already in
// use.
Result<std::vector<YAML::Node>> ConvertsV2Ray(std::string_view payload);

// Base64 in whichever common alphabet the text fits; fails with
// "invalid base64-encoded string".
Result<std::string> TryDecodeBase64(std::string_view text);

}  // namespace vornik::convert
