# Turns a PEM bundle into a C++ byte array, run at build time:
#   cmake -DINPUT=bundle.pem -DOUTPUT=out.cpp -P embed_bundle.cmake
# A missing input yields an empty bundle, so the build never depends on it.
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
else()
  set(hex "")
endif()
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include <cstddef>

namespace vornik::ca::detail {
extern const unsigned char kEmbeddedBundle[] = {
${bytes}0x00};
extern const std::size_t kEmbeddedBundleSize = ${size};
}  // namespace vornik::ca::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
