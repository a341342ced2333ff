/*
 * Reads the ends of a chain, with an empty one giving an empty string.
 */
#include "constant/chain.h"

namespace vornik {

const std::string& Chain::Last() const {
  static const std::string kEmpty;
  return empty() ? kEmpty : front();
}

std::string Chain::String() const {
  switch (size()) {
    case 0: return {};
    case 1: return front();
    // Middle hops are dropped: {A, B, C} gives C[A].
    default: return back() + "[" + front() + "]";
  }
}

}  // namespace vornik
