// The control layer's process-wide flags, and the record the UI keeps here
// for itself.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vornik::core {

struct CoreState {
  std::atomic<bool> initialised{false};
  std::atomic<bool> ui_active{false};
  std::atomic<bool> screen_active{false};
  std::atomic<bool> listening{false};
  std::atomic<bool> want_tun{false};
};

CoreState& State();

// What "setState" keeps: nothing in the core reads it, the UI stores it here.
// Its own namespace because State() above already names the flags.
namespace ui {

struct AccessControl {
  bool Enable = false;
  std::string Mode;
  std::vector<std::string> AcceptList;
  std::vector<std::string> RejectList;
  bool operator==(const AccessControl&) const = default;
};

struct AndroidVpnRawOptions {
  bool Enable = false;
  std::optional<ui::AccessControl> AccessControl;  // null in the document
  bool AllowBypass = false;
  bool SystemProxy = false;
  bool Ipv6 = false;
  bool operator==(const AndroidVpnRawOptions&) const = default;
};

struct State {
  AndroidVpnRawOptions VpnProps;
  std::string CurrentProfileName;
  std::vector<std::string> BypassDomain;

  bool operator==(const State&) const = default;
};

// Merges a State document into state: the keys it holds replace values (or
// merge, for objects), the others stay. A text that is no JSON changes
// nothing; a value of the wrong type is skipped, the rest still merged, and
// the first such failure returned.
Error Merge(State& state, std::string_view document);

// The process's record.
Error MergeIntoCurrent(std::string_view document);
State Current();

}  // namespace ui
}  // namespace vornik::core
