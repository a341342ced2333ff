// The hosts table and the host's own addresses ("lan", the IPv6 check).
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "common/structure/structure.h"
#include "config/config.h"

namespace vornik::config {
namespace {

// Addresses of the local interfaces, or the failure to read them.
Result<std::vector<IpAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Saved first, since later calls may overwrite errno.
    int err = errno;
    return Error::FromCode(std::error_code(err, std::system_category()), "getifaddrs");
  }
  std::vector<IpAddr> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr that must not be
    // dereferenced.
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(IpAddr::V4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(IpAddr::V6(b));
    }
  }
  // Releases the whole list; out holds copies and stays valid.
  freeifaddrs(list);
  return out;
}

// An unset variable and any other spelling, such as "yes", count as false.
bool EnvIsTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Private ranges are not excluded: fd00::1 passes, while fe80::1 is refused as link-local.
bool IsGlobalUnicast(const IpAddr& ip) {
  return ip.Valid() && !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

// A hosts value as a list of texts: one string or a list of strings.
Result<std::vector<std::string>> ValueTexts(const std::string& domain, const YAML::Node& value) {
  static const structure::Decoder decoder{structure::Option{.weakly_typed_input = true}};
  std::vector<std::string> out;
  std::string name = "hosts[" + domain + "]";
  if (value.IsSequence()) {
    if (auto e = decoder.DecodeValue(name, value, out)) return e;
  } else {
    std::string one;
    if (auto e = decoder.DecodeValue(name, value, one)) return e;
    out.push_back(std::move(one));
  }
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

Result<HostValue> NewHostValue(const std::vector<std::string>& items) {
  HostValue v;
  for (const auto& item : items) {
    auto ip = IpAddr::Parse(item);
    if (!ip) {
      // Drops the addresses read so far, so that the size comparison below fails for a mixed list.
      v.IPs.clear();
      break;
    }
    v.IPs.push_back(*ip);
  }
  if (!items.empty() && v.IPs.size() == items.size()) return v;
  if (items.size() == 1 && ValidAndSplitDomain(items[0])) {
    v.IsDomain = true;
    v.Domain = items[0];
    return v;
  }
  return Errorf("%s is not a valid value", ListText(items));
}

}  // namespace

bool SystemHasIPv6() {
  if (EnvIsTrue("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto addrs = InterfaceAddrs();
  if (!addrs) return true;
  for (const auto& ip : *addrs)
    if (ip.Is6() && !ip.Is4In6() && IsGlobalUnicast(ip)) return true;
  return false;
}

// Entries are handled in document order, each checked against those already in the tree. A bad
// value or an alias cycle fails the whole parse, while a domain the tree refuses is only skipped
// with a warning.
Result<std::shared_ptr<HostsTrie>> ParseHosts(const RawConfig& raw) {
  auto tree = std::make_shared<HostsTrie>();
  HostValue localhost;
  localhost.IPs.push_back(*IpAddr::Parse("127.0.0.1"));
  if (auto e = tree->Insert("localhost", std::move(localhost))) log::Errorln("insert localhost to host error: %s", e);

  for (const auto& [domain, node] : raw.Hosts) {
    auto items = ValueTexts(domain, node);
    if (!items) return items.error();
    // "lan" is special only as the sole value. If the filter below leaves no address, the empty
    // list makes NewHostValue fail.
    if (items->size() == 1 && (*items)[0] == "lan") {
      if (auto addrs = InterfaceAddrs(); !addrs) {
        log::Errorln("insert lan to host error: %s", addrs.error());
      } else {
        items->clear();
        for (const auto& ip : *addrs)
          if (!ip.IsLoopback() && !ip.IsLinkLocalUnicast()) items->push_back(ip.String());
      }
    }
    auto value = NewHostValue(*items);
    if (!value) return value.error();
    // The entry is not in the tree yet, so a cycle shows up when its last link is added. With a ->
    // b stored, adding b -> a starts with seen {b}, visits a, follows it to b and fails there. An
    // entry that names itself fails on the first step.
    if (value->IsDomain) {
      // Wildcard entries can chain into loops that never come back to this
      // entry, so every name seen ends the walk, not only our own.
      std::set<std::string> seen{domain};
      std::string next = value->Domain;
      while (true) {
        if (seen.count(next)) return Errorf("%s, there is a cycle in domain name mapping", domain);
        seen.insert(next);
        const auto* hit = tree->Search(next);
        // A name without an entry, or one that maps to addresses, ends the chain without a cycle.
        if (!hit || !hit->Data().IsDomain) break;
        next = hit->Data().Domain;
      }
    }
    if (auto e = tree->Insert(domain, std::move(*value))) log::Warnln("skip invalid hosts entry: %s", domain);
  }
  tree->Optimize();
  return tree;
}

}  // namespace vornik::config
