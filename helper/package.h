// Core packages: a new core file and, beside it in "<file>.sig", an Ed25519
// signature by the release key over the statement "quorvex-core-sha256:"
// followed by the file's digest (64 lower-case hexadecimal characters).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvex::helper {

// The statement a release signs for a core file with this digest.
std::string PackageStatement(std::string_view digest);

// Checks signature (raw 64 bytes) over the statement for digest against the
// public key in PEM form. Fails with "the package signature does not verify".
vornik::Error VerifyPackage(std::string_view digest, std::string_view signature, std::string_view public_key_pem);

// The release key built into this helper (PEM).
std::string_view BuiltinReleaseKey();

}  // namespace quorvex::helper
