// What the two updaters share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace vornik::updater {

// The whole body of url, fetched the kernel's way within limit; a body of
// cap bytes or more fails with "attempted to read more than %d bytes"
// before it is read on.
boost::asio::awaitable<Result<std::string>> Fetch(const std::string& url, std::uint64_t cap,
                                                  std::chrono::milliseconds limit);

}  // namespace vornik::updater
