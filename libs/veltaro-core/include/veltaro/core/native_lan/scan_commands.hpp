#pragma once
// The seven scan commands.
#include "veltaro/core/native_lan/scan_session.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/invoke.hpp"

namespace veltaro::core::native_lan {

// Whether commit may submit a job. The shipped build keeps the submission
// stage closed: commit answers UNSUPPORTED once its checks have passed.
#if defined(VELTARO_SCAN_SUBMISSION) && VELTARO_SCAN_SUBMISSION
inline constexpr bool kScanSubmissionOpen = true;
#else
inline constexpr bool kScanSubmissionOpen = false;
#endif

// Synchronous (main thread).
void native_scan_capabilities(shell::Invoke inv);
void native_scan_begin(shell::Invoke inv);
void native_scan_status(shell::Invoke inv);
void native_scan_cancel(shell::Invoke inv);
void native_scan_read_result(shell::Invoke inv);
// Asynchronous.
rt::Task<void> native_scan_prepare(shell::Invoke inv);
rt::Task<void> native_scan_commit(shell::Invoke inv);

}  // namespace veltaro::core::native_lan
