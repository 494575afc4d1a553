#pragma once
// The durations the transport works with, as one record. The product always
// runs with the defaults; a test build may inject a scaled record so that a
// 15 s reservation or a 5000 ms time-out passes in milliseconds.
#include <cmath>
#include <cstdint>
#include <limits>

namespace veltaro::apple_http {

// A reservation lives this long unused; it is also the latest start.
inline constexpr std::uint64_t RESERVATION_TTL_NS = 15'000'000'000ULL;
// A stream ends at the latest this long after its reservation.
inline constexpr std::uint64_t STREAM_MAX_LIFETIME_NS = 90'000'000'000ULL;
// One millisecond of a request's "timeoutMs".
inline constexpr std::uint64_t kNsPerTimeoutMs = 1'000'000ULL;

struct Timing {
  std::uint64_t reservation_ttl_ns = RESERVATION_TTL_NS;
  std::uint64_t stream_max_lifetime_ns = STREAM_MAX_LIFETIME_NS;
  std::uint64_t ns_per_timeout_ms = kNsPerTimeoutMs;

  // Every duration times `factor` (at least 1 ns each): a test that must
  // not be hurried passes 1000, a fast one 1.0 / 1000.
  static Timing scaled(double factor) {
    auto scale = [factor](std::uint64_t v) -> std::uint64_t {
      const double r = std::round(static_cast<double>(v) * factor);
      if (!(r >= 1)) return 1;
      if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(r);
    };
    return Timing{scale(RESERVATION_TTL_NS), scale(STREAM_MAX_LIFETIME_NS), scale(kNsPerTimeoutMs)};
  }
};

}  // namespace veltaro::apple_http
