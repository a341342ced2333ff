/*
 * Finds the local program behind a connection and copies its name, path and uid into the metadata.
 * FindProcess calls FindProcessName, which checks the network name first, then the remembered
 * start-up result, and last asks the platform layer's LookupOwner. An error from any of these
 * steps is returned before the metadata is touched.
 */
#include "component/process/process.h"


#include "component/process/system.h"
#include "log/log.h"

namespace vornik::process {

const Error ErrInvalidNetwork = Error::New("invalid network");
const Error ErrNotFound = Error::New("process not found");
const Error ErrPlatformNotSupport = Error::New("not supported");

namespace {

// A failed start-up check disables every later lookup.
const Error& InitError() {
  // A function-local static is initialised once, even when several threads arrive together, so the
  // check and its log lines are not repeated per connection.
  static const Error error = [] {
    Error err = detail::Initialize();
    if (err) {
      log::Errorln("Initialize PROCESS-NAME failed: %s", err);
      log::Warnln("All PROCESS-NAMES rules will be skipped");
    }
    return err;
  }();
  return error;
}

}  // namespace

Result<Owner> FindProcessName(std::string_view network, const IpAddr& src, std::uint16_t port) {
  bool tcp = network == "tcp";
  if (!tcp && network != "udp") return ErrInvalidNetwork;
  if (const Error& err = InitError()) return err;
  return detail::LookupOwner(tcp, src, port);
}

Result<std::string> FindPackageName(const Metadata&) { return ErrPlatformNotSupport; }

std::string_view ProcessName(std::string_view path) {
#ifdef _WIN32
  auto cut = path.find_last_of("\\/");
#else
  auto cut = path.rfind('/');
#endif
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

Error FindProcess(Metadata& metadata) {
  auto owner = FindProcessName(ToString(metadata.NetWork), metadata.SrcIP, metadata.SrcPort);
  if (!owner) {
    log::Debugln("[Process] find process error for %s: %v", metadata.String(), owner.error());
    return owner.error();
  }
  // ProcessName returns a view into owner->path, so the name must be copied before the next line
  // moves that string away.
  metadata.Process = std::string(ProcessName(owner->path));
  metadata.ProcessPath = std::move(owner->path);
  metadata.Uid = owner->uid;
  return {};
}

Lookup LookupFor(FindProcessMode mode) {
  switch (mode) {
    case FindProcessMode::Always: return Lookup::Always;
    case FindProcessMode::Off: return Lookup::Never;
    default: return Lookup::OnDemand;
  }
}

}  // namespace vornik::process
