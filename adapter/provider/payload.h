// What a file or download provider does with its content: decrypt it when it
// is age-armored, read it as a `proxies` document or a share-link list, pick
// proxies by name and type, apply the overrides, and build them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "adapter/provider/override/override.h"
#include "adapter/provider/pattern.h"
#include "common/error.h"
#include "constant/adapters.h"

namespace vornik::provider {

// The `override` mapping; each key applies only when present.
struct Overrides {
  YAML::Node fixed;  // tfo, mptcp, udp, ... copied over the proxy's keys
  struct NameRule {
    std::string pattern;  // RE2, matched anywhere
    std::string target;   // "$1" and "${name}" expand
  };
  std::vector<NameRule> proxy_name;
  std::string prefix, suffix;
  std::vector<OverrideExpr> exprs;
};

struct PayloadOptions {
  std::string filter;          // backquote-separated patterns
  std::string exclude_filter;  // backquote-separated patterns
  std::string exclude_type;    // "|"-separated types, any case
  std::string dialer_proxy;
  Overrides overrides;
  std::string age_secret_key;  // identities, one per line
  std::string provider_name;
  std::shared_ptr<const ProxyLookup> tunnel;
};

class PayloadParser {
 public:
  // Fails with "invalid filter regex: %w", "invalid excludeFilter regex: %w"
  // or "invalid age-secret-key: %w".
  static Result<PayloadParser> New(PayloadOptions options);
  Result<std::vector<ProxyPtr>> Parse(std::string_view content) const;
  // The proxy mappings as they would be built (for the payload of http and
  // file providers, tests).
  Result<std::vector<YAML::Node>> Select(std::string_view content) const;

 private:
  struct State;
  std::shared_ptr<const State> s_;
};

// Reads "-> X25519" age files, plain or ASCII-armored, with the identities
// ("AGE-SECRET-KEY-1..." lines).
bool IsAgeArmored(std::string_view content);
Error CheckAgeIdentities(std::string_view identities);
Result<std::string> DecryptAge(std::string_view content, std::string_view identities);

}  // namespace vornik::provider
