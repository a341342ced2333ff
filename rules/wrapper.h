// RuleWrapper: a rule of the main list with hit and miss counters and a
// switch that takes it out of matching without rebuilding the list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "constant/rule.h"

namespace vornik {

class RuleWrapper final : public Rule {
 public:
  using Clock = std::chrono::system_clock;

  explicit RuleWrapper(RulePtr rule) : rule_(std::move(rule)) {}

  vornik::RuleType RuleType() const override { return rule_->RuleType(); }
  const std::string& Adapter() const override { return rule_->Adapter(); }
  const std::string& Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }

  // A disabled rule misses without touching the counters.
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

  void SetDisabled(bool disabled) { disabled_.store(disabled, std::memory_order_relaxed); }
  bool IsDisabled() const { return disabled_.load(std::memory_order_relaxed); }

  std::uint64_t HitCount() const { return counters_.hit_count.load(std::memory_order_relaxed); }
  std::uint64_t MissCount() const { return counters_.miss_count.load(std::memory_order_relaxed); }
  // The Unix epoch until the first hit (miss).
  Clock::time_point HitAt() const { return FromNanos(counters_.hit_at.load(std::memory_order_relaxed)); }
  Clock::time_point MissAt() const { return FromNanos(counters_.miss_at.load(std::memory_order_relaxed)); }

  const RulePtr& Unwrap() const { return rule_; }

 private:
  static Clock::time_point FromNanos(std::int64_t ns) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  }

  RulePtr rule_;
  std::atomic<bool> disabled_{false};
  struct Counters {
    std::atomic<std::uint64_t> hit_count{0};
    std::atomic<std::uint64_t> miss_count{0};
    std::atomic<std::int64_t> hit_at{0};  // Unix nanoseconds
    std::atomic<std::int64_t> miss_at{0};
  };
  mutable Counters counters_;
};

}  // namespace vornik
