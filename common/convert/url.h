// Share-link URLs, read as leniently as subscription servers write them:
// names in fragments carry spaces and any script, and a bad query pair is
// dropped instead of failing the link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vornik::convert {

class Query {
 public:
  Query() = default;
  // "a=1&b=2"; pairs with ";" or a bad escape are left out, "+" is a space.
  static Query Parse(std::string_view raw);

  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  void Del(std::string_view key);
  // Keys sorted, escaped for a query string.
  std::string Encode() const;
  bool Empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct Url {
  std::string scheme;       // lowercased
  std::string raw_userinfo;  // as written, escapes kept
  std::string user;
  std::optional<std::string> password;
  std::string host;  // host[:port], unescaped
  std::string path;  // unescaped
  std::string raw_query;
  std::string fragment;  // unescaped

  bool has_userinfo = false;  // an "@" was present

  std::string Hostname() const;
  std::string Port() const;
  Query Params() const { return Query::Parse(raw_query); }
};

// scheme://[userinfo@]host[:port][/path][?query][#fragment].
Result<Url> ParseUrl(std::string_view raw);

// Percent-decoding; plus_is_space for query components.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space = false);
std::string QueryEscape(std::string_view s);

}  // namespace vornik::convert
