// What a routing rule is to the rest of the kernel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "constant/enums.h"
#include "constant/metadata.h"

namespace vornik {

// Callbacks handed to every match so that costly work runs only when a rule
// needs it. An empty callback means the work is not needed or not available.
struct RuleMatchHelper {
  std::function<void()> ResolveIP;    // resolve Host into DstIP, once
  std::function<void()> FindProcess;  // fill Process, ProcessPath and Uid, once
  // Whether the adapter, or anything it currently unwraps to, is a PassRule.
  std::function<bool(const std::string& adapter)> CheckPassRule;
};

struct RuleMatch {
  bool matched = false;
  std::string adapter;  // the rule's target, or an inner rule's
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual vornik::RuleType RuleType() const = 0;
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  virtual const std::string& Adapter() const = 0;
  virtual const std::string& Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const { return {}; }
};

using RulePtr = std::shared_ptr<Rule>;

// A rule backed by geo data, which can tell how many records it holds.
class RuleGroup : public Rule {
 public:
  virtual std::size_t GetRecodeSize() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IpAddr& ip) const = 0;
};

}  // namespace vornik
