// Random identities.
#pragma once

#include <string>

namespace vornik {

// A random version-4 UUID in its canonical 36-character form.
std::string NewUUID();

}  // namespace vornik
