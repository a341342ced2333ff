// The configuration the control layer last loaded and the lock that
// serialises every operation on it. The control channel and the REST
// controller both load profiles and read the loaded one, so it lives here,
// below both.
#pragma once

#include <memory>

#include "common/async_mutex.h"
#include "config/config.h"

namespace vornik::hub {

struct Loaded {
  AsyncMutex lock;  // the configuration lock
  std::unique_ptr<config::Config> current;  // none at start and after shutdown

  Loaded();
};

Loaded& Configuration();

}  // namespace vornik::hub
