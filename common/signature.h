// Release signatures: Ed25519 over a statement, checked against a public key
// fixed when the program was built.
#pragma once

#include <string_view>

#include "common/error.h"

namespace vornik {

// signature: the raw 64 bytes. Fails with "the release key is not an
// Ed25519 public key" or "the package signature does not verify".
Error VerifyEd25519(std::string_view public_key_pem, std::string_view message, std::string_view signature);

}  // namespace vornik
