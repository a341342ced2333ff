/*
 * Reads an HTTP body into a string under one deadline and a size cap, refusing early when the
 * announced length is already too large.
 */
#include "common/net/stream.h"
#include "component/resource/resource.h"
#include "component/updater/internal.h"

namespace vornik::updater {

boost::asio::awaitable<Result<std::string>> Fetch(const std::string& url, std::uint64_t cap,
                                                  std::chrono::milliseconds limit) {
  auto open = co_await resource::HttpRequest(url, "GET", {}, std::nullopt, net::Clock::now() + limit);
  if (!open) co_return open.error();
  auto& body = open->response.body;
  Error too_long = Errorf("attempted to read more than %d bytes", cap);
  if (auto len = body->ContentLength(); len && *len >= cap) co_return too_long;
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) co_return n.error();
    if (*n == 0) break;
    // The announced length may be absent, so the bytes received are counted too: with a cap of
    // 4096, 4095 pass and 4096 fail.
    if (out.size() + *n >= cap) co_return too_long;
    out.append(buf.data(), *n);
  }
  co_return out;
}

}  // namespace vornik::updater
