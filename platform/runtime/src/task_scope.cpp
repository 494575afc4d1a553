#include "veltaro/runtime/task_scope.hpp"

#include <asio/bind_cancellation_slot.hpp>

namespace veltaro::rt {

std::shared_ptr<TaskScope> TaskScope::create() {
  return std::shared_ptr<TaskScope>(new TaskScope());
}

void TaskScope::spawn(Task<void> task) {
  auto entry = std::make_shared<Entry>(Runtime::global().new_strand());
  std::lock_guard g(mutex_);
  if (ended_) return;  // the task goes unstarted with its arguments
  const std::uint64_t id = next_id_++;
  running_.emplace(id, entry);
  // Spawned under the lock, so end() cannot miss a task it has not seen
  // yet: the cancellation slot is connected before the lock is released.
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(), [weak = weak_from_this(), id,
                                                                     entry](std::exception_ptr e) {
                   if (e) report_task_failure(e);
                   if (auto self = weak.lock()) {
                     std::lock_guard g(self->mutex_);
                     self->running_.erase(id);
                   }
                 }));
}

void TaskScope::on_end(std::function<void()> action) {
  {
    std::lock_guard g(mutex_);
    if (!ended_) {
      end_actions_.push_back(std::move(action));
      return;
    }
  }
  action();
}

void TaskScope::end() {
  std::map<std::uint64_t, std::shared_ptr<Entry>> running;
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard g(mutex_);
    if (ended_) return;
    ended_ = true;
    running = running_;
    actions.swap(end_actions_);
  }
  for (auto& [id, entry] : running) {
    // A signal is emitted on the strand its task runs on, never beside it.
    asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
  }
  for (auto& action : actions) action();
}

bool TaskScope::ended() const {
  std::lock_guard g(mutex_);
  return ended_;
}

std::size_t TaskScope::running() const {
  std::lock_guard g(mutex_);
  return running_.size();
}

}  // namespace veltaro::rt
