// The kernel's I/O threads for a whole test program, and awaiting work on
// them. Any number of files of one program may call RunKernelRuntime(): the
// threads start once.
#pragma once

#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/runtime.h"

namespace vornik::test {

inline bool RunKernelRuntime() {
  class Env : public ::testing::Environment {
   public:
    void SetUp() override { runner_ = std::thread([] { Runtime::Get().Run(); }); }
    void TearDown() override {
      Runtime::Get().Stop();
      runner_.join();
    }

   private:
    std::thread runner_;
  };
  static const bool installed = (::testing::AddGlobalTestEnvironment(new Env), true);
  return installed;
}

// Runs op on the kernel's executor and waits for its result.
template <class T>
T AwaitOnKernel(boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(Runtime::Get().Executor(), std::move(op), boost::asio::use_future).get();
}

}  // namespace vornik::test
