#pragma once
// The module's clock (monotonic uptime in nanoseconds) and the durations in
// force.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "veltaro/apple_http/timing.hpp"

namespace veltaro::apple_http {

inline std::uint64_t uptime_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Where a test build sends the service host instead, and the CA it trusts.
struct LoopbackSeam {
  std::uint16_t port = 0;
  std::string ca_file;
};

#ifdef VELTARO_TEST_SEAMS
Timing current_timing();
std::optional<LoopbackSeam> current_seam();
#else
inline Timing current_timing() { return Timing{}; }
inline std::optional<LoopbackSeam> current_seam() { return std::nullopt; }
#endif

}  // namespace veltaro::apple_http
