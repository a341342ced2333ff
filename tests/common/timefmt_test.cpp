#include "common/timefmt.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace vornik {
namespace {

TEST(RFC3339Nano, TrimsTheFraction) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  auto base = system_clock::time_point(seconds(1'700'000'000));
  EXPECT_EQ(RFC3339Nano(base), "2023-11-14T22:13:20Z");
  EXPECT_EQ(RFC3339Nano(base + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(RFC3339Nano(base + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  EXPECT_EQ(RFC3339Nano(base), "2023-11-15T03:43:20+05:30");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace vornik
