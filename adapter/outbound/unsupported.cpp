/*
 * Stands in for proxy kinds that can't be dialled: stream and packet requests alike end in the
 * same error naming the kind, and no network work is started.
 */
#include "adapter/outbound/unsupported.h"

#include <string>

namespace vornik::outbound {
namespace {

class Unsupported final : public Base {
 public:
  Unsupported(std::string_view kind, BaseOption option) : Base(std::move(option)), kind_(kind) {}

  boost::asio::awaitable<Result<ConnPtr>> DialContext(Metadata&) override { co_return Failure(); }
  boost::asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata&) override { co_return Failure(); }

 private:
  Error Failure() const { return Errorf("%s is not supported yet: %w", kind_, ErrNotSupport); }

  // An owned copy, as the constructor receives only a view.
  std::string kind_;
};

}  // namespace

ProxyAdapterPtr NewUnsupported(std::string_view kind, BaseOption option) {
  return std::make_shared<Unsupported>(kind, std::move(option));
}

}  // namespace vornik::outbound
