// Base64 as links write it: either alphabet, padded or not. Line breaks are
// skipped, as subscription bodies wrap them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornik::convert {

enum class Alphabet { kStd, kUrl };
enum class Padding { kNone, kRequired };

std::optional<std::string> DecodeBase64(std::string_view s, Alphabet alphabet, Padding padding);

// Standard alphabet without padding, then with it.
std::optional<std::string> DecodeStdEither(std::string_view s);

}  // namespace vornik::convert
