#pragma once
// Scaled durations for the families' timing records: the product runs on
// the named constants, and a test asks a record for `scaled(factor)` so the
// same steps pass in a fraction of the time.
#include <chrono>

namespace veltaro::rt {

// The duration times the factor, in the duration's own type, rounded
// toward zero.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scale_duration(std::chrono::duration<Rep, Period> d,
                                                            double factor) {
  return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
      std::chrono::duration<double, Period>(static_cast<double>(d.count()) * factor));
}

}  // namespace veltaro::rt
