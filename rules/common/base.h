// Shared pieces of the single rules: the fields every rule holds and the
// lazy-callback helpers. Internal to the rules library.
#pragma once

#include <string>
#include <utility>

#include "constant/rule.h"

namespace vornik::rules {

template <class Interface = Rule>
class Base : public Interface {
 public:
  Base(vornik::RuleType type, std::string payload, std::string adapter)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)) {}

  vornik::RuleType RuleType() const override { return type_; }
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return payload_; }

 protected:
  RuleMatch Decide(bool matched) const { return matched ? RuleMatch{true, adapter_} : RuleMatch{}; }

 private:
  vornik::RuleType type_;
  std::string payload_;
  std::string adapter_;
};

// Resolution is idempotent in the tunnel; skipping the call once an address
// is known only saves the indirect call.
inline void ResolveIP(Metadata& metadata, const RuleMatchHelper& helper) {
  if (helper.ResolveIP && !metadata.DstIP.Valid()) helper.ResolveIP();
}

inline void FindProcess(const RuleMatchHelper& helper) {
  if (helper.FindProcess) helper.FindProcess();
}

}  // namespace vornik::rules
