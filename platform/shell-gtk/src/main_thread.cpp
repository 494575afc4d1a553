// The main-thread queue: every hand-over from another thread lands in one
// FIFO queue that a single idle source of the default main context drains,
// so work posted in order runs in order.
#include "veltaro/runtime/main_thread.hpp"

#include <glib.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "veltaro/shell_gtk/shell.hpp"

namespace veltaro::shell::gtk {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<rt::MainThread::Task> tasks;
  bool scheduled = false;  // an idle source is attached
  bool closed = false;     // the main loop has ended: nothing will run
};

Queue& queue() {
  static Queue* q = new Queue;  // lives as long as the process
  return *q;
}

// Runs queued tasks for at most a few milliseconds per dispatch so a burst
// of answers does not starve input and drawing.
gboolean drain(gpointer) {
  auto& q = queue();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(8);
  for (;;) {
    rt::MainThread::Task task;
    {
      std::lock_guard g(q.mutex);
      if (q.tasks.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    task();
    if (std::chrono::steady_clock::now() >= until) return G_SOURCE_CONTINUE;
  }
}

void post(rt::MainThread::Task task) {
  auto& q = queue();
  bool attach = false;
  {
    std::lock_guard g(q.mutex);
    // Once the loop has ended the task is not queued; it is destroyed unrun
    // on return, outside the lock, so whatever waits on it sees it gone.
    if (q.closed) return;
    q.tasks.push_back(std::move(task));
    if (!q.scheduled) q.scheduled = attach = true;
  }
  if (attach) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_set_name(source, "veltaro main-thread queue");
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

}  // namespace

void close_main_thread() {
  auto& q = queue();
  std::deque<rt::MainThread::Task> dropped;
  {
    std::lock_guard g(q.mutex);
    q.closed = true;
    dropped.swap(q.tasks);
  }
  // Destroyed unrun: a thread waiting for one of them stops waiting.
  dropped.clear();
}

void install_main_thread() {
  static std::once_flag once;
  std::call_once(once, [] { rt::MainThread::install(post); });
}

}  // namespace veltaro::shell::gtk
