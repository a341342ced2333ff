// The TUN inbound: a virtual device that the system routes traffic into, a
// "system" stack that hands its TCP to the kernel and its UDP and ICMP to
// the tunnel, and DNS hijacking. Linux only in this build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "config/config.h"
#include "constant/tunnel.h"

namespace vornik {

// Brings the TUN in line with settings: identical settings (list order
// aside) keep the running device, enable false closes it. Outcomes go to
// the log; a failed start is remembered with enable false.
void ReCreateTun(const config::TunSettings& settings, TunnelPtr tunnel);
// Closes the running TUN, if any, and forgets it.
void CloseTun();
// The running TUN's settings, else the last applied ones; none before the
// first apply.
std::optional<config::TunSettings> LastTunSettings();

namespace tun {

// Answers one hijacked DNS query: raw query in (valid until the answer is
// ready), raw answer out, cut with its truncation bit to max_size and the
// query's EDNS0 size (0: no limit, for TCP); a failure sends nothing. The
// built-in one asks the DNS service: hosts, fake-IP, mapping, resolver.
using DnsHijackHandler = std::function<boost::asio::awaitable<Result<std::vector<std::uint8_t>>>(
    std::span<const std::uint8_t> query, std::size_t max_size)>;
void SetDnsHijackHandler(DnsHijackHandler handler);  // empty: the built-in one

// Removes our routing rules with nothing but system calls, for exit paths
// (signals, the control channel closing) that cannot run the normal close.
void EmergencyCleanup() noexcept;
// Runs EmergencyCleanup on termination and crash signals, then lets the
// signal take its usual course.
void InstallExitCleanup();

}  // namespace tun
}  // namespace vornik
