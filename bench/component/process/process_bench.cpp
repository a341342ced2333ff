// One lookup as the tunnel makes it in "always" mode, for a socket of this
// process: the socket query plus the descriptor-table search.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "component/process/process.h"

namespace vornik::process {
namespace {

void BM_FindUdpOwner(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  IpAddr src = *IpAddr::Parse("127.0.0.1");
  for (auto _ : state) {
    auto owner = FindProcessName("udp", src, ntohs(a.sin_port));
    if (!owner) state.SkipWithError(owner.error().Message().c_str());
    benchmark::DoNotOptimize(owner);
  }
  ::close(fd);
}
BENCHMARK(BM_FindUdpOwner)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornik::process
