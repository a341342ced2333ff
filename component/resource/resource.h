// What the kernel's own downloads share (provider content, geo databases):
// requests with the kernel-wide User-Agent that go through the tunnel's inner
// entry when one is registered and straight out otherwise, and the safe write
// that puts a download in place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/stream.h"
#include "component/http/http.h"

namespace vornik::resource {

// The "global-ua" setting; empty restores the default.
void SetUserAgent(std::string ua);
std::string UserAgent();

// Opens a connection to "host:port" through the tunnel, via the named proxy
// when it is not empty. The applier registers the tunnel's inner entry once
// the tunnel exists; until then (or when it fails) downloads dial directly,
// except those that name a proxy: they fail rather than leave unproxied.
using InnerDial = std::function<Result<net::StreamPtr>(std::string_view address, std::string_view proxy)>;
void SetInnerDial(InnerDial dial);

struct RequestOptions {
  std::string special_proxy;  // empty: the rules decide
  ca::ClientOptions tls{};
};

// A response whose body is still to be read, with the client that carries it.
struct OpenResponse {
  std::unique_ptr<http::Client> client;
  http::StreamedResponse response;
};

// Sends one request; headers are sent as given, with the kernel-wide
// User-Agent unless they carry a non-empty one. User information in the URL
// becomes basic authorisation. The deadline bounds the whole exchange,
// reading the body included.
boost::asio::awaitable<Result<OpenResponse>> HttpRequest(std::string url, std::string method,
                                                         http::Headers headers, std::optional<std::string> body,
                                                         net::Deadline deadline, RequestOptions options = {});

// Replaces the file at path with content: written to a temporary file in the
// same directory (missing directories created 0755), synced, then renamed
// over the old one, so a reader sees the old file or the new one, never a
// part.
Error SafeWrite(const std::string& path, std::string_view content, unsigned mode = 0644);

}  // namespace vornik::resource
