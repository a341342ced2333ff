/*
 * Rewrites and inspects HTTP header fields for a proxy and decodes the Base64 text of credentials.
 * Token lists are split at commas and trimmed, which both the hop-by-hop removal and the upgrade
 * test rely on. Nothing here keeps state between calls, but order matters to the caller: removal
 * erases Connection, so the upgrade test must come before it, and the host rewrite discards an
 * absolute target's scheme, so that must be read first.
 */
#include "listener/http/headers.h"

#include <array>
#include <vector>

#include <boost/url/parse.hpp>

#include "common/net/addr.h"

namespace vornik::inbound {

namespace bhttp = boost::beast::http;

namespace {

std::string_view View(boost::beast::string_view v) { return {v.data(), v.size()}; }

template <class F>
void ForEachToken(std::string_view list, F f) {
  while (!list.empty()) {
    auto comma = list.find(',');
    f(Trim(list.substr(0, comma)));
    // Stop here, because npos + 1 wraps to 0 and the loop would never advance.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

// Folds only ASCII letters, independent of locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes four symbols at a time into 24 bits. Empty text gives an empty string, not nullopt.
std::optional<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      std::uint32_t d = 0;
      if (c == '=') {
        // Padding only at the very end, at most two.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
      } else {
        // A symbol after padding is refused, as in "YQ=a".
        if (pad != 0) return std::nullopt;
        auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        d = static_cast<std::uint32_t>(at);
      }
      v = (v << 6) | d;
    }
    // "YTpi" gives v = 0x613A62, the bytes "a:b"; "YTo=" has one pad, so only "a:" is written.
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

void RemoveProxyHeaders(bhttp::fields& h) {
  h.erase("Proxy-Connection");
  h.erase(bhttp::field::proxy_authenticate);
  h.erase(bhttp::field::proxy_authorization);
}

void RemoveHopByHop(bhttp::fields& h) {
  // Names are copied, since erasing Connection frees the text the tokens point into.
  std::vector<std::string> named;
  // Beast keeps fields of equal name adjacent, so this walk sees repeated Connection lines too.
  for (auto it = h.find(bhttp::field::connection); it != h.end() && it->name() == bhttp::field::connection; ++it) {
    ForEachToken(View(it->value()), [&](std::string_view t) {
      if (!t.empty()) named.emplace_back(t);
    });
  }
  RemoveProxyHeaders(h);
  h.erase(bhttp::field::te);
  h.erase("Trailers");
  h.erase(bhttp::field::transfer_encoding);
  h.erase(bhttp::field::upgrade);
  h.erase(bhttp::field::connection);
  for (const auto& n : named) h.erase(n);
}

bool IsUpgrade(const bhttp::fields& h) {
  bool found = false;
  for (auto it = h.find(bhttp::field::connection); it != h.end() && it->name() == bhttp::field::connection; ++it) {
    ForEachToken(View(it->value()), [&](std::string_view t) { found = found || EqualFold(t, "Upgrade"); });
  }
  return found;
}

std::string RemoveDefaultPort(bhttp::request_header<>& req) {
  std::string host;
  if (auto it = req.find(bhttp::field::host); it != req.end()) host = std::string(View(it->value()));
  auto url = boost::urls::parse_uri_reference(View(req.target()));
  if (url && url->has_scheme()) {
    // An absolute target names the destination; its Host header does not.
    if (url->has_authority()) host = std::string(url->encoded_host_and_port());
    // Built as an owned string, because url only views the target that is about to be replaced.
    std::string origin(url->encoded_path());
    if (origin.empty()) origin = "/";
    if (url->has_query()) origin += "?" + std::string(url->encoded_query());
    req.target(origin);
  }
  std::string_view h, port;
  if (SplitHostPort(host, h, port) && port == "80") {
    // An IPv6 host needs its brackets back: "[::1]:80" becomes "[::1]".
    bool v6 = h.find(':') != std::string_view::npos;
    host = v6 ? "[" + std::string(h) + "]" : std::string(h);
  }
  if (!host.empty()) req.set(bhttp::field::host, host);
  return host;
}

}  // namespace vornik::inbound
