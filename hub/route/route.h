// The external controller: the REST API dashboards and scripts use to read
// and steer the kernel, served on the profile's `external-controller`
// address with its `secret` as bearer token.
#pragma once

#include <string>
#include <vector>

namespace vornik::route {

struct Settings {
  std::string Addr;    // host:port; empty means no controller
  std::string Secret;  // empty: only loopback pages of our own origin
  // Origins a browser page may call from, besides our own; "*" for any
  // (honoured only with a secret).
  std::vector<std::string> AllowOrigins;
};

// Closes the running controller with every open connection and stream,
// then starts the new one (in the background) when an address is set.
void ReCreateServer(Settings settings);

// The dashboard directory served under /ui; once set it stays.
void SetUIPath(std::string dir);

}  // namespace vornik::route
