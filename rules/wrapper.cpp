#include "rules/wrapper.h"

#include <time.h>

namespace vornik {

namespace {
// Every rule a connection walks past stores a time, so the clock is read
// thousands of times per connection: the coarse clock costs a fraction of
// the precise one, and millisecond resolution is all a "last hit" needs.
std::int64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

RuleMatch RuleWrapper::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  if (IsDisabled()) return {};
  RuleMatch result = rule_->Match(metadata, helper);
  if (result.matched) {
    counters_.hit_count.fetch_add(1, std::memory_order_relaxed);
    counters_.hit_at.store(NowNanos(), std::memory_order_relaxed);
  } else {
    counters_.miss_count.fetch_add(1, std::memory_order_relaxed);
    counters_.miss_at.store(NowNanos(), std::memory_order_relaxed);
  }
  return result;
}

}  // namespace vornik
