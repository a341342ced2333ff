// Forwarding kernel log lines to the UI as "log" events.
#pragma once

namespace vornik::core {

// Replaces any current subscription with a new one and its forwarding task.
void StartLogForwarding();
// Ends the subscription; its task ends once the queue is drained.
void StopLogForwarding();

}  // namespace vornik::core
