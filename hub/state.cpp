/*
 * Creates the shared configuration record on first use and never destroys it.
 */
#include "hub/state.h"

#include "common/runtime.h"

namespace vornik::hub {

Loaded::Loaded() : lock(Runtime::Get().Executor()) {}

Loaded& Configuration() {
  static Loaded* loaded = new Loaded();
  return *loaded;
}

}  // namespace vornik::hub
