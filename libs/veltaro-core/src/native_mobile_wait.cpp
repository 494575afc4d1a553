/*
 * Supplies the pieces shared by mobile waits: printable names for wait stops, a WaitClock over the
 * runtime's steady clock, an in-flight flag per cell that one InFlightClaim at a time can hold,
 * and mobile_wait_check, which decides whether a wait may continue. try_claim takes a flag,
 * release gives it back, and is_in_flight only reads it.
 */
#include "veltaro/core/native_mobile_wait.hpp"

namespace veltaro::core::native_mobile_wait {

std::string_view wait_stop_name(WaitStop stop) {
  switch (stop) {
    case WaitStop::Busy:
      return "Busy";
    case WaitStop::Cancelled:
      return "Cancelled";
    case WaitStop::Expired:
      return "Expired";
    case WaitStop::Unavailable:
      return "Unavailable";
  }
  return "?";
}

namespace {
class SteadyWaitClock final : public WaitClock {
 public:
  rt::Clock::time_point now() const override { return rt::Clock::now(); }
  rt::Task<void> sleep_until(rt::Clock::time_point instant) const override {
    return rt::sleep_until(instant);
  }
};

std::atomic<std::uint8_t>& flag_of(BridgeBusyCell& cell, InFlightFlag flag) {
  return flag == InFlightFlag::Step ? cell.step_in_flight : cell.cancel_in_flight;
}
}  // namespace

const WaitClock& steady_wait_clock() {
  static const SteadyWaitClock clock;
  return clock;
}

WaitTiming WaitTiming::scaled(double factor) {
  WaitTiming t;
  // Starts from a default WaitTiming, so only recheck_tick depends on factor; every other field
  // keeps its default.
  t.recheck_tick = rt::scale_duration(t.recheck_tick, factor);
  return t;
}

std::shared_ptr<BridgeBusyCell> new_shared_cell() { return std::make_shared<BridgeBusyCell>(); }

std::optional<InFlightClaim> InFlightClaim::try_claim(std::shared_ptr<BridgeBusyCell> cell,
                                                      InFlightFlag flag) {
  if (!cell) return std::nullopt;
  std::uint8_t clear = 0;
  // Succeeds only when the flag goes from 0 to 1 here, so a second claim on the same flag fails
  // until release stores 0.
  if (!flag_of(*cell, flag)
           .compare_exchange_strong(clear, 1, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return std::nullopt;
  }
  return InFlightClaim(std::move(cell), flag);
}

void InFlightClaim::release() {
  // Taking cell_ out first makes a second release a no-op.
  if (auto cell = std::exchange(cell_, nullptr))
    flag_of(*cell, flag_).store(0, std::memory_order_release);
}

bool is_in_flight(const BridgeBusyCell& cell, InFlightFlag flag) {
  const auto& f = flag == InFlightFlag::Step ? cell.step_in_flight : cell.cancel_in_flight;
  return f.load(std::memory_order_acquire) != 0;
}

std::expected<void, WaitStop> mobile_wait_check(const CancelWatch& cancel, Deadline deadline,
                                                const LiveCheck& live, const WaitClock& clock) {
  if (cancel.borrow()) return std::unexpected(WaitStop::Cancelled);
  if (clock.now() >= deadline) return std::unexpected(WaitStop::Expired);
  // Cancel and deadline are read again after live(), since either may change while it runs; cancel
  // wins over expiry, and a false live() is Cancelled only when neither stopped the wait.
  const bool still_live = live();
  if (cancel.borrow()) return std::unexpected(WaitStop::Cancelled);
  if (clock.now() >= deadline) return std::unexpected(WaitStop::Expired);
  if (!still_live) return std::unexpected(WaitStop::Cancelled);
  return {};
}

}  // namespace veltaro::core::native_mobile_wait
