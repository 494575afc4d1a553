#pragma once
// The platform host's monotonic clock, and the host-side deadlines and
// remaining times the bridged session families (photos, camera, print
// session, export, share) derive from it. A bridge sees deadlines in host
// nanoseconds; the app keeps its own steady-clock deadline beside them and
// always honours the earlier of the two.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltaro/runtime/runtime.hpp"

namespace veltaro::core {

class HostClock {
 public:
  virtual ~HostClock() = default;
  // A nanosecond reading of the host's monotonic clock, or none when the
  // host cannot give one.
  virtual std::optional<std::uint64_t> monotonic_nanos() const = 0;
};

// The clock of this desktop build: it has no platform host, so it never
// gives a reading.
std::shared_ptr<const HostClock> absent_host_clock();

// Lifetime of every bridged session, in both clocks.
inline constexpr std::chrono::seconds OPERATION_TTL{180};
inline constexpr std::uint64_t kOperationTtlNs = 180'000'000'000ULL;

// reading + kOperationTtlNs, or none when that does not fit in 64 bits
// (a reading of 18446743893709551616 or more).
std::optional<std::uint64_t> host_deadline_after(std::uint64_t reading);

// The decimal text of a host deadline as it goes on the bridge's wire: no
// sign, no leading zeros ("0" for zero).
std::string decimal_text(std::uint64_t value);

// Reads a host deadline given as 1 to 19 ASCII digits without a leading
// 0 and below 2^63; none for any other text.
std::optional<std::uint64_t> parse_signed_range_deadline(std::string_view text);

// Milliseconds left: the smaller of what the host deadline leaves (0 when
// the host gives no reading or the deadline has passed) and what the
// steady-clock deadline leaves (0 once it has passed).
std::uint64_t remaining_ms(std::optional<std::uint64_t> host_now, std::uint64_t host_deadline_ns,
                           rt::Clock::time_point now, rt::Clock::time_point deadline);

}  // namespace veltaro::core
