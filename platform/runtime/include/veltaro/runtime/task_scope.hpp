#pragma once
// Tasks that end together: every task started in a scope is cancelled when
// the scope ends, the way a task is dropped, so the guards it holds run as
// it unwinds. What the scope held besides its tasks goes with it through
// end actions.
#include <asio/cancellation_signal.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "veltaro/runtime/runtime.hpp"

namespace veltaro::rt {

class TaskScope : public std::enable_shared_from_this<TaskScope> {
 public:
  static std::shared_ptr<TaskScope> create();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Any thread: starts the task on a fresh strand of the global runtime,
  // nothing awaits it. In a scope that has ended the task is dropped
  // unstarted.
  void spawn(Task<void> task);

  // Any thread: `action` runs once when the scope ends, on the thread that
  // ends it; at once (here) when it has ended already.
  void on_end(std::function<void()> action);

  // Any thread, once (later calls do nothing): every running task gets a
  // terminal cancellation on its own strand, then the end actions run. A
  // cancelled task ends at its current wait, or at its next one when it is
  // inside a blocking call.
  void end();
  bool ended() const;
  // Tasks started here that have not finished yet.
  std::size_t running() const;

 private:
  TaskScope() = default;
  struct Entry {
    explicit Entry(asio::any_io_executor ex) : strand(std::move(ex)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;  // emitted on `strand` only
  };
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Entry>> running_;
  std::vector<std::function<void()>> end_actions_;
};

}  // namespace veltaro::rt
