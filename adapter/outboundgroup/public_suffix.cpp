/*
 * Finds the registrable part of a host name by matching its suffixes against rules read from the
 * list file. The rules load on the first lookup that gets past the name checks, stay in memory and
 * are shared by later calls. A lookup lowercases the name into a stack buffer, settles where the
 * public suffix starts, and returns one more label as a slice of the caller's own string.
 */
#include "adapter/outboundgroup/public_suffix.h"

#include <array>
#include <fstream>
#include <string>
#include <unordered_set>

namespace vornik::outboundgroup {
namespace {

// The Debian `publicsuffix` package's copy of the list.
constexpr const char* kListPath = "/usr/share/publicsuffix/public_suffix_list.dat";
constexpr std::size_t kMaxName = 253;

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

struct Rules {
  Set plain;       // "co.uk"
  Set wildcards;   // "*.ck" stored as "ck"
  Set exceptions;  // "!www.ck" stored as "www.ck"
};

Rules Load() {
  Rules r;
  // If the file cannot be opened, the loop below reads nothing and the sets stay empty.
  std::ifstream in(kListPath);
  std::string line;
  while (std::getline(in, line)) {
    auto end = line.find_first_of(" \t\r");
    if (end != std::string::npos) line.resize(end);
    if (line.empty() || line.rfind("//", 0) == 0) continue;
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line[0] == '!') {
      r.exceptions.insert(line.substr(1));
    } else if (line.rfind("*.", 0) == 0) {
      r.wildcards.insert(line.substr(2));
    } else {
      r.plain.insert(line);
    }
  }
  return r;
}

const Rules& List() {
  static const Rules rules = Load();
  return rules;
}

}  // namespace

std::string_view RegistrableDomain(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // The length check also bounds the copy into lower.
  if (host.empty() || host.size() > kMaxName || host.front() == '.' || host.find("..") != std::string_view::npos)
    return {};
  std::array<char, kMaxName> lower;
  for (std::size_t i = 0; i < host.size(); ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(host[i])));
  std::string_view name(lower.data(), host.size());

  const Rules& rules = List();
  // Walk suffixes of one, two, ... labels; the longest match wins, and an
  // exception ends the walk with its parent as the public suffix.
  std::size_t suffix_start = name.rfind('.');
  suffix_start = suffix_start == std::string_view::npos ? 0 : suffix_start + 1;  // default rule "*"
  std::size_t start = name.size();
  std::size_t previous = name.size();
  while (start > 0) {
    auto dot = name.rfind('.', start - 1);
    std::size_t label = dot == std::string_view::npos ? 0 : dot + 1;
    std::string_view candidate = name.substr(label);
    if (rules.exceptions.find(candidate) != rules.exceptions.end()) {
      suffix_start = previous;
      break;
    }
    if (rules.plain.find(candidate) != rules.plain.end()) suffix_start = label;
    // With "*.ck" in the list, the host a.b.ck gets the suffix b.ck: the set holds the tail after
    // the current label.
    if (previous < name.size() && rules.wildcards.find(name.substr(previous)) != rules.wildcards.end())
      suffix_start = label;
    previous = label;
    if (dot == std::string_view::npos) break;
    start = dot;
  }
  if (suffix_start == 0) return {};  // the whole name is a public suffix
  auto dot = name.rfind('.', suffix_start - 2);
  std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
  // Cut from host, as name points into a local buffer.
  return host.substr(begin);
}

}  // namespace vornik::outboundgroup
