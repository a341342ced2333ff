/*
 * Writes a nanosecond count since the Unix epoch as local RFC 3339 text, with the fraction and
 * zone offset added by hand after the calendar part.
 */
#include "common/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace vornik {

void AppendRFC3339(std::string& out, std::int64_t unix_nanos, bool trim) {
  std::time_t secs = static_cast<std::time_t>(unix_nanos / 1'000'000'000);
  long nanos = static_cast<long>(unix_nanos % 1'000'000'000);
  // Division cuts toward zero, but the fraction must not be negative: -1 becomes second -1 with
  // 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (!trim || nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // With trim, nanos is not zero here, so a digit remains: "500000000" shrinks to "5".
    if (trim) frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
  long off = local.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');  // RFC 3339 writes a zero offset as Z
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendRFC3339(out, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), true);
  return out;
}

}  // namespace vornik
