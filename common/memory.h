// The process's own memory figures.
#pragma once

#include <cstdint>

namespace vornik {

// Resident set size in bytes; the last good reading when reading fails, 0
// before the first.
std::uint64_t ResidentMemory();

// Hands freed heap memory back to the operating system.
void ReleaseFreeMemory();

}  // namespace vornik
