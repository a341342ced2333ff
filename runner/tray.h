// The tray icon (an app indicator where the desktop shows them): show the
// window, switch the routing mode, switch the system proxy, quit.
#pragma once

#include <functional>
#include <string>

namespace quorvex::runner {

struct TrayActions {
  std::function<void()> show;
  std::function<void(const std::string& mode)> mode;
  std::function<void(bool on)> system_proxy;  // empty: no such switch
  std::function<void()> quit;
};

// Does nothing where the runner was built without app-indicator support.
void CreateTray(const std::string& icon_dir, TrayActions actions);
// Keeps the menu in step with changes made elsewhere.
void TraySetSystemProxy(bool on);

}  // namespace quorvex::runner
