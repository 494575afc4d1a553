#pragma once
// Scan sessions: the broker's one live session and the history of retired
// ones, the session's liveness, its status machine, the slot and its
// expiry. A scan session is begun from a claimed LAN candidate and stays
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

#include "veltaro/core/native_lan/scan_wire.hpp"
#include "veltaro/core/native_lan/sessions.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/runtime/task_scope.hpp"
#include "veltaro/shell/invoke.hpp"

namespace veltaro::core::native_lan {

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

// The scan broker's state, held.
using ScanBrokerLock = rt::Guarded<ScanBrokerState>::Lock;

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

// Moves the slot's session, when it is `s`, to the history and cancels its
// LAN session.
void retire_scan_session(ScanBrokerLock& lock, const ScanSession& s);
// Retires the slot's session when it is past its deadline or no longer live
// but for its window.
void expire_scan_session_if_due(ScanBrokerLock& lock);

// ------------------------------------------------------ the broker, held

[[nodiscard]] std::expected<ScanBrokerLock, ScanError> lock_scan_broker(NativeScanBroker& b);
// The broker locked with a due session retired (the window counts too).
[[nodiscard]] std::expected<ScanBrokerLock, ScanError> lock_and_expire(NativeScanBroker& b);
// Retires the slot's session when it is past its deadline or no longer live
// (closed, LAN scope, interfaces, the window).
void retire_if_not_live(ScanBrokerLock& lock);
// The slot, when it holds this very session.
ScanSlot* current_slot(ScanBrokerLock& lock, const ScanSession& s);
// The network guard of a session that still holds the slot, taken under
// the broker's lock; the lock is released before the caller answers.
std::optional<EpochGuard> current_epoch_guard(NativeScanBroker& broker, const ScanSession& session);
// The live session's receipt, a retired one's, or none for ids never seen.
std::optional<ScanReceipt> find_receipt(ScanBrokerLock& lock, std::string_view op,
                                        std::string_view gen);
// The live session's receipt, a retired one's, or UNKNOWN with the job
// flag set for ids the broker never saw (or forgot).
ScanReceipt lookup_scan_receipt(ScanBrokerLock& lock, std::string_view op, std::string_view gen);
// A new operation id: canonical, not in the history, and the slot free.
[[nodiscard]] std::expected<void, ScanError> check_scan_operation_id(ScanBrokerLock& lock,
                                                                     std::string_view op);
// Everything of the liveness test but the window.
[[nodiscard]] std::expected<void, ScanErrorKind> scan_liveness_without_window(const ScanSession& s);
bool same_scan_ids(const ScanSession& s, std::string_view op, std::string_view gen);
bool scan_require_foreground(const shell::Window& w);

// Holds a session while a step may fail: dropping it active closes the
// session and retires it from the broker, if both still exist.
class SessionGuard {
 public:
  SessionGuard(std::weak_ptr<NativeScanBroker> broker, ScanSessionRef session)
      : broker_(std::move(broker)), session_(std::move(session)) {}
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() { release(); }
  void deactivate() { active_ = false; }
  void release();

 private:
  std::weak_ptr<NativeScanBroker> broker_;
  ScanSessionRef session_;
  bool active_ = true;
};

// Retires the session when the page that began it ends, as its cancel
// retires it (its LAN session ends too), if the slot still holds it.
void retire_with_page(rt::TaskScope& page_tasks, std::weak_ptr<NativeScanBroker> broker,
                      const ScanSessionRef& session);

// Retires the session at its deadline unless `stop` comes first.
void spawn_scan_session_expiry(std::weak_ptr<NativeScanBroker> broker, ScanSessionRef session,
                               rt::OneShotReceiver<bool> stop);

}  // namespace veltaro::core::native_lan
