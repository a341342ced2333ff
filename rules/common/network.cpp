// NETWORK: the transport of the connection.
#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/common/text.h"

namespace vornik::rules {

namespace {

// Holds the transport as an enum, so the text is compared once, at construction, and a match is a
// single comparison.
class NetworkRule final : public Base<> {
 public:
  // The payload comes from ToString, not from the line as written, so "tcp" and "TCP" yield rules
  // with the same payload.
  NetworkRule(NetWork network, std::string_view adapter)
      : Base(RuleType::Network, std::string(ToString(network)), std::string(adapter)), network_(network) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper&) const override {
    return Decide(metadata.NetWork == network_);
  }

 private:
  NetWork network_;
};

}  // namespace

Result<RulePtr> NewNetwork(std::string_view payload, std::string_view adapter) {
  if (EqualFold(payload, "tcp")) return RulePtr(std::make_shared<NetworkRule>(NetWork::TCP, adapter));
  if (EqualFold(payload, "udp")) return RulePtr(std::make_shared<NetworkRule>(NetWork::UDP, adapter));
  // No trimming happens here, so surrounding blanks also end in this error.
  return Error::New("unsupported network type, only TCP/UDP");
}

}  // namespace vornik::rules
