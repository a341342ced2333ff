/*
 * Takes a share link apart into scheme, credentials, host, path, query and fragment, and reads and
 * writes query strings. ParseUrl cuts pieces off in a fixed order until only host and port remain,
 * which ParseHost checks. Percent escapes go through Unescape, whose empty result means a bad
 * escape: ParseUrl fails the whole link on it, while Query::Parse drops just that pair. The query
 * is stored raw and parsed anew on each Params call. Host and port stay joined in one string,
 * which Hostname and Port split on demand.
 */
#include "common/convert/url.h"

#include <algorithm>

namespace vornik::convert {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the port together with its colon: "", ":" and ":443" pass, "443" and ":44a" do not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || kAllowed.find(c) != kAllowed.npos; });
}

// Characters a host may carry unescaped besides letters and digits.
bool HostChar(char c) {
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  return static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c) || kAllowed.find(c) != kAllowed.npos;
}

Result<std::string> ParseHost(std::string_view host) {
  // A bracketed IPv6 literal has colons of its own, so the port is looked for only after the "]":
  // in "[::1]:443" that is ":443".
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == host.npos) return Error::New("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1)))
      return Errorf("invalid port %q after host", std::string(host.substr(close + 1)));
  } else if (auto colon = host.rfind(':'); colon != host.npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Errorf("invalid port %q after host", std::string(host.substr(colon)));
  }
  // Runs on the text before decoding, so "%" has to be let through here; a malformed escape is
  // caught by Unescape below.
  if (!std::all_of(host.begin(), host.end(), [](char c) { return HostChar(c) || c == '%'; }))
    return Errorf("invalid character in host name");
  auto out = Unescape(host);
  if (!out) return Error::New("invalid URL escape in host");
  return std::move(*out);
}

}  // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and not "A".
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: in "a%4" i is 1 and i + 2 equals the size 3, so
      // it fails, while "a%41" gives "aA".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Where char is signed, a byte such as 0xE4 would shift as a negative number and index
      // outside kHex; as unsigned it gives "%E4".
      auto u = static_cast<unsigned char>(c);
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

// Pairs keep their order and duplicates stay, which Get (first match) and All depend on. A key
// without "=" is stored with an empty value, so Has is true for it.
Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == raw.npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != pair.npos) continue;
    auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == pair.npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    q.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return {};
}

bool Query::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> Query::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == key) out.push_back(v);
  return out;
}

void Query::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

// Sorts a copy, so the stored order is untouched. The stable sort keeps repeated keys in their
// relative order: "b=2&a=1&b=1" comes back as "a=1&b=2&b=1".
std::string Query::Encode() const {
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

// "[::1]:443" gives "::1". For "[::1]" alone the last colon is followed by "1]", which is no port,
// so nothing is cut before the brackets come off.
std::string Url::Hostname() const {
  std::string_view h = host;
  if (auto colon = h.rfind(':'); colon != h.npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// Gives "" both for a host without a port and for one ending in a bare colon, so callers need only
// one test.
std::string Url::Port() const {
  std::string_view h = host;
  if (auto colon = h.rfind(':'); colon != h.npos && ValidOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return {};
}

Result<Url> ParseUrl(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return Error::New("invalid control character in URL");
  Url u;
  std::string_view rest = raw;
  // The fragment goes first because a proxy name may hold "?", "/", "@" or "://", which the
  // searches below would otherwise hit.
  if (auto hash = rest.find('#'); hash != rest.npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return Error::New("invalid URL escape in fragment");
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  auto sep = rest.find("://");
  if (sep == rest.npos || sep == 0) return Error::New("missing protocol scheme");
  for (char c : rest.substr(0, sep)) {
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return Error::New("invalid scheme");
    u.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  rest = rest.substr(sep + 3);
  // Cut before the path search, so a "/" inside a query value is not taken for the start of a
  // path.
  if (auto q = rest.find('?'); q != rest.npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != rest.npos) {
    auto path = Unescape(rest.substr(slash));
    if (!path) return Error::New("invalid URL escape in path");
    u.path = std::move(*path);
  }
  std::string_view hostport = authority;
  // The last "@" is the separator because ValidUserinfo lets one stand unescaped in a password:
  // "u:p@w@h:1" gives password "p@w" and host "h:1".
  if (auto at = authority.rfind('@'); at != authority.npos) {
    std::string_view info = authority.substr(0, at);
    if (!ValidUserinfo(info)) return Error::New("invalid userinfo");
    u.has_userinfo = true;
    u.raw_userinfo = std::string(info);
    // Split before decoding, so an escaped "%3A" stays inside the user name or password. Without a
    // colon, password stays unset, which callers tell apart from an empty one.
    auto colon = info.find(':');
    auto user = Unescape(info.substr(0, colon));
    if (!user) return Error::New("invalid URL escape in user name");
    u.user = std::move(*user);
    if (colon != info.npos) {
      auto password = Unescape(info.substr(colon + 1));
      if (!password) return Error::New("invalid URL escape in password");
      u.password = std::move(*password);
    }
    hostport = authority.substr(at + 1);
  }
  auto host = ParseHost(hostport);
  if (!host) return host.error();
  u.host = std::move(*host);
  return u;
}

}  // namespace vornik::convert
