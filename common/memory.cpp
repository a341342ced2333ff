/*
 * Reads the process's resident memory from Linux procfs and asks the allocators to return unused
 * pages.
 */
#include "common/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

// Present when the program runs on mimalloc (core does), null otherwise.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace vornik {

std::uint64_t ResidentMemory() {
  // Atomic because concurrent callers share it.
  static std::atomic<std::uint64_t> last{0};
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return last.load();
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return last.load();
  // statm counts pages: 500 pages of 4096 bytes give 2048000.
  std::uint64_t bytes = resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  last.store(bytes);
  return bytes;
}

void ReleaseFreeMemory() {
  if (mi_collect) mi_collect(true);
  // Trims glibc's own heap, which mimalloc's collection doesn't touch.
  malloc_trim(0);
}

}  // namespace vornik
