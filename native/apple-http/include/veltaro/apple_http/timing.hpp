#pragma once
// The durations the transport works with, as one record. The product always
// runs with the defaults; a test build may inject a scaled record so that a
// 15 s reservation or a 5000 ms time-out passes in milliseconds.
#include <cstdint>

namespace veltaro::apple_http {

// A reservation lives this long unused; it is also the latest start.
inline constexpr std::uint64_t RESERVATION_TTL_NS = 15'000'000'000ULL;
// A stream ends at the latest this long after its reservation.
inline constexpr std::uint64_t STREAM_MAX_LIFETIME_NS = 90'000'000'000ULL;
// One millisecond of a request's "timeoutMs".
inline constexpr std::uint64_t NS_PER_TIMEOUT_MS = 1'000'000ULL;

struct Timing {
  std::uint64_t reservation_ttl_ns = RESERVATION_TTL_NS;
  std::uint64_t stream_max_lifetime_ns = STREAM_MAX_LIFETIME_NS;
  std::uint64_t ns_per_timeout_ms = NS_PER_TIMEOUT_MS;

  // Every duration divided by `divisor` (at least 1 ns each).
  static constexpr Timing scaled_down(std::uint64_t divisor) {
    auto div = [divisor](std::uint64_t v) {
      std::uint64_t r = divisor == 0 ? v : v / divisor;
      return r == 0 ? 1 : r;
    };
    return Timing{div(RESERVATION_TTL_NS), div(STREAM_MAX_LIFETIME_NS), div(NS_PER_TIMEOUT_MS)};
  }
};

}  // namespace veltaro::apple_http
