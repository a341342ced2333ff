#include "common/error.h"

#include <gtest/gtest.h>

namespace vornik {
namespace {

TEST(Error, WrappedFailureStaysRecognisable) {
  static const Error kSentinel = Error::New("intRanges error");
  Error wrapped = Errorf("proxy %d: %w", 3, Errorf("%w, too many ranges", kSentinel));
  EXPECT_EQ(wrapped.Message(), "proxy 3: intRanges error, too many ranges");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("intRanges error")));  // same text, other failure

  Error coded = Error::FromCode(std::make_error_code(std::errc::connection_refused)).Wrap("dial tcp 127.0.0.1:1");
  EXPECT_TRUE(coded.Is(std::errc::connection_refused));
  EXPECT_EQ(coded.Code(), std::make_error_code(std::errc::connection_refused));

  Error joined = Error::Join({Error::New("a"), Error(), kSentinel});
  EXPECT_EQ(joined.Message(), "a\nintRanges error");
  EXPECT_TRUE(joined.Is(kSentinel));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(Format, GoVerbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s:%d", "host", 80), "host:80"},
      {Sprintf("%v|%v|%v", true, 1.5, -2), "true|1.5|-2"},
      {Sprintf("%q", "a\"b\n\x01"), R"("a\"b\n\x01")"},
      {Sprintf("%05d|%-4s|%4s", 42, "ab", "ab"), "00042|ab  |  ab"},
      {Sprintf("%x|%X|%#x", 255, 255, 255), "ff|FF|0xff"},
      {Sprintf("%.2f%%", 12.345), "12.35%"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%s", std::string("x")), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vornik
