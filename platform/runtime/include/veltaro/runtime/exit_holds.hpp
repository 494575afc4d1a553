#pragma once
// Work the process must not end in the middle of, such as a file being
// written where the user chose to save it. The program's end waits for
// every hold taken before the end began, each at most until its own
// deadline; once the end has begun no hold is given, so work that had not
// started by then never starts.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "veltaro/runtime/runtime.hpp"

namespace veltaro::rt {

class ExitHolds {
 public:
  // Held while the work runs; released when dropped.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class ExitHolds;
    using Entry = std::multiset<Clock::time_point>::iterator;
    Hold(ExitHolds* owner, Entry entry) : owner_(owner), entry_(entry) {}
    ExitHolds* owner_;
    Entry entry_;
  };

  ExitHolds() = default;
  ExitHolds(const ExitHolds&) = delete;
  ExitHolds& operator=(const ExitHolds&) = delete;

  // The process's own, which the program's end waits for.
  static ExitHolds& process();

  // Any thread: a hold that keeps the end waiting until it is released or
  // `deadline` has passed; none once the end has begun.
  [[nodiscard]] std::optional<Hold> take(Clock::time_point deadline);

  // Any thread: from now on no hold is given; returns once every hold taken
  // before is released or past its deadline.
  void end_and_wait();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool ended_ = false;
  std::multiset<Clock::time_point> deadlines_;  // one per hold held
};

}  // namespace veltaro::rt
