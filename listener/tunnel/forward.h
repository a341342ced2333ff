// One port forward listener, shared by the "tunnels" section and named
// listeners of type tunnel. Internal to the listener component.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "listener/inbound.h"

namespace vornik::inbound {

class Forward {
 public:
  virtual ~Forward() = default;
  virtual std::string Address() const = 0;
  virtual void Close() = 0;
};
using ForwardPtr = std::shared_ptr<Forward>;

// network "tcp" or "udp"; target "host:port" ("invalid target address %s").
Result<ForwardPtr> NewForward(std::string_view network, const std::string& address, const std::string& target,
                              const std::string& proxy, TunnelPtr tunnel, Additions additions);

}  // namespace vornik::inbound
