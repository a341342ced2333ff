// The adapters that speak no protocol: DIRECT, REJECT, REJECT-DROP,
// COMPATIBLE, PASS, PASS-RULE, and the `dns` and `rematch` kinds.
#pragma once

#include "adapter/outbound/base.h"

namespace vornik::outbound {

// "reject loopback connection": the kernel's own traffic came back in.
extern const Error ErrRejectLoopback;

struct DirectOption {
  std::string Name;
  BasicOption Basic;
  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{Field("name", &DirectOption::Name), Field(",squash", &DirectOption::Basic)};
  }
};
using RejectOption = DirectOption;
using DnsOption = DirectOption;

struct RematchOption {
  std::string Name;
  std::string TargetRematchName;
  std::string TargetSubRule;
  BasicOption Basic;
  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("name", &RematchOption::Name),
        Field("target-rematch-name,omitempty", &RematchOption::TargetRematchName),
        Field("target-sub-rule,omitempty", &RematchOption::TargetSubRule),
        Field(",squash", &RematchOption::Basic),
    };
  }
};

ProxyAdapterPtr NewDirect();
ProxyAdapterPtr NewDirectWithOption(DirectOption option);
ProxyAdapterPtr NewCompatible();
ProxyAdapterPtr NewReject();
ProxyAdapterPtr NewRejectWithOption(RejectOption option);
ProxyAdapterPtr NewRejectDrop();
ProxyAdapterPtr NewPass();
ProxyAdapterPtr NewPassRule();
ProxyAdapterPtr NewDnsWithOption(DnsOption option);
Result<ProxyAdapterPtr> NewRematch(RematchOption option);

// The loop detector reads DISABLE_LOOPBACK_DETECTOR on first use; tests can
// switch it here.
void SetLoopbackDetector(bool enabled);

}  // namespace vornik::outbound
