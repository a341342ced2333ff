// IP-CIDR (IP-CIDR6, SRC-IP-CIDR) and IP-SUFFIX (SRC-IP-SUFFIX).
#include <charconv>
#include <optional>

#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/rules.h"

namespace vornik::rules {

namespace {

// The address a rule tests: the source, or the destination after asking for
// resolution when the rule may.
const IpAddr& Target(Metadata& metadata, const RuleMatchHelper& helper, IpOptions options) {
  if (options.src) return metadata.SrcIP;
  if (!options.no_resolve) ResolveIP(metadata, helper);
  return metadata.DstIP;
}

class IPCIDR final : public Base<> {
 public:
  IPCIDR(const IpPrefix& prefix, std::string_view adapter, IpOptions options)
      : Base(options.src ? RuleType::SrcIPCIDR : RuleType::IPCIDR, prefix.String(), std::string(adapter)),
        prefix_(prefix),
        options_(options) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    const IpAddr& ip = Target(metadata, helper, options_);
    return Decide(ip.Valid() && prefix_.Contains(ip));
  }

 private:
  IpPrefix prefix_;
  IpOptions options_;
};

class IPSuffix final : public Base<> {
 public:
  IPSuffix(std::string_view payload, std::string_view adapter, IpOptions options, const IpAddr& addr, int bits)
      : Base(options.src ? RuleType::SrcIPSuffix : RuleType::IPSuffix, std::string(payload), std::string(adapter)),
        addr_(addr),
        bits_(bits),
        options_(options) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    const IpAddr& ip = Target(metadata, helper, options_);
    if (!ip.Valid() || ip.Is4() != addr_.Is4()) return {};
    // Compare the last bits_ bits: whole bytes from the end, then the low
    // bits of the byte in front of them.
    const int len = ip.BitLen() / 8;
    const auto& a = ip.Bytes();
    const auto& b = addr_.Bytes();
    const int whole = bits_ / 8;
    for (int i = len - whole; i < len; ++i)
      if (a[i] != b[i]) return {};
    if (const int rest = bits_ % 8; rest != 0) {
      const int i = len - whole - 1;
      const auto mask = static_cast<std::uint8_t>((1u << rest) - 1);
      if ((a[i] & mask) != (b[i] & mask)) return {};
    }
    return Decide(true);
  }

 private:
  IpAddr addr_;  // unmasked: its low bits are what matters
  int bits_;
  IpOptions options_;
};

}  // namespace

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string_view adapter, IpOptions options) {
  auto prefix = IpPrefix::Parse(payload);
  if (!prefix) return ErrPayload;
  return RulePtr(std::make_shared<IPCIDR>(*prefix, adapter, options));
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, IpOptions options) {
  // Parsed by hand: a prefix parser would clear exactly the bits we need.
  auto slash = payload.find('/');
  if (slash == std::string_view::npos || !IpPrefix::Parse(payload)) return ErrPayload;
  auto addr = IpAddr::Parse(payload.substr(0, slash));
  int bits = 0;
  auto text = payload.substr(slash + 1);
  std::from_chars(text.data(), text.data() + text.size(), bits);
  return RulePtr(std::make_shared<IPSuffix>(payload, adapter, options, *addr, bits));
}

}  // namespace vornik::rules
