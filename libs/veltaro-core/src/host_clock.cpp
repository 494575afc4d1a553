/*
 * Host-clock helpers shared by the bridged families: a clock that never has a reading, the host
 * deadline one operation lifetime after a reading, decimal text of nanosecond counts with a strict
 * parser for it, and the remaining time as the smaller of the host budget and the runtime budget.
 */
#include "veltaro/core/host_clock.hpp"

#include <algorithm>
#include <limits>

#include "veltaro/support/deadline.hpp"

namespace veltaro::core {

namespace {
class AbsentHostClock final : public HostClock {
 public:
  // Always empty, so remaining_ms below counts no host time for a broker built with this clock.
  std::optional<std::uint64_t> monotonic_nanos() const override { return std::nullopt; }
};
}  // namespace

std::shared_ptr<const HostClock> absent_host_clock() {
  // A function-local static: one instance, created on the first call and handed out to every
  // caller.
  static const auto clock = std::make_shared<const AbsentHostClock>();
  return clock;
}

std::optional<std::uint64_t> host_deadline_after(std::uint64_t reading) {
  // Refuses a reading so late that adding the lifetime would wrap past the largest 64-bit value.
  if (reading > std::numeric_limits<std::uint64_t>::max() - kOperationTtlNs) return std::nullopt;
  return reading + kOperationTtlNs;
}

std::string decimal_text(std::uint64_t value) { return std::to_string(value); }

std::optional<std::uint64_t> parse_signed_range_deadline(std::string_view text) {
  // Empty text, more than 19 digits or a leading zero are refused, so "0" itself and "007" both
  // fail.
  if (text.empty() || text.size() > 19 || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit in 64 bits
  }
  // Values of 2^63 or more are refused, so the result also fits a signed 64-bit count.
  if (value >= (std::uint64_t{1} << 63)) return std::nullopt;
  return value;
}

std::uint64_t remaining_ms(std::optional<std::uint64_t> host_now, std::uint64_t host_deadline_ns,
                           rt::Clock::time_point now, rt::Clock::time_point deadline) {
  std::uint64_t host_ms = 0;
  // No reading, or a deadline already passed, leaves the host part at 0. Example: deadline
  // 5,000,000,000 ns and reading 3,500,000,000 ns give 1,500 ms.
  if (host_now && *host_now < host_deadline_ns)
    host_ms = (host_deadline_ns - *host_now) / 1'000'000;
  return std::min(host_ms, support::remaining_ms(deadline, now));
}

}  // namespace veltaro::core
