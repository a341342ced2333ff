/*
 * Picks one of eight fixed browser identification strings at random, for the WebSocket headers
 * that the link readers fill in.
 */
#include <array>
#include <random>

#include "common/convert/internal.h"

namespace vornik::convert {

// The reference points into a function-local static array, so it stays valid after the call and
// nothing is copied.
const std::string& RandomUserAgent() {
  static const std::array<std::string, 8> kAgents = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/123.0.0.0 Safari/537.36 Edg/123.0.0.0",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:125.0) Gecko/20100101 Firefox/125.0",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 Safari/605.1.15",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14.4; rv:125.0) Gecko/20100101 Firefox/125.0",
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
      "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
  };
  // One generator per thread, seeded on that thread's first call, so concurrent callers share no
  // changing state and need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // The distribution includes both ends, hence size() - 1.
  return kAgents[std::uniform_int_distribution<std::size_t>(0, kAgents.size() - 1)(rng)];
}

}  // namespace vornik::convert
