// Inbound listeners: the local proxy ports (HTTP, SOCKS, mixed, redir,
// TProxy) and everything the listener component offers, each part in its own
// header: LAN admission (lan.h), users (auth.h), metadata (metadata.h), named
// listeners (named/named.h), port forwards (tunnel/tunnels.h) and the inner
// entry through which the kernel routes its own connections (inner/inner.h).
#pragma once

#include <memory>
#include <string>

#include "constant/tunnel.h"
#include "listener/auth.h"
#include "listener/inner/inner.h"
#include "listener/lan.h"
#include "listener/metadata.h"
#include "listener/named/named.h"
#include "listener/tunnel/tunnels.h"

namespace vornik {

// Each brings its slot in line with the port and the LAN settings: an
// unchanged listen address keeps the running listener and its connections,
// port 0 stops it. Outcomes go to the log.
void ReCreateHTTP(int port, TunnelPtr tunnel);
void ReCreateSocks(int port, TunnelPtr tunnel);
void ReCreateMixed(int port, TunnelPtr tunnel);
void ReCreateRedir(int port, TunnelPtr tunnel);
void ReCreateTProxy(int port, TunnelPtr tunnel);
// Servers of protocols this build does not carry: an empty text empties the
// slot, anything else is logged as a start error.
void ReCreateShadowSocks(const std::string& config, TunnelPtr tunnel);
void ReCreateVmess(const std::string& config, TunnelPtr tunnel);
struct TuicServer {
  bool enable = false;
  std::string text;  // the settings' text form, compared between calls
};
void ReCreateTuic(const TuicServer& settings, TunnelPtr tunnel);

struct Ports {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  std::string ss_config;
  std::string vmess_config;
};
Ports GetPorts();

// Re-creates every kind with port 0 and forgets named listeners and forwards.
void StopAll();

}  // namespace vornik
