// Any bytes a scanner may serve as its capabilities: the reader must answer
// a result or a failure, never crash, and a result must keep its limits.
#include <cstdlib>

#include "veltaro/core/native_lan/escl.hpp"

using namespace veltaro::core::native_lan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EsclCapabilities caps;
  if (parse_scanner_capabilities_into({data, size}, caps)) return 0;
  if (caps.profiles.empty() || caps.profiles.size() > kMaxProfiles) std::abort();
  for (const auto& p : caps.profiles) {
    if (p.colorModes.empty() || p.documentFormats.empty() ||
        p.documentFormats.size() > kMaxCollectedValues ||
        p.resolutionRanges.size() > kMaxResolutionRanges ||
        (p.discreteResolutions.empty() && p.resolutionRanges.empty())) {
      std::abort();
    }
    for (const auto& [x, y] : p.discreteResolutions) {
      if (x < kMinDpi || x > kMaxDpi || y < kMinDpi || y > kMaxDpi) std::abort();
    }
  }
  return 0;
}
