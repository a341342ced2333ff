#include "common/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace vornik {
namespace {
unsigned IoThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }
}  // namespace

Runtime::Runtime() : io_(static_cast<int>(IoThreads())), blocking_(4) {}

Runtime& Runtime::Get() {
  static Runtime* runtime = new Runtime();  // lives to process exit; threads may still use it
  return *runtime;
}

void Runtime::Run() {
  auto guard = asio::make_work_guard(io_);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < IoThreads(); ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
}

void Runtime::Stop() { io_.stop(); }

}  // namespace vornik
