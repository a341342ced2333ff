// Named listeners: the "listeners" section, each entry its own port with its
// own kind and settings.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "constant/tunnel.h"

namespace YAML {
class Node;
}

namespace vornik {

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual const std::string& Name() const = 0;
  virtual bool Equal(const InboundConfig& other) const = 0;
};

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual const std::string& Name() const = 0;
  virtual const InboundConfig& Config() const = 0;
  // The listening addresses, "ip:port" joined with ",".
  virtual std::string Address() const = 0;
  virtual std::string RawAddress() const = 0;
  virtual Error Listen(TunnelPtr tunnel) = 0;
  virtual void Close() = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// One entry of the "listeners" section: "missing type", "unsupport proxy type:
// %s", or the decoder's failure.
Result<InboundListenerPtr> ParseListener(const YAML::Node& options);
// Keeps running listeners whose config is equal, replaces the others, and
// with drop_missing closes those not named.
void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& listeners, TunnelPtr tunnel,
                           bool drop_missing);
std::vector<InboundListenerPtr> NamedListeners();

}  // namespace vornik
