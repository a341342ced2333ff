// Bringing the kernel up and down.
#include "common/memory.h"
#include "constant/path.h"
#include "core/methods.h"
#include "core/state.h"
#include "core/live.h"

namespace vornik::core::methods {

boost::asio::awaitable<void> InitTollan(Call& c) {
  auto doc = json::Parse(c.Text());
  if (!doc || !doc->is_object()) {
    co_await c.Reply(false);
    co_return;
  }
  std::string home;
  if (const auto* h = json::Find(doc->get_object(), "home-dir")) {
    if (!h->is_string() && !h->is_null()) {
      co_await c.Reply(false);
      co_return;
    }
    if (h->is_string()) home = std::string(h->get_string());
  }
  path::SetHomeDir(home);
  auto& s = State();
  s.ui_active = true;
  s.screen_active = true;
  s.initialised = true;
  co_await c.Reply(true);
}

boost::asio::awaitable<void> Shutdown(Call& c) {
  StopLogForwarding();
  ReleaseFreeMemory();
  State().initialised = false;
  State().listening = false;
  co_await c.Reply(true);
}

}  // namespace vornik::core::methods
