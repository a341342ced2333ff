// The options every group kind shares, as a `proxy-groups` entry writes
// them. The configuration orders groups by them before any is built, and the
// group parser builds from them, so a malformed entry fails the same way in
// both places.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/structure/structure.h"

namespace vornik::outboundgroup {

struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  // As written; the parser refuses values the group cannot hold (negative
  // ones included) rather than letting them wrap.
  std::int64_t Interval = 0;
  std::int64_t Timeout = 0;
  std::int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  std::string EmptyFallback;

  static constexpr auto Fields() {
    using structure::Field;
    using O = GroupCommonOption;
    return std::tuple{
        Field("name", &O::Name),
        Field("type", &O::Type),
        Field("proxies,omitempty", &O::Proxies),
        Field("use,omitempty", &O::Use),
        Field("url,omitempty", &O::URL),
        Field("interval,omitempty", &O::Interval),
        Field("timeout,omitempty", &O::Timeout),
        Field("max-failed-times,omitempty", &O::MaxFailedTimes),
        Field("lazy,omitempty", &O::Lazy),
        Field("disable-udp,omitempty", &O::DisableUDP),
        Field("filter,omitempty", &O::Filter),
        Field("exclude-filter,omitempty", &O::ExcludeFilter),
        Field("exclude-type,omitempty", &O::ExcludeType),
        Field("expected-status,omitempty", &O::ExpectedStatus),
        Field("include-all,omitempty", &O::IncludeAll),
        Field("include-all-proxies,omitempty", &O::IncludeAllProxies),
        Field("include-all-providers,omitempty", &O::IncludeAllProviders),
        Field("hidden,omitempty", &O::Hidden),
        Field("icon,omitempty", &O::Icon),
        Field("empty-fallback,omitempty", &O::EmptyFallback),
    };
  }
};

}  // namespace vornik::outboundgroup
