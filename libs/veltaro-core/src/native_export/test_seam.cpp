// Test builds only: installs a bridge and its settings.
#ifdef VELTARO_TEST_SEAMS
#include "veltaro/core/native_export_test_seam.hpp"

namespace veltaro::core::native_export {

// Replaces the broker's bridge only when the lock yields a guard, and its host clock only when the
// setup supplies one. Timing and the three flags are always overwritten.
void install_test_setup(NativeExportBroker& broker, const ExportTestSetup& setup) {
  if (auto g = broker.bridge_.lock()) **g = setup.bridge;
  if (setup.host_clock) broker.host_clock_ = setup.host_clock;
  broker.timing_ = setup.timing;
  // Release stores, so a reader that loads these with acquire also sees the bridge and timing
  // written above.
  broker.bridge_kind_.store(setup.kind, std::memory_order_release);
  broker.export_enabled_.store(setup.export_enabled, std::memory_order_release);
  broker.share_enabled_.store(setup.share_enabled, std::memory_order_release);
}

}  // namespace veltaro::core::native_export
#endif
