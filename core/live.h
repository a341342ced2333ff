// What the UI receives unasked: kernel log lines as "log" events and new
// connections as "request" events.
#pragma once

namespace vornik::core {

// Replaces any current subscription with a new one and its forwarding task.
void StartLogForwarding();
// Ends the subscription; its task ends once the queue is drained.
void StopLogForwarding();

// Runs only while listening; starting it again while it runs changes nothing.
void StartRequestForwarder();
void StopRequestForwarder();

}  // namespace vornik::core
