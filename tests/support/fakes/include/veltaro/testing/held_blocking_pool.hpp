#pragma once
// Holds threads of the shared blocking pool the way a stuck service would:
// `jobs` jobs that wait until the holder goes away, so every pool thread is
// taken and the rest of them stay queued. Work that must not need the pool
// is then shown to answer anyway.
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "veltaro/runtime/runtime.hpp"

namespace veltaro::testing {

class HeldBlockingPool {
 public:
  explicit HeldBlockingPool(int jobs = 64) {
    for (int i = 0; i < jobs; ++i)
      asio::post(rt::Runtime::global().blocking_pool(), [gate = gate_] {
        std::unique_lock g(gate->mutex);
        ++gate->entered;
        gate->changed.notify_all();
        gate->changed.wait(g, [&] { return gate->open; });
      });
  }
  ~HeldBlockingPool() {
    std::lock_guard g(gate_->mutex);
    gate_->open = true;
    gate_->changed.notify_all();
  }
  HeldBlockingPool(const HeldBlockingPool&) = delete;
  HeldBlockingPool& operator=(const HeldBlockingPool&) = delete;

  // Waits until at least `threads` of the jobs hold a pool thread.
  bool wait_held(unsigned threads, std::chrono::milliseconds bound) {
    std::unique_lock g(gate_->mutex);
    return gate_->changed.wait_for(g, bound, [&] { return gate_->entered >= threads; });
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned entered = 0;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace veltaro::testing
