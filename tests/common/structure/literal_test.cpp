/*
 * Checks three number and text helpers against fixed tables: floats written in exponent form,
 * floats turned into 64-bit patterns, and standard Base64 decoding. The expected texts are exact,
 * including failure messages and the byte positions in them.
 */
#include "common/structure/literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornik::structure {
namespace {

TEST(Literal, FormatFloatE) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5E+00"},    {100, "1E+02"},       {0, "0E+00"},         {-0.0, "-0E+00"},
      {-2.5, "-2.5E+00"},  {1e100, "1E+100"},    {1e-7, "1E-07"},      {0.1, "1E-01"},
      {123456789.125, "1.23456789125E+08"},      {5e-324, "5E-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloatE(v), want) << v;
}

TEST(Literal, FloatBitsNeverUndefined) {
  // Fractions are cut toward zero and negatives wrap. 1e19 is above 2^63 but still below 2^64, so
  // it converts exactly; values beyond the range in either direction give 2^63, and NaN gives 0.
  EXPECT_EQ(FloatBits(-2.9), static_cast<std::uint64_t>(-2));
  EXPECT_EQ(FloatBits(1e19), 10000000000000000000u);
  EXPECT_EQ(FloatBits(1e30), std::uint64_t{1} << 63);
  EXPECT_EQ(FloatBits(-1e30), std::uint64_t{1} << 63);
  EXPECT_EQ(FloatBits(std::nan("")), 0u);
}

TEST(Literal, Base64) {
  struct Case {
    std::string in, want;  // decoded text, or the failure
  };
  // Positions count from zero. In "aGVsbG8" the first group of four is complete, so the unfinished
  // group is reported at 4.
  const std::vector<Case> cases = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8=", "hello"},
      {"aGVsbA==", "hell"},
      {"aGk", "illegal base64 data at input byte 0"},
      {"aGVsbG8", "illegal base64 data at input byte 4"},
      {"aGVsbA=", "illegal base64 data at input byte 7"},
      {"aGVsbA=x", "illegal base64 data at input byte 6"},
      {"aGk=aGk=", "illegal base64 data at input byte 4"},
      {"a===", "illegal base64 data at input byte 1"},
      {"aG-k", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    auto e = DecodeStdBase64(c.in, out);
    EXPECT_EQ(e ? e.Message() : std::string(out.begin(), out.end()), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vornik::structure
