// "serviceStatus": which services answer through a proxy, and where they
// believe the user to be.
#include "common/json.h"
#include "component/servicecheck/servicecheck.h"
#include "core/methods.h"
#include "core/profile.h"
#include "hub/executor/executor.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace vornik::core::methods {
namespace {

namespace asio = boost::asio;

std::string HostPort(const std::string& host, std::uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A named proxy carries its own probes, even while the tunnel routes by
// rules: a result must describe the path it was asked about. Only a name the
// kernel does not know falls back to the rules.
http::DialFunc DialFor(const std::string& name) {
  auto merged = MergedProxies();
  if (auto it = merged.find(name); it != merged.end()) {
    ProxyPtr proxy = it->second;
    return [proxy](std::string host, std::uint16_t port) -> asio::awaitable<Result<net::StreamPtr>> {
      Metadata md;
      md.Type = InboundType::INNER;
      md.NetWork = NetWork::TCP;
      if (auto err = md.SetRemoteAddress(HostPort(host, port))) co_return err;
      auto conn = co_await proxy->DialContext(md);
      if (!conn) co_return conn.error();
      co_return net::StreamPtr(std::move(*conn));
    };
  }
  if (tunnel::Default().Status() != tunnel::TunnelStatus::Running) {
    log::Warnln("[Service] proxy %q not found", name);
    return nullptr;
  }
  return [](std::string host, std::uint16_t port) -> asio::awaitable<Result<net::StreamPtr>> {
    co_return vornik::HandleTcp(executor::KernelTunnel(), HostPort(host, port), "");
  };
}

}  // namespace

asio::awaitable<void> ServiceStatus(Call& c) {
  auto params = servicecheck::ParseParams(c.Text());
  if (params.proxy_name.empty() || servicecheck::Select(params.names).empty()) {
    co_await c.Reply(json::string("[]"));
    co_return;
  }
  auto items = co_await servicecheck::Run(params, DialFor(params.proxy_name));
  co_await c.Reply(json::string(servicecheck::ToJSON(items)));
}

}  // namespace vornik::core::methods
