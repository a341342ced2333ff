// Number and Base64 literals as profile documents write them. The failure
// texts name the parse the way the profile ecosystem always has
// ("strconv.ParseInt: parsing \"x\": invalid syntax").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vornik::structure {

// Integer-literal syntax: optional sign (signed only), "0x" hexadecimal, "0o"
// or a bare leading "0" octal, "0b" binary, else decimal; prefix letters in
// either case; single underscores between digits (a prefix counts as one).
// The value must fit in `bits`.
Error ParseInt(std::string_view s, int bits, std::int64_t& out);
Error ParseUint(std::string_view s, int bits, std::uint64_t& out);

// Decimal or hexadecimal (with a "p" exponent) floating point, "inf",
// "infinity" and "nan" in any case; rounded once to `bits` (32 or 64).
// Underflow gives zero; overflow fails.
Error ParseFloat(std::string_view s, int bits, double& out);

// Shortest text that reads back as v, in exponent form with a capital E and
// at least two exponent digits: 1.5 -> "1.5E+00", 100 -> "1E+02".
std::string FormatFloatE(double v);

// A float cut to an integer the way the machine does it, never undefined:
// truncated toward zero, NaN gives 0, values beyond 64 bits give 1 << 63.
std::uint64_t FloatBits(double v);

// Standard Base64 alphabet with padding; line breaks are skipped.
Error DecodeStdBase64(std::string_view s, std::vector<std::uint8_t>& out);

}  // namespace vornik::structure
