// Which core the helper may start: file digests and the expected digest.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvex::helper {

// SHA-256 of everything readable from fd (from offset 0), as 64 lower-case
// hexadecimal characters; "" when it can't be read. When copy_to is a
// descriptor, the bytes digested are also written there, so the copy and the
// digest are of the same bytes.
std::string FileDigest(int fd, int copy_to = -1);

// The digest a file of allowed_core.sha256 names: its text with surrounding
// white space removed and letters lower-cased, if that is 64 hexadecimal
// digits; "" otherwise.
std::string ParseDigest(std::string_view text);

// The digest written in "allowed_core.sha256" in dir, when that file is
// trusted (owned by this process's user, writable by no one else) and
// readable as a digest; otherwise the built-in one.
std::string ExpectedDigest(const std::filesystem::path& dir);

// The built-in digest: the core this helper was built with.
std::string_view BuiltinDigest();

// Replaces dir/allowed_core.sha256 with digest (64 characters, no line end).
vornik::Error WriteAllowedDigest(const std::filesystem::path& dir, std::string_view digest);

inline constexpr std::string_view kAllowedDigestFile = "allowed_core.sha256";

}  // namespace quorvex::helper
