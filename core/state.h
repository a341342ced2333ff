// The control layer's process-wide flags.
#pragma once

#include <atomic>

namespace vornik::core {

struct CoreState {
  std::atomic<bool> initialised{false};
  std::atomic<bool> ui_active{false};
  std::atomic<bool> screen_active{false};
  std::atomic<bool> listening{false};
  std::atomic<bool> want_tun{false};
};

CoreState& State();

}  // namespace vornik::core
