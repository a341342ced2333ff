#include "rules/common/geodata.h"

#include <atomic>

namespace vornik {

const Error ErrNoGeoData = Error::New("geo data is not available");

namespace {
std::atomic<GeoDataSource*> g_source{nullptr};
}

void SetGeoDataSource(GeoDataSource* source) { g_source.store(source, std::memory_order_release); }
GeoDataSource* CurrentGeoDataSource() { return g_source.load(std::memory_order_acquire); }

}  // namespace vornik
