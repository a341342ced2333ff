// ASCII text helpers for matching host names and process names without
// allocating.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornik::rules {

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

bool EqualFold(std::string_view a, std::string_view b);
// Whether s contains needle, which must already be lower case.
bool ContainsFold(std::string_view s, std::string_view lower_needle);
// host equals suffix or ends with "." + suffix; suffix in lower case.
bool MatchDomainSuffix(std::string_view host, std::string_view lower_suffix);

// Glob match, ignoring ASCII case: "*" any run of characters (dots
// included), "?" exactly one character; "" matches only "".
bool WildcardMatch(std::string_view pattern, std::string_view text);

// Removes white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Every piece between separators, empty ones included.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace vornik::rules
