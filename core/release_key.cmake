# Writes the header that gives core the public key its packages are signed with.
file(READ "${KEY}" PEM)
file(WRITE "${OUT}.tmp" "// Generated at build time.
#pragma once
inline constexpr const char kReleaseKeyPem[] = R\"pem(${PEM})pem\";
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
