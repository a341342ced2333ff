// What the UI receives unasked: kernel log lines as "log" events and new
// connections as "request" events.
#pragma once

#include <chrono>

namespace vornik::core {

// Replaces any current subscription with a new one and its forwarding task.
void StartLogForwarding();
// Ends the subscription; its task ends once the queue is drained.
void StopLogForwarding();

// Runs only while listening; starting it again while it runs changes nothing.
void StartRequestForwarder();
void StopRequestForwarder();

// Keeps pushing the newest delay measurements while the UI is active: bursts
// right after start, then every foreground interval (5 minutes otherwise).
// Starting replaces a running forwarder.
void StartDelayForwarder(std::chrono::seconds foreground_interval);
void StopDelayForwarder();
// Forgets what was sent, so the next pass sends every current delay again.
void ClearSentDelays();
// One forwarding pass in the background.
void DelayPass();

}  // namespace vornik::core
