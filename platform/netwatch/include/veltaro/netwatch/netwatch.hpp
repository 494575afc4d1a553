#pragma once
// Network configuration changes as the kernel announces them on its routing
// socket: links, IPv4 addresses and IPv4 routes.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace veltaro::netwatch {

// CLOCK_BOOTTIME: monotonic, and it counts the time the machine slept.
struct BootClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(duration(std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
  }
};

enum class TurnResult : std::uint8_t {
  quiet,     // nothing arrived within the slice
  changed,   // at least one real change arrived
  unusable,  // something arrived that cannot be trusted (lost or garbled)
  failed,    // the source itself broke
};

struct Turn {
  TurnResult result = TurnResult::quiet;
  std::uint32_t changes = 0;  // real changes seen in this turn
};

// One watcher's notifications. Used from one thread.
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // Waits at most `slice` for notifications and reads all that are pending.
  virtual Turn wait(std::chrono::milliseconds slice) = 0;
};

// The routing socket of the calling thread's network namespace, subscribed
// to link, IPv4 address and IPv4 route notifications. errno on failure.
[[nodiscard]] std::expected<std::unique_ptr<ChangeSource>, int> open_route_watch();

// Classifies one datagram of the routing socket: how many real changes it
// carries, or nullopt-like unusable when it is malformed or reports an
// overrun. A link message whose only news is wireless noise (no flag
// change, a wireless attribute present) is not a change: a background
// Wi-Fi scan sends those.
Turn classify_route_datagram(std::span<const std::uint8_t> datagram);

// Names the calling thread (at most 15 bytes); false when refused.
bool name_current_thread(const char* name);

}  // namespace veltaro::netwatch
