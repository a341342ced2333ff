// The general settings that parsing borrows from the running kernel.
#include <mutex>

#include "adapter/adapter.h"
#include "component/dialer/dialer.h"
#include "config/config.h"

namespace vornik::config {

namespace {

// Until the executor installs its own: the switches whose owners exist are
// read from and written to them; the others are kept here.
class BuiltinGeneralSettings final : public GeneralSettings {
 public:
  BuiltinGeneralSettings() {
    kept_.GeodataLoader = "memconservative";
    kept_.GeositeMatcher = "succinct";
    kept_.GlobalUA = DefaultRawConfig().GlobalUA;
  }

  General Snapshot() const override {
    std::lock_guard lock(mu_);
    General g = kept_;
    g.TCPConcurrent = dialer::TcpConcurrent();
    g.Interface = dialer::DefaultInterface();
    g.RoutingMark = dialer::DefaultRoutingMark();
    auto keep_alive = dialer::CurrentKeepAlive();
    g.KeepAliveIdle = keep_alive.idle.count();
    g.KeepAliveInterval = keep_alive.interval.count();
    g.DisableKeepAlive = keep_alive.disabled;
    g.UnifiedDelay = adapter::UnifiedDelay();
    return g;
  }

  void Apply(const General& g) override {
    std::lock_guard lock(mu_);
    kept_ = g;
    // As the geo-data component reads them.
    if (kept_.GeodataLoader == "memc") kept_.GeodataLoader = "memconservative";
    kept_.GeositeMatcher =
        kept_.GeositeMatcher == "mph" || kept_.GeositeMatcher == "hybrid" ? "mph" : "succinct";
    dialer::SetTcpConcurrent(g.TCPConcurrent);
    dialer::SetDefaultInterface(g.Interface);
    dialer::SetDefaultRoutingMark(static_cast<int>(g.RoutingMark));
    dialer::SetKeepAlive({std::chrono::seconds(g.KeepAliveIdle), std::chrono::seconds(g.KeepAliveInterval),
                          g.DisableKeepAlive});
    adapter::SetUnifiedDelay(g.UnifiedDelay);
  }

 private:
  mutable std::mutex mu_;
  General kept_;
};

std::mutex g_settings_mu;
std::shared_ptr<GeneralSettings> g_settings;

}  // namespace

void SetGeneralSettings(std::shared_ptr<GeneralSettings> settings) {
  std::lock_guard lock(g_settings_mu);
  g_settings = std::move(settings);
}

std::shared_ptr<GeneralSettings> CurrentGeneralSettings() {
  std::lock_guard lock(g_settings_mu);
  if (!g_settings) g_settings = std::make_shared<BuiltinGeneralSettings>();
  return g_settings;
}

}  // namespace vornik::config
