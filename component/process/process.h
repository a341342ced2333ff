// Which local program opened a connection: found from the connection's
// source address and port in the system's socket tables, for process rules
// and the connection list.
//
// Every lookup is plain blocking system work (a fresh table each time, no
// cache); the tunnel runs it on the blocking pool through vornik::Blocking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/addr.h"
#include "constant/enums.h"
#include "constant/metadata.h"

namespace vornik::process {

extern const Error ErrInvalidNetwork;      // "invalid network"
extern const Error ErrNotFound;            // "process not found"
extern const Error ErrPlatformNotSupport;  // "not supported"

struct Owner {
  std::uint32_t uid = 0;  // what the metadata's Uid slot receives
  std::uint32_t pid = 0;
  std::string path;       // the executable
};

// The process owning the local socket with this source address and port.
// network is "tcp" or "udp".
Result<Owner> FindProcessName(std::string_view network, const IpAddr& src, std::uint16_t port);

// Package names exist on other platforms only.
Result<std::string> FindPackageName(const Metadata& metadata);

// The final element of an executable path: the process name.
std::string_view ProcessName(std::string_view path);

// Fills Process, ProcessPath and Uid from the lookup. A failure is logged at
// debug level and leaves the metadata as it was.
Error FindProcess(Metadata& metadata);

// When the tunnel asks, for each find-process mode.
enum class Lookup : std::uint8_t {
  Never,     // off
  OnDemand,  // strict: only when a rule needs the process
  Always,    // always: before matching any rule
};
Lookup LookupFor(FindProcessMode mode);

}  // namespace vornik::process
