#pragma once
// Scan sessions: the broker's one live session and the history of retired
// ones, the status machine, receipts and errors, and the seven scan
// commands. A scan session is begun from a claimed LAN candidate and stays
// bounded by its LAN session; retiring it cancels that LAN session.
//
// Lock order: the scan broker, then a session's status. The LAN broker's
// lock is never taken while the scan broker's is held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/core/native_lan/scan.hpp"
#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/guarded.hpp"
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

inline constexpr std::chrono::seconds kScanLifetime{80};
inline constexpr std::chrono::seconds kScanCapabilitiesStep{5};
inline constexpr std::chrono::seconds kScanSubmissionStep{10};
inline constexpr std::chrono::seconds kScanPageStep{60};
inline constexpr std::chrono::milliseconds kScanWaitSlice{25};
inline constexpr std::size_t kScanHistoryLimit = 128;

// The durations the scan broker uses; tests scale them, the product uses
// the defaults.
struct ScanTiming {
  rt::Clock::duration lifetime = kScanLifetime;
  rt::Clock::duration capabilities = kScanCapabilitiesStep;
  rt::Clock::duration submission = kScanSubmissionStep;
  rt::Clock::duration page = kScanPageStep;
  rt::Clock::duration slice = kScanWaitSlice;
  static ScanTiming scaled(double factor);
};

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

class ScanSession {
 public:
  std::string operation_id;
  std::string generation;
  rt::Clock::time_point deadline;
  rt::Clock::time_point submit_deadline;
  ScanTiming timing;
  Ipv4 address = 0;
  std::uint16_t port = 0;
  // The scope: the calling window, the interfaces captured with the
  // candidate, and the LAN session.
  std::shared_ptr<shell::Window> window;
  InterfaceList interfaces;
  SessionRef lan;
  std::function<std::expected<InterfaceList, LanError>(const WalkCheck&)> interfaces_now;

  // Shared with the session's snapshot, so a later lookup sees it.
  std::shared_ptr<std::atomic<bool>> job_may_have_started =
      std::make_shared<std::atomic<bool>>(false);
  rt::Guarded<ScanStatus> status{ScanStatus::New};
  std::atomic<bool> closed{false};
};
using ScanSessionRef = std::shared_ptr<ScanSession>;

struct PreparedState {
  Profile profile;
  std::string capabilities_sha256;
};

struct StoredImage {
  std::vector<std::uint8_t> bytes;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Profile profile;
};

struct ScanSlot {
  std::optional<rt::OneShotSender<bool>> stop;  // the expiry task's stop signal
  std::string prepare_ticket;
  std::optional<DeviceCandidate> candidate;
  InterfaceList interfaces;
  std::optional<PreparedState> prepared;
  std::optional<std::string> result_ticket;
  std::optional<StoredImage> image;
  rt::Clock::time_point deadline;
  ScanSessionRef session;
  SessionRef lan;
  bool busy = false;
};

struct ScanSnapshot {
  std::string operation_id;
  std::string generation;
  bool job_may_have_started = false;
  ScanStatus status = ScanStatus::New;
  std::shared_ptr<std::atomic<bool>> flag;
};

struct ScanBrokerState {
  std::optional<ScanSlot> slot;
  std::deque<ScanSnapshot> history;  // oldest first
};

class NativeScanBroker : public std::enable_shared_from_this<NativeScanBroker> {
 public:
  explicit NativeScanBroker(ScanTiming timing = {}) : timing_(timing) {}
  const ScanTiming& timing() const { return timing_; }
  rt::Guarded<ScanBrokerState>& guarded() { return state_; }

 private:
  ScanTiming timing_;
  rt::Guarded<ScanBrokerState> state_;
};

// ------------------------------------------------------------- operations

[[nodiscard]] std::expected<void, ScanErrorKind> scan_session_liveness(const ScanSession& s);
bool scan_session_is_live(const ScanSession& s);
[[nodiscard]] std::expected<void, ScanErrorKind> scan_step_live(const ScanSession& s);
[[nodiscard]] std::expected<void, ScanErrorKind> advance_scan_status(ScanSession& s,
                                                                     ScanStatus from,
                                                                     ScanStatus to);
[[nodiscard]] std::expected<void, ScanErrorKind> set_scan_status(ScanSession& s, ScanStatus to);
// Revalidating to posting, setting the job-may-have-started flag. The closed
// flag and the deadlines are tested again under the status lock together
// with the change, so a cancel either comes first (nothing is sent) or finds
// the flag set.
[[nodiscard]] std::expected<void, ScanErrorKind> start_scan_posting(ScanSession& s);
ScanError fail_scan_status(ScanSession& s, ScanErrorKind kind);
void close_scan_session(ScanSession& s);
ScanReceipt scan_receipt_snapshot(ScanSession& s);
void retire_scan_session(ScanBrokerState& b, const ScanSession& s);
void expire_scan_session_if_due(ScanBrokerState& b);

// --------------------------------------------------------------- commands

// Synchronous (main thread).
void native_scan_capabilities(shell::Invoke inv);
void native_scan_begin(shell::Invoke inv);
void native_scan_status(shell::Invoke inv);
void native_scan_cancel(shell::Invoke inv);
void native_scan_read_result(shell::Invoke inv);
// Asynchronous.
rt::Task<void> native_scan_prepare(shell::Invoke inv);
rt::Task<void> native_scan_commit(shell::Invoke inv);

support::Json scan_capabilities_json();

}  // namespace veltaro::core::native_lan
