#include "veltaro/runtime/exit_holds.hpp"

#include <utility>

namespace veltaro::rt {

ExitHolds::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

ExitHolds::Hold::~Hold() {
  if (!owner_) return;
  {
    std::lock_guard g(owner_->mutex_);
    owner_->deadlines_.erase(entry_);
  }
  owner_->released_.notify_all();
}

ExitHolds& ExitHolds::process() {
  // Never destroyed: a hold may be released by a thread that outlives
  // static destruction.
  static auto* holds = new ExitHolds();
  return *holds;
}

std::optional<ExitHolds::Hold> ExitHolds::take(Clock::time_point deadline) {
  std::lock_guard g(mutex_);
  if (ended_) return std::nullopt;
  return Hold(this, deadlines_.insert(deadline));
}

void ExitHolds::end_and_wait() {
  std::unique_lock g(mutex_);
  ended_ = true;
  // Until no hold is left whose deadline is still ahead.
  // The deadline is copied: the waited-on node is erased by the releasing
  // thread while this one sleeps.
  while (!deadlines_.empty()) {
    const Clock::time_point latest = *deadlines_.rbegin();
    if (Clock::now() >= latest) break;
    released_.wait_until(g, latest);
  }
}

}  // namespace veltaro::rt
