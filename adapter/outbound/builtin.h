// The adapters that speak no protocol: DIRECT, REJECT, REJECT-DROP,
// COMPATIBLE, PASS, PASS-RULE, and the `dns` and `rematch` kinds.
#pragma once

#include <functional>
#include <span>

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

// The kernel's DNS service as the `dns` outbound reaches it; the DNS
// component installs it (null: such connections fail).
struct DnsHijack {
  // Serves length-prefixed queries on the stream until it ends, then closes it.
  std::function<void(net::StreamPtr)> serve_stream;
  // One packed query in, its packed answer appended to out.
  std::function<boost::asio::awaitable<Error>(std::span<const std::uint8_t> query, std::string& out)> answer_packet;
};
void SetDnsHijack(std::shared_ptr<const DnsHijack> hijack);

// The loop detector reads DISABLE_LOOPBACK_DETECTOR on first use; tests can
// switch it here.
void SetLoopbackDetector(bool enabled);

}  // namespace vornik::outbound
