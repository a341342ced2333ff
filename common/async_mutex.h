// A mutual-exclusion lock that coroutines hold across suspension points and
// wait for without blocking a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik {

class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  boost::asio::awaitable<void> Lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  }
  bool TryLock() { return slot_.try_send(boost::system::error_code{}); }
  void Unlock() { slot_.try_receive([](boost::system::error_code) {}); }

  // Unlocks when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };
  boost::asio::awaitable<Guard> Scoped() {
    co_await Lock();
    co_return Guard(*this);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace vornik
