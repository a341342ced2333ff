/*
 * Records the hops of a connection and wraps a stream as an outbound connection with its remote
 * destination.
 */
#include "constant/adapters.h"

namespace vornik {

const Error ErrNotSupport = Error::New("not supported");

void Connection::AppendToChains(const ProxyAdapter& adapter) {
  // Both chains grow together, so equal indexes describe the same adapter.
  chain_.push_back(adapter.Name());
  provider_chain_.push_back(adapter.ProxyInfo().ProviderName);
}


ConnPtr NewConn(net::StreamPtr stream, std::string remote_destination, bool need_handshake) {
  auto c = std::make_shared<StreamConn>(std::move(stream), need_handshake);
  c->SetRemoteDestination(std::move(remote_destination));
  return c;
}

}  // namespace vornik
