/*
 * Routes work to the main thread through one process-wide State guarded by a mutex. post()
 * forwards to the installed poster, or queues the task in pending while none is installed.
 * install() records the calling thread as main and forwards whatever was pending, in order.
 * Posters are called outside the lock, so a posted task may itself post.
 */
#include "veltaro/runtime/main_thread.hpp"

#include <deque>
#include <mutex>
#include <thread>

namespace veltaro::rt {
namespace {

struct State {
  std::mutex mutex;
  MainThread::Poster poster;
  std::deque<MainThread::Task> pending;
  std::thread::id main_id;
  bool has_main = false;
};

State& state() {
  // Never destroyed, so a post made while statics are being destroyed still finds the state.
  static State* s = new State;
  return *s;
}

}  // namespace

void MainThread::post(Task task) {
  auto& s = state();
  Poster poster;
  {
    std::lock_guard g(s.mutex);
    if (!s.poster) {
      s.pending.push_back(std::move(task));
      return;
    }
    poster = s.poster;
  }
  poster(std::move(task));
}

void MainThread::install(Poster poster) {
  auto& s = state();
  std::deque<Task> queued;
  {
    std::lock_guard g(s.mutex);
    s.poster = poster;
    s.main_id = std::this_thread::get_id();
    s.has_main = true;
    queued.swap(s.pending);
  }
  for (auto& t : queued) poster(std::move(t));
}

void MainThread::uninstall() {
  auto& s = state();
  std::lock_guard g(s.mutex);
  s.poster = nullptr;
}

void MainThread::adopt_current_thread() {
  auto& s = state();
  std::lock_guard g(s.mutex);
  s.main_id = std::this_thread::get_id();
  s.has_main = true;
}

bool MainThread::is_current() {
  auto& s = state();
  std::lock_guard g(s.mutex);
  return s.has_main && s.main_id == std::this_thread::get_id();
}

std::size_t MainThread::run_pending() {
  auto& s = state();
  std::size_t count = 0;
  for (;;) {
    Task t;
    {
      std::lock_guard g(s.mutex);
      // Takes one task per lock, so a task may post more work without deadlocking, and this same
      // loop then runs it.
      if (s.pending.empty()) return count;
      t = std::move(s.pending.front());
      s.pending.pop_front();
    }
    t();
    ++count;
  }
}

}  // namespace veltaro::rt
