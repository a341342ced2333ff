// Control methods, grouped by what they serve.
#pragma once

#include "common/json.h"
#include "constant/provider.h"
#include "core/dispatch.h"

namespace vornik::core {

// A provider as "getExternalProviders" lists it; "not external provider"
// for one without content of its own.
Result<json::object> DescribeExternalProvider(const Provider& provider);

}  // namespace vornik::core

namespace vornik::core::methods {

// Process and kernel information.
boost::asio::awaitable<void> GetIsInit(Call&);
boost::asio::awaitable<void> GetCoreVersion(Call&);
boost::asio::awaitable<void> GetMemory(Call&);
boost::asio::awaitable<void> ForceGc(Call&);
boost::asio::awaitable<void> SetScreenActive(Call&);
boost::asio::awaitable<void> Crash(Call&);

// Profile life cycle.
boost::asio::awaitable<void> InitTollan(Call&);
boost::asio::awaitable<void> Shutdown(Call&);
boost::asio::awaitable<void> GetConfig(Call&);
boost::asio::awaitable<void> SetupConfig(Call&);
boost::asio::awaitable<void> UpdateConfig(Call&);
boost::asio::awaitable<void> ValidateConfig(Call&);
boost::asio::awaitable<void> StartListener(Call&);
boost::asio::awaitable<void> StopListener(Call&);
// Listeners down, kernel shut down, profile dropped; under the profile lock.
boost::asio::awaitable<void> ShutdownKernel();

// Live data.
boost::asio::awaitable<void> StartLog(Call&);
boost::asio::awaitable<void> StopLog(Call&);
boost::asio::awaitable<void> SetUiActive(Call&);
boost::asio::awaitable<void> GetTraffic(Call&);
boost::asio::awaitable<void> GetTotalTraffic(Call&);
boost::asio::awaitable<void> ResetTraffic(Call&);
boost::asio::awaitable<void> GetConnections(Call&);
boost::asio::awaitable<void> CloseConnections(Call&);
boost::asio::awaitable<void> ResetConnections(Call&);
boost::asio::awaitable<void> CloseConnection(Call&);

// Proxies, selections and delay tests.
boost::asio::awaitable<void> GetProxies(Call&);
boost::asio::awaitable<void> ChangeProxy(Call&);
boost::asio::awaitable<void> AsyncTestDelay(Call&);
boost::asio::awaitable<void> HealthCheck(Call&);
boost::asio::awaitable<void> HealthProbe(Call&);

// The profile's file and download providers.
boost::asio::awaitable<void> GetExternalProviders(Call&);
boost::asio::awaitable<void> GetExternalProvider(Call&);
boost::asio::awaitable<void> UpdateExternalProvider(Call&);
boost::asio::awaitable<void> SideLoadExternalProvider(Call&);

// The geo databases.
boost::asio::awaitable<void> UpdateGeoData(Call&);
boost::asio::awaitable<void> GetCountryCode(Call&);

// Whether popular services answer through a proxy.
boost::asio::awaitable<void> ServiceStatus(Call&);

// The UI's own record.
boost::asio::awaitable<void> SetState(Call&);

// Answers for methods whose kernel work is not built yet, in each method's
// own data form.
boost::asio::awaitable<void> AnswerTrue(Call&);
boost::asio::awaitable<void> AnswerFalse(Call&);
boost::asio::awaitable<void> EmptyText(Call&);
boost::asio::awaitable<void> EmptyList(Call&);
boost::asio::awaitable<void> EmptyObject(Call&);
boost::asio::awaitable<void> NotYetText(Call&);
boost::asio::awaitable<void> NotYetDeferred(Call&);
boost::asio::awaitable<void> EmptyDeferred(Call&);
boost::asio::awaitable<void> EmptyListDeferred(Call&);

}  // namespace vornik::core::methods
