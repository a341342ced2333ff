// Header rules of the HTTP proxy: hop-by-hop removal, the default port,
// upgrades and Basic credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace vornik::inbound {

bool EqualFold(std::string_view a, std::string_view b);
std::string_view Trim(std::string_view s);
// Standard alphabet with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE, Trailers,
// Transfer-Encoding, Upgrade, Connection and what Connection names.
void RemoveHopByHop(boost::beast::http::fields& h);
// Only the first three of those (upgrades keep the rest).
void RemoveProxyHeaders(boost::beast::http::fields& h);
// "Connection" lists "Upgrade".
bool IsUpgrade(const boost::beast::http::fields& h);
// The request's host (an absolute target's authority, else Host) without a
// port of exactly 80, written back as Host; the target becomes origin-form.
std::string RemoveDefaultPort(boost::beast::http::request_header<>& req);

}  // namespace vornik::inbound
