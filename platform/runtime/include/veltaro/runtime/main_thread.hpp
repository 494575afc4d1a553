#pragma once
// Hands work to the main (GUI) thread in FIFO order.
//
// The GTK shell installs a poster that queues onto one idle source. Without
// one (unit tests), work queues here until run_pending() is called.
#include <cstddef>
#include <functional>

namespace veltaro::rt {

class MainThread {
 public:
  using Task = std::function<void()>;
  using Poster = std::function<void(Task)>;

  static void post(Task task);
  // Installs the poster and records the calling thread as the main thread.
  static void install(Poster poster);
  static void uninstall();
  // Marks the calling thread as the main thread without a poster.
  static void adopt_current_thread();
  static bool is_current();
  // Runs work queued while no poster is installed; answers how many ran.
  static std::size_t run_pending();
};

}  // namespace veltaro::rt
