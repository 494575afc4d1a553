#pragma once
#include <chrono>
#include <cstdint>

namespace veltaro::support {

// Whole milliseconds from `now` to `deadline` on the steady clock, rounded
// down; 0 once the deadline has come.
constexpr std::uint64_t remaining_ms(std::chrono::steady_clock::time_point deadline,
                                     std::chrono::steady_clock::time_point now) {
  if (now >= deadline) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

}  // namespace veltaro::support
