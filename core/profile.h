// The profile the control layer loaded, the lock that serialises every
// operation on it (the configuration lock, shared with the REST controller),
// and what the control layer keeps beside it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/async_mutex.h"
#include "config/config.h"
#include "hub/state.h"

namespace vornik::core {

struct Profile {
  AsyncMutex& lock;                          // hub::Configuration().lock
  std::unique_ptr<config::Config>& current;  // hub::Configuration().current
  std::string test_url;  // the global test URL
  // Proxy name → its server description from the document, replaced whole
  // at every setup.
  mutable std::shared_mutex descriptions_mu;
  std::map<std::string, std::string> descriptions;
  // The delay forwarder's pace: the shortest group health-check interval.
  std::chrono::seconds min_interval{300};

  Profile();
};

Profile& Current();

// The tunnel's proxies and groups, then every provider's proxies by name.
std::map<std::string, ProxyPtr> MergedProxies();

}  // namespace vornik::core
