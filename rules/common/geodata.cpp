/*
 * Keeps the one process-wide geo data source in an atomic shared pointer, so that it can be
 * swapped while other threads are matching.
 */
#include "rules/common/geodata.h"

#include <atomic>

namespace vornik {

const Error ErrNoGeoData = Error::New("geo data is not available");

namespace {
std::atomic<std::shared_ptr<GeoDataSource>>& Slot() {
  // Never deleted, so tasks still matching at exit find it intact.
  static auto* slot = new std::atomic<std::shared_ptr<GeoDataSource>>();
  return *slot;
}
}  // namespace

void SetGeoDataSource(std::shared_ptr<GeoDataSource> source) { Slot().store(std::move(source)); }
std::shared_ptr<GeoDataSource> CurrentGeoDataSource() { return Slot().load(); }

}  // namespace vornik
