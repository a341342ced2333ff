# Writes the helper's built-in trust: the digest of the core it may start and
# the public key that signs core packages.
if(NOT DIGEST)
  file(SHA256 "${CORE}" DIGEST)
endif()
string(TOLOWER "${DIGEST}" DIGEST)
file(READ "${KEY}" PEM)
file(WRITE "${OUT}.tmp" "// Generated at build time.
#include \"helper/digest.h\"
#include \"helper/package.h\"

namespace quorvex::helper {
std::string_view BuiltinDigest() { return \"${DIGEST}\"; }
std::string_view BuiltinReleaseKey() { return R\"pem(${PEM})pem\"; }
}  // namespace quorvex::helper
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
