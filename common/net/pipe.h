// An in-memory connected pair of Streams: bytes written to one end are read
// from the other through a small bounded buffer per direction (a writer waits
// while it is full). Serves in-process hand-offs and tests.
//
// Behaves like a socket pair: ShutdownWrite lets the peer drain and then read
// eof; Close aborts the closer's own operations, the peer reads what is left
// and then eof, and its writes fail with broken_pipe. The ends may live on
// different executors and threads.
#pragma once

#include <cstddef>
#include <utility>

#include "common/net/stream.h"

namespace vornik::net {

struct PipeOptions {
  std::size_t buffer_size = 64 * 1024;  // per direction
  // What the ends report: first.LocalAddr() == first_addr, and
  // first.RemoteAddr() == second_addr; the other way round for second.
  SocketAddr first_addr{};
  SocketAddr second_addr{};
};

std::pair<StreamPtr, StreamPtr> MakePipe(asio::any_io_executor ex, const PipeOptions& options = {});
std::pair<StreamPtr, StreamPtr> MakePipe(asio::any_io_executor first_ex, asio::any_io_executor second_ex,
                                         const PipeOptions& options = {});

}  // namespace vornik::net
