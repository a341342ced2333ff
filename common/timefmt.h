// Wall-clock times as RFC 3339 text in local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vornik {

// "2006-01-02T15:04:05.000000042+01:00" with exactly nine fractional digits,
// or, with trim, the shortest fraction ("...:05.5+01:00", "...:05Z").
void AppendRFC3339(std::string& out, std::int64_t unix_nanos, bool trim);
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace vornik
