#pragma once
// The scan family's records: a session's status and its text, the error
// and receipt records, a profile and the capabilities record.
#include <cstdint>
#include <string>
#include <string_view>

#include "veltaro/core/native_lan/scan.hpp"
#include "veltaro/support/json.hpp"

namespace veltaro::core::native_lan {

enum class ScanStatus : std::uint8_t {
  New,
  Preparing,
  Prepared,
  Revalidating,
  Posting,
  Reading,
  Completed,
  Cancelled,
  Failed,
  Unknown,
};
std::string_view scan_status_text(ScanStatus status);

struct ScanError {
  ScanErrorKind kind = ScanErrorKind::InvalidOperation;
  bool job_may_have_started = false;
  friend bool operator==(const ScanError&, const ScanError&) = default;
};
// {"code", "jobMayHaveStarted"}.
support::Json scan_error_json(const ScanError& e);

struct ScanReceipt {
  std::string operation_id;
  std::string generation;
  ScanStatus status = ScanStatus::New;
  bool job_may_have_started = false;
};
support::Json scan_receipt_json(const ScanReceipt& r);
support::Json scan_profile_json(const Profile& p);

support::Json scan_capabilities_json();

}  // namespace veltaro::core::native_lan
