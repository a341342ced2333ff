#include "core/dispatch.h"

#include <array>

#include "core/methods.h"
#include "log/log.h"

namespace vornik::core {
namespace {

constexpr std::array kMethods = {
    MethodEntry{"initTollan", DataKind::String, methods::InitTollan},
    MethodEntry{"getIsInit", DataKind::Any, methods::GetIsInit},
    MethodEntry{"setupConfig", DataKind::String, methods::SetupConfig},
    MethodEntry{"updateConfig", DataKind::String, methods::UpdateConfig},
    MethodEntry{"validateConfig", DataKind::String, methods::ValidateConfig},
    MethodEntry{"getConfig", DataKind::String, methods::GetConfig},
    MethodEntry{"setState", DataKind::String, methods::SetState},
    MethodEntry{"startListener", DataKind::Any, methods::StartListener},
    MethodEntry{"stopListener", DataKind::Any, methods::StopListener},
    MethodEntry{"shutdown", DataKind::Any, methods::Shutdown},
    MethodEntry{"getTraffic", DataKind::Any, methods::GetTraffic},
    MethodEntry{"getTotalTraffic", DataKind::Any, methods::GetTotalTraffic},
    MethodEntry{"resetTraffic", DataKind::Any, methods::ResetTraffic},
    MethodEntry{"getConnections", DataKind::Any, methods::GetConnections},
    MethodEntry{"closeConnections", DataKind::Any, methods::CloseConnections},
    MethodEntry{"closeConnection", DataKind::String, methods::CloseConnection},
    MethodEntry{"resetConnections", DataKind::Any, methods::AnswerTrue},
    MethodEntry{"startLog", DataKind::Any, methods::StartLog},
    MethodEntry{"stopLog", DataKind::Any, methods::StopLog},
    MethodEntry{"setUiActive", DataKind::Bool, methods::SetUiActive},
    MethodEntry{"getProxies", DataKind::Any, methods::GetProxies},
    MethodEntry{"changeProxy", DataKind::String, methods::ChangeProxy},
    MethodEntry{"asyncTestDelay", DataKind::String, methods::AsyncTestDelay},
    MethodEntry{"healthCheck", DataKind::Text, methods::HealthCheck},
    MethodEntry{"healthProbe", DataKind::Any, methods::HealthProbe},
    MethodEntry{"getExternalProviders", DataKind::Any, methods::GetExternalProviders},
    MethodEntry{"getExternalProvider", DataKind::String, methods::GetExternalProvider},
    MethodEntry{"updateExternalProvider", DataKind::String, methods::UpdateExternalProvider},
    MethodEntry{"sideLoadExternalProvider", DataKind::String, methods::SideLoadExternalProvider},
    MethodEntry{"updateGeoData", DataKind::String, methods::UpdateGeoData},
    MethodEntry{"getCountryCode", DataKind::String, methods::GetCountryCode},
    MethodEntry{"serviceStatus", DataKind::Text, methods::EmptyListDeferred},
    MethodEntry{"getMemory", DataKind::Any, methods::GetMemory},
    MethodEntry{"forceGc", DataKind::Any, methods::ForceGc},
    MethodEntry{"getCoreVersion", DataKind::Any, methods::GetCoreVersion},
    MethodEntry{"setScreenActive", DataKind::Bool, methods::SetScreenActive},
    MethodEntry{"crash", DataKind::Any, methods::Crash},
};
static_assert(kMethods.size() == 37);

}  // namespace

boost::asio::awaitable<void> Call::Reply(json::value data, int code) {
  return Channel::Get().Send(ActionResult{id_, method_, std::move(data), code});
}

std::function<void(std::string)> Call::Defer() const {
  return [id = id_, method = method_](std::string text) {
    Channel::Get().Post(ActionResult{id, method, json::value(std::move(text)), 0});
  };
}

const MethodEntry* FindMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

boost::asio::awaitable<void> HandleAction(Action action) {
  const MethodEntry* entry = FindMethod(action.method);
  Call call(action.id, action.method, std::move(action.data));
  if (!entry) {
    co_await call.Reply(json::value("unknown method: " + action.method), -1);
    co_return;
  }
  if (entry->data == DataKind::String && !call.Data().is_string()) {
    co_await call.Reply(json::value("invalid data type"), -1);
    co_return;
  }
  // Libraries below (yaml-cpp) may throw; a method that fails that way is
  // logged rather than leaving its caller without a word.
  std::string failure;
  try {
    co_await entry->run(call);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::Errorln("[APP] %s failed: %s", action.method, failure);
}

}  // namespace vornik::core
