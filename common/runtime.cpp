#include "common/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace vornik {
namespace {
unsigned IoThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }
}  // namespace

Runtime::Runtime() : io_(static_cast<int>(IoThreads())), blocking_(4), lookups_(4) {}

Runtime& Runtime::Get() {
  static Runtime* runtime = new Runtime();  // lives to process exit; threads may still use it
  return *runtime;
}

// A handler that throws (a library's reaction to bytes from a peer) loses
// its own operation, not the process: the thread goes back to running.
void Runtime::RunThread() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      std::string line = std::string("[APP] a handler failed: ") + e.what() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      static constexpr char kLine[] = "[APP] a handler failed\n";
      std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
    }
  }
}

void Runtime::Run() {
  auto guard = asio::make_work_guard(io_);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < IoThreads(); ++i) threads.emplace_back([this] { RunThread(); });
  RunThread();
  for (auto& t : threads) t.join();
}

void Runtime::Stop() { io_.stop(); }

}  // namespace vornik
