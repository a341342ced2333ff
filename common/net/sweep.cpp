/*
 * Watches many deadlines with one timer: Add starts it when it is idle, and each tick calls Run,
 * which checks the entries under the lock, rearms while some remain, and fires the expired ones
 * after unlocking, so Fire may itself call Add.
 */
#include "common/net/sweep.h"

#include "common/runtime.h"

namespace vornik::net {

Sweep::Sweep(std::chrono::milliseconds tick) : tick_(tick), timer_(Runtime::Get().Executor()) {}

void Sweep::Add(EntryPtr entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  if (!ticking_) {
    ticking_ = true;
    ArmLocked();
  }
}

void Sweep::SetTick(std::chrono::milliseconds tick) {
  std::lock_guard lock(mu_);
  tick_ = tick;
}

void Sweep::ArmLocked() {
  // Reads tick_, so a SetTick takes effect here, at the next arming.
  timer_.expires_after(tick_);
  timer_.async_wait([this](error_code) { Run(); });
}

void Sweep::Run() {
  std::vector<EntryPtr> fired;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    std::erase_if(entries_, [&](const EntryPtr& e) {
      switch (e->Check(now)) {
        case Verdict::Keep: return false;
        case Verdict::Drop: return true;
        case Verdict::Fire: fired.push_back(e); return true;
      }
      return true;
    });
    ticking_ = !entries_.empty();
    if (ticking_) ArmLocked();
  }
  for (auto& e : fired) e->Fire();
}

}  // namespace vornik::net
