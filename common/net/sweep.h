// Many deadlines watched by one coarse timer instead of a timer each: a
// connection pays a push under a lock to be watched and nothing per byte.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/net/stream.h"

namespace vornik::net {

class Sweep {
 public:
  enum class Verdict { Keep, Drop, Fire };
  struct Entry {
    virtual ~Entry() = default;
    // Under the sweep's lock: keep watching, forget, or fire and forget.
    virtual Verdict Check(Clock::time_point now) = 0;
    // Outside the lock, once.
    virtual void Fire() = 0;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Ticks on the kernel runtime, only while something is watched.
  explicit Sweep(std::chrono::milliseconds tick);
  void Add(EntryPtr entry);
  void SetTick(std::chrono::milliseconds tick);

 private:
  void ArmLocked();
  void Run();

  std::mutex mu_;
  std::vector<EntryPtr> entries_;
  std::chrono::milliseconds tick_;
  boost::asio::steady_timer timer_;
  bool ticking_ = false;
};

}  // namespace vornik::net
