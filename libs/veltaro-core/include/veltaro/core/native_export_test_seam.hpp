#pragma once
// Test builds only: the one way to give the export broker a bridge, its
// kind, its enable flags, a host clock and a wait clock. Release builds
// contain no way to install a bridge.
#ifdef VELTARO_TEST_SEAMS
#include <memory>

#include "veltaro/core/native_export.hpp"

namespace veltaro::core::native_export {

struct ExportTestSetup {
  std::shared_ptr<ExportBridge> bridge;
  BridgeKind kind = BridgeKind::PdfAndCsv;
  bool export_enabled = true;
  bool share_enabled = true;
  std::shared_ptr<const HostClock> host_clock;  // null: keep the absent clock
  wait::WaitTiming timing;
};

}  // namespace veltaro::core::native_export
#endif
