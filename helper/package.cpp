/*
 * Builds the statement that a core digest is signed under and checks signatures over it.
 */
#include "helper/package.h"

#include "common/signature.h"

namespace quorvex::helper {

std::string PackageStatement(std::string_view digest) { return "quorvex-core-sha256:" + std::string(digest); }

vornik::Error VerifyPackage(std::string_view digest, std::string_view signature, std::string_view public_key_pem) {
  // Any other length fails here, before the key or signature is read.
  if (digest.size() != 64) return vornik::Error::New("the package signature does not verify");
  return vornik::VerifyEd25519(public_key_pem, PackageStatement(digest), signature);
}

}  // namespace quorvex::helper
