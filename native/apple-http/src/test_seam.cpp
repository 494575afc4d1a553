// Test builds only: the loopback seam and the injected timing record.
#include "veltaro/apple_http/test_seam.hpp"

#include <mutex>

#include "clock.hpp"

namespace veltaro::apple_http {
namespace {

struct SeamState {
  std::mutex lock;
  Timing timing;
  std::optional<LoopbackSeam> seam;
};

// The state is allocated once and never deleted, so it stays valid for any thread that reads it
// while statics are being destroyed at exit.
SeamState& state() {
  static SeamState* s = new SeamState;
  return *s;
}

}  // namespace

// Each reader copies the value while holding the lock, so a test that changes the seam or timing
// concurrently cannot leave a reader with half of an update.
Timing current_timing() {
  std::lock_guard g(state().lock);
  return state().timing;
}

std::optional<LoopbackSeam> current_seam() {
  std::lock_guard g(state().lock);
  return state().seam;
}

namespace test {

// The port and CA file replace any earlier seam together, under the same lock the readers take.
void set_seam(std::uint16_t loopback_port, std::string ca_pem_file) {
  std::lock_guard g(state().lock);
  state().seam = LoopbackSeam{loopback_port, std::move(ca_pem_file)};
}

void clear_seam() {
  std::lock_guard g(state().lock);
  state().seam.reset();
}

void set_timing(const Timing& timing) {
  std::lock_guard g(state().lock);
  state().timing = timing;
}

void reset_timing() {
  std::lock_guard g(state().lock);
  state().timing = Timing{};
}

}  // namespace test
}  // namespace veltaro::apple_http
