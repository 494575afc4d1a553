// Scan sessions and the seven scan commands.
//
// A window query (visible, focused, minimised) answers at once from what the
// window last reported, from any thread, so the whole liveness test runs
// under the broker lock in one pass.
#include "veltaro/core/native_lan/scan_bridge.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>

#include "common.hpp"
#include "scan_steps.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/deadline.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_lan {

using namespace asio::experimental::awaitable_operators;
using support::Json;
using Clock = rt::Clock;
using K = ScanErrorKind;
using BrokerLock = rt::Guarded<ScanBrokerState>::Lock;
using detail::answer_text;
using detail::kBrokerField;
using detail::kKeyByteLength;
using detail::kKeyGeneration;
using detail::kKeyHardwareValidated;
using detail::kKeyLimitations;
using detail::kKeyOperationId;
using detail::kKeyPlatform;
using detail::kKeyRemainingMs;
using detail::kKeySha256;
using detail::kKeyTicket;

namespace {

// Key under which the shell state holds the LAN broker; begin reads it to claim a discovery
// ticket.
constexpr std::string_view kLanField = "lan";
constexpr std::string_view kKeyDiscoveryOperationId = "discoveryOperationId";
constexpr std::string_view kKeyDiscoveryGeneration = "discoveryGeneration";
constexpr std::string_view kKeyPreferredDpi = "preferredDpi";
constexpr std::string_view kKeyPrepareTicket = "prepareTicket";
constexpr std::string_view kKeyResultTicket = "resultTicket";
constexpr std::string_view kKeyCapabilitiesSha256 = "capabilitiesSha256";
constexpr std::string_view kKeyProfile = "profile";
constexpr std::string_view kKeySubmitRemainingMs = "submitRemainingMs";
constexpr std::string_view kKeyCode = "code";
constexpr std::string_view kKeyJobMayHaveStarted = "jobMayHaveStarted";
constexpr std::string_view kKeyStatus = "status";
constexpr std::string_view kKeyDpi = "dpi";
constexpr std::string_view kKeyColorMode = "colorMode";
constexpr std::string_view kKeyDocumentFormatExt = "documentFormatExt";
constexpr std::string_view kKeyWidth = "width";
constexpr std::string_view kKeyHeight = "height";
constexpr std::string_view kKeyTargetDpi = "targetDpi";
constexpr std::string_view kKeyReason = "reason";
constexpr std::string_view kKeyProfileIndex = "profileIndex";
constexpr std::string_view kKeyPrepareImplemented = "prepareImplemented";
constexpr std::string_view kKeySupported = "supported";
constexpr std::string_view kKeyMimeType = "mimeType";
constexpr std::string_view kKeyBase64 = "base64";
// The one image type a scan page is.
constexpr std::string_view kScanMimeType = "image/jpeg";

// Three fixed limitation notes that the capabilities command copies, in this order, into its
// "limitations" array.
constexpr std::string_view kLimitations[] = {
    "单页 Platen/JPEG 候选；真实扫描提交保持关闭",
    "不支持 ADF、双面、TLS、IPv6 或自动重试",
    "不会上传、注册学校设备或声称取消了硬件作业",
};

// Builds a ScanError. `started` defaults to false, so only callers that pass true report that a
// job may have started.
ScanError error(K kind, bool started = false) { return {kind, started}; }

// Rejects the call with the JSON form of the error: a code plus the jobMayHaveStarted flag.
void answer(shell::Resolver& r, const ScanError& e) { r.reject(scan_error_json(e)); }

bool is_main(const shell::Window& w) { return w.label() == detail::kMainWindowLabel; }
// Session commands need the main window, and that window must be in the foreground; any other
// window fails this test.
bool scan_require_foreground(const shell::Window& w) {
  return is_main(w) && shell::is_in_foreground(w);
}

// A session matches only when both the operation id and the broker-made generation are equal, so a
// stale generation for a reused id never matches.
bool same_ids(const ScanSession& s, std::string_view op, std::string_view gen) {
  return s.operation_id == op && s.generation == gen;
}

// Everything of the liveness test but the window.
std::expected<void, K> liveness_without_window(const ScanSession& s) {
  // A closed session counts as cancelled before anything else is checked.
  if (s.closed.load(std::memory_order_acquire)) return std::unexpected(K::Cancelled);
  // Losing the LAN session, or a LAN session that fails its scope check, also reads as
  // cancellation rather than an error.
  if (!s.lan || !check_scope(*s.lan)) return std::unexpected(K::Cancelled);
  if (s.interfaces_now) {
    // Asks for the current interface list. A failed query, or a list that differs from the one
    // captured at begin, ends the session as cancelled.
    auto now = s.interfaces_now([]() -> std::expected<void, LanError> { return {}; });
    if (!now || !interfaces_equal(*now, s.interfaces)) return std::unexpected(K::Cancelled);
  }
  // The overall deadline is checked last, so a session that is both closed and overdue reports
  // Cancelled, not Timeout.
  if (Clock::now() >= s.deadline) return std::unexpected(K::Timeout);
  return {};
}

std::expected<void, K> window_live(const ScanSession& s) {
  // A session whose window is gone or no longer foreground counts as cancelled.
  if (!s.window || !scan_require_foreground(*s.window)) return std::unexpected(K::Cancelled);
  return {};
}

// A broker lock that cannot be taken is reported to the caller as InvalidOperation.
std::expected<BrokerLock, ScanError> lock_scan_broker(NativeScanBroker& b) {
  auto l = b.guarded().lock();
  if (!l) return std::unexpected(error(K::InvalidOperation));
  return std::move(*l);
}

// Retires the slot's session when it is past its deadline or no longer live
// (closed, LAN scope, interfaces, the window).
void retire_if_not_live(BrokerLock& lock) {
  ScanBrokerState& b = *lock;
  if (!b.slot) return;
  ScanSessionRef session = b.slot->session;
  // Retires on the slot's own deadline or on the full liveness test, window included. Copying the
  // ref first keeps the session alive while retire moves the slot out.
  if (Clock::now() >= b.slot->deadline || !scan_session_is_live(*session)) {
    retire_scan_session(b, *session);
  }
}

// The broker locked with a due session retired.
std::expected<BrokerLock, ScanError> lock_and_expire(NativeScanBroker& b) {
  auto l = lock_scan_broker(b);
  // The lock is returned even after a retirement, so callers go on to see an empty slot.
  if (l) retire_if_not_live(*l);
  return l;
}

// The slot, when it holds this very session.
ScanSlot* current_slot(BrokerLock& lock, const ScanSession& s) {
  ScanBrokerState& b = *lock;
  // Compares addresses, not ids, so a newer session that reuses the same ids never matches.
  if (!b.slot || b.slot->session.get() != &s) return nullptr;
  return &*b.slot;
}

// The network guard of a session that still holds the slot, taken under
// the broker's lock; the lock is released before the caller answers.
std::optional<EpochGuard> current_epoch_guard(NativeScanBroker& broker,
                                              const ScanSession& session) {
  // Only a session still holding the slot after expiry gets a guard. The lock is released when
  // this function returns, before the network work begins.
  auto l = lock_and_expire(broker);
  if (!l || !current_slot(*l, session)) return std::nullopt;
  auto g = session_epoch_guard(*session.lan);
  if (!g) return std::nullopt;
  return std::move(*g);
}

ScanReceipt history_receipt(const ScanSnapshot& h) {
  // History entries that keep the session's shared flag read it live, so a start recorded after
  // retirement still shows up. Otherwise the value stored at retirement is used.
  const bool flag = h.flag ? h.flag->load(std::memory_order_acquire) : h.job_may_have_started;
  ScanStatus status = h.status;
  // A job that may have started but did not complete is reported as Unknown. For example, a
  // retired session in Posting whose flag is set reads as Unknown with the flag true.
  if (flag && status != ScanStatus::Completed) status = ScanStatus::Unknown;
  return {h.operation_id, h.generation, status, flag};
}

// The live session's receipt, a retired one's, or none for ids never seen.
std::optional<ScanReceipt> find_receipt(BrokerLock& lock, std::string_view op,
                                        std::string_view gen) {
  ScanBrokerState& b = *lock;
  // The live slot is checked first; after that, history is searched newest first.
  if (b.slot && same_ids(*b.slot->session, op, gen)) return scan_receipt_snapshot(*b.slot->session);
  for (auto it = b.history.rbegin(); it != b.history.rend(); ++it) {
    if (it->operation_id == op && it->generation == gen) return history_receipt(*it);
  }
  return std::nullopt;
}

ScanReceipt lookup_scan_receipt(BrokerLock& lock, std::string_view op, std::string_view gen) {
  if (auto r = find_receipt(lock, op, gen)) return *r;
  // An id the broker never saw (or forgot) may have started anything.
  return {std::string(op), std::string(gen), ScanStatus::Unknown, true};
}

// Order matters here. An overdue session is expired first (without the window test). Then the id
// must be a canonical v4 id that is absent from history, so ids are never reused. Only then does
// an occupied slot give Busy.
std::expected<void, ScanError> check_scan_operation_id(BrokerLock& lock, std::string_view op) {
  ScanBrokerState& b = *lock;
  expire_scan_session_if_due(b);
  if (!support::is_canonical_v4(op)) return std::unexpected(error(K::InvalidOperation));
  for (const auto& h : b.history) {
    if (h.operation_id == op) return std::unexpected(error(K::InvalidOperation));
  }
  if (b.slot) return std::unexpected(error(K::Busy));
  return {};
}

// Holds a session while a step may fail: dropping it active closes the
// session and retires it from the broker, if both still exist.
class SessionGuard {
 public:
  SessionGuard(std::weak_ptr<NativeScanBroker> broker, ScanSessionRef session)
      : broker_(std::move(broker)), session_(std::move(session)) {}
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() { release(); }
  // Called once the step has stored its result in the slot. After that, destruction leaves the
  // session open.
  void deactivate() { active_ = false; }
  void release() {
    if (!active_) return;
    // Cleared first, so the destructor after an explicit release does nothing.
    active_ = false;
    // The session is closed even when the broker is gone or its lock fails; only the retirement is
    // skipped in those cases.
    close_scan_session(*session_);
    auto b = broker_.lock();
    if (!b) return;
    auto l = b->guarded().lock();
    if (!l) return;
    retire_scan_session(**l, *session_);
  }

 private:
  std::weak_ptr<NativeScanBroker> broker_;
  ScanSessionRef session_;
  bool active_ = true;
};

void spawn_session_expiry(std::weak_ptr<NativeScanBroker> broker, ScanSessionRef session,
                          rt::OneShotReceiver<bool> stop) {
  // Waits for whichever comes first, a stop signal or the session deadline, and then retires the
  // session if it still holds the slot.
  rt::spawn([broker = std::move(broker), session = std::move(session),
             stop = std::move(stop)]() mutable -> rt::Task<void> {
    // The deadline is copied once. The session's deadline is set before this task is spawned and
    // is never changed here.
    const auto deadline = session->deadline;
    co_await (stop.ready() || rt::sleep_until(deadline));
    // Stopped (or the slot dropped its sender): the session left already.
    if (stop.try_take().has_value()) co_return;
    // Reaching this point means the deadline passed or the sender went away without a value.
    // retire_scan_session ignores a slot that no longer holds this session, so a late wake after
    // retirement does nothing.
    auto b = broker.lock();
    if (!b) co_return;
    auto l = b->guarded().lock();
    if (!l) co_return;
    retire_scan_session(**l, *session);
  });
}

// Both remaining times are taken against one `now`, so the two values agree with each other.
Json preparation_json(const ScanSession& s, const std::string& ticket, const PreparedState& p) {
  const auto now = Clock::now();
  Json j = Json::object();
  j[kKeyOperationId] = s.operation_id;
  j[kKeyGeneration] = s.generation;
  j[kKeyPrepareTicket] = ticket;
  j[kKeyCapabilitiesSha256] = p.capabilities_sha256;
  j[kKeyProfile] = scan_profile_json(p.profile);
  j[kKeyRemainingMs] = support::remaining_ms(s.deadline, now);
  j[kKeySubmitRemainingMs] = support::remaining_ms(s.submit_deadline, now);
  return j;
}

// The arguments every command on a session reads first, then its own.
template <class... More>
auto read_session_call(shell::Invoke& inv, const More&... more) {
  // The tuple unpacks as the window, the broker, the operation id, the generation, then the extra
  // arguments in the order given.
  return shell::read_call(inv, shell::state<NativeScanBroker>(kBrokerField),
                          shell::arg<std::string>(kKeyOperationId),
                          shell::arg<std::string>(kKeyGeneration), more...);
}

}  // namespace

// ------------------------------------------------------------- records

ScanTiming ScanTiming::scaled(double factor) {
  // Scales a default-constructed ScanTiming, so the factor applies to the default durations. A
  // factor of 0.5 halves all five.
  auto scale = [factor](Clock::duration d) { return rt::scale_duration(d, factor); };
  ScanTiming t;
  t.lifetime = scale(t.lifetime);
  t.capabilities = scale(t.capabilities);
  t.submission = scale(t.submission);
  t.page = scale(t.page);
  t.slice = scale(t.slice);
  return t;
}

std::string_view scan_status_text(ScanStatus status) {
  static constexpr std::string_view kTexts[] = {"new",     "preparing", "prepared",  "revalidating",
                                                "posting", "reading",   "completed", "cancelled",
                                                "failed",  "unknown"};
  // Indexed by the enum's underlying value, so kTexts must list the names in the enum's
  // declaration order.
  return kTexts[static_cast<std::size_t>(status)];
}

Json scan_error_json(const ScanError& e) {
  Json j = Json::object();
  j[kKeyCode] = scan_error_code(e.kind);
  // A client uses this flag to tell whether a failed call may still have left a job on the device.
  j[kKeyJobMayHaveStarted] = e.job_may_have_started;
  return j;
}

Json scan_receipt_json(const ScanReceipt& r) {
  Json j = Json::object();
  j[kKeyOperationId] = r.operation_id;
  j[kKeyGeneration] = r.generation;
  j[kKeyStatus] = scan_status_text(r.status);
  j[kKeyJobMayHaveStarted] = r.job_may_have_started;
  return j;
}

Json scan_profile_json(const Profile& p) {
  Json j = Json::object();
  j[kKeyDpi] = p.dpi;
  j[kKeyColorMode] = p.colorMode;
  j[kKeyDocumentFormatExt] = p.documentFormatExt;
  j[kKeyWidth] = p.width;
  j[kKeyHeight] = p.height;
  j[kKeyTargetDpi] = p.targetDpi;
  j[kKeyReason] = p.reason;
  j[kKeyProfileIndex] = p.profileIndex;
  return j;
}

Json scan_capabilities_json() {
  Json j = Json::object();
  j[kKeyPlatform] = build::PLATFORM_NAME;
  // prepare is reported as implemented, while supported and hardwareValidated stay false.
  j[kKeyPrepareImplemented] = true;
  j[kKeySupported] = false;
  j[kKeyHardwareValidated] = false;
  j[kKeyLimitations] = Json::array();
  for (auto t : kLimitations) j[kKeyLimitations].push_back(t);
  return j;
}

// ------------------------------------------------------------- operations

std::expected<void, K> scan_session_liveness(const ScanSession& s) {
  if (s.closed.load(std::memory_order_acquire)) return std::unexpected(K::Cancelled);
  // The window is checked first and without the status lock. The rest of the test follows.
  if (auto w = window_live(s); !w) return w;
  return liveness_without_window(s);
}

bool scan_session_is_live(const ScanSession& s) { return scan_session_liveness(s).has_value(); }

std::expected<void, K> scan_step_live(const ScanSession& s) {
  if (auto live = scan_session_liveness(s); !live) return live;
  // Steps also have to finish before the submit deadline, which is never later than the session
  // deadline.
  if (Clock::now() >= s.submit_deadline) return std::unexpected(K::Timeout);
  return {};
}

std::expected<void, K> advance_scan_status(ScanSession& s, ScanStatus from, ScanStatus to) {
  // The window is checked before taking the status lock. The remaining tests run under that lock,
  // so the check and the write form one step.
  if (auto w = window_live(s); !w) return w;
  auto status = s.status.lock();
  if (!status) return std::unexpected(K::InvalidOperation);
  if (auto live = liveness_without_window(s); !live) return live;
  if (Clock::now() >= s.submit_deadline) return std::unexpected(K::Timeout);
  // A status other than `from` means another step moved the session, which is reported as Busy.
  // For example, a second New→Preparing finds Preparing.
  if (**status != from) return std::unexpected(K::Busy);
  **status = to;
  return {};
}

std::expected<void, K> set_scan_status(ScanSession& s, ScanStatus to) {
  if (auto w = window_live(s); !w) return w;
  auto status = s.status.lock();
  if (!status) return std::unexpected(K::InvalidOperation);
  if (auto live = liveness_without_window(s); !live) return live;
  **status = to;
  return {};
}

std::expected<void, K> start_scan_posting(ScanSession& s) {
  if (auto w = window_live(s); !w) return w;
  auto status = s.status.lock();
  if (!status) return std::unexpected(K::InvalidOperation);
  if (auto live = liveness_without_window(s); !live) return live;
  if (Clock::now() >= s.submit_deadline) return std::unexpected(K::Timeout);
  // Posting is allowed once and only from Revalidating. A set flag means a post has already begun.
  if (**status != ScanStatus::Revalidating || s.job_may_have_started->load()) {
    return std::unexpected(K::InvalidOperation);
  }
  // The flag is set before the status becomes Posting. Any later failure therefore sees it and
  // reports Unknown.
  s.job_may_have_started->store(true, std::memory_order_release);
  **status = ScanStatus::Posting;
  return {};
}

// Maps a failure onto the status and the answer. If the job may have started, the status becomes
// Unknown and the error is Unknown with the flag set. Otherwise a Cancelled kind gives status
// Cancelled, and any other kind, such as Timeout, gives Failed with that kind. A Completed status
// is never overwritten.
ScanError fail_scan_status(ScanSession& s, K kind) {
  auto status = s.status.lock();
  const bool started = s.job_may_have_started->load(std::memory_order_acquire);
  if (status && **status != ScanStatus::Completed) {
    **status = started ? ScanStatus::Unknown
                       : (kind == K::Cancelled ? ScanStatus::Cancelled : ScanStatus::Failed);
  }
  return started ? error(K::Unknown, true) : error(kind, false);
}

void close_scan_session(ScanSession& s) {
  auto status = s.status.lock();
  // closed is set even when the status lock fails, so liveness still turns false.
  s.closed.store(true, std::memory_order_release);
  if (!status) return;
  auto& v = **status;
  // Completed, Failed and Unknown are kept as they are. Any other status becomes Unknown if a job
  // may have started, and Cancelled if not.
  if (v != ScanStatus::Completed && v != ScanStatus::Failed && v != ScanStatus::Unknown) {
    v = s.job_may_have_started->load(std::memory_order_acquire) ? ScanStatus::Unknown
                                                                : ScanStatus::Cancelled;
  }
}

ScanReceipt scan_receipt_snapshot(ScanSession& s) {
  // A session that is no longer live is closed first, so the receipt shows its final status
  // instead of a stale in-progress one.
  if (!scan_session_is_live(s)) close_scan_session(s);
  // If the status lock fails, the receipt falls back to Unknown.
  ScanReceipt r{s.operation_id, s.generation, ScanStatus::Unknown, false};
  if (auto status = s.status.lock()) r.status = **status;
  r.job_may_have_started = s.job_may_have_started->load(std::memory_order_acquire);
  return r;
}

void retire_scan_session(ScanBrokerState& b, const ScanSession& s) {
  // Does nothing unless the slot holds this exact session, which lets the guard, the expiry task
  // and the commands all call it safely.
  if (!b.slot || b.slot->session.get() != &s) return;
  // The slot is moved out and reset before the cleanup steps run.
  ScanSlot slot = std::move(*b.slot);
  b.slot.reset();
  // Wakes the expiry task with a value so that it exits without retiring anything.
  if (slot.stop) (void)slot.stop->send(true);
  close_scan_session(*slot.session);
  if (slot.lan) cancel_session(*slot.lan);
  ScanSnapshot snap;
  snap.operation_id = slot.session->operation_id;
  snap.generation = slot.session->generation;
  // The shared flag is kept, so history reads later changes made by a step that is still running.
  snap.flag = slot.session->job_may_have_started;
  snap.job_may_have_started = snap.flag->load(std::memory_order_acquire);
  if (auto status = slot.session->status.lock()) {
    snap.status = **status;
  } else {
    snap.status = ScanStatus::Unknown;
  }
  b.history.push_back(std::move(snap));
  while (b.history.size() > kScanHistoryLimit) b.history.pop_front();
}

void expire_scan_session_if_due(ScanBrokerState& b) {
  if (!b.slot) return;
  auto session = b.slot->session;
  // Unlike retire_if_not_live, this skips the window test. Losing the foreground does not retire
  // the session here.
  if (Clock::now() >= b.slot->deadline || !liveness_without_window(*session)) {
    retire_scan_session(b, *session);
  }
}

// --------------------------------------------------------------- commands

void native_scan_capabilities(shell::Invoke inv) {
  auto& r = *inv.resolver;
  auto call = shell::read_call(inv);
  if (!call) return answer_text(r, call.error());
  auto& [window] = *call;
  // Only the main window may ask; foreground is not required.
  if (!is_main(*window)) return answer(r, error(K::InvalidOperation));
  r.resolve(scan_capabilities_json());
}

void native_scan_begin(shell::Invoke inv) {
  auto& r = *inv.resolver;
  auto call = shell::read_call(
      inv, shell::state<NativeScanBroker>(kBrokerField), shell::state<NativeLanBroker>(kLanField),
      shell::arg<std::string>(kKeyOperationId), shell::arg<std::string>(kKeyDiscoveryOperationId),
      shell::arg<std::string>(kKeyDiscoveryGeneration), shell::arg<std::string>(kKeyTicket));
  if (!call) return answer_text(r, call.error());
  auto& [window, broker, lan, op, dop, dgen, ticket] = *call;

  // Checked first, before any lock is taken or any LAN ticket is consumed.
  if (!scan_require_foreground(*window)) return answer(r, error(K::Cancelled));
  {
    // A due session is cleared before the id check, so an expired slot does not give Busy.
    auto l = lock_and_expire(*broker);
    if (!l) return answer(r, l.error());
    if (auto ok = check_scan_operation_id(*l, op); !ok) return answer(r, ok.error());
  }
  // The discovery operation id must also be a canonical v4 id before the ticket is claimed.
  if (!support::is_canonical_v4(dop)) return answer(r, error(K::InvalidOperation));

  std::optional<Claim> claim;
  {
    auto l = lock_lan_broker(*lan);
    if (!l) return answer(r, error(K::InvalidOperation));
    // Claiming consumes the discovery ticket under the LAN broker lock and yields the device
    // candidate, the interfaces and the LAN session.
    auto c = claim_device_ticket(*l, dop, dgen, ticket);
    if (!c) return answer(r, error(K::InvalidOperation));
    claim = std::move(*c);
  }
  // From here a failing begin also ends the LAN session.
  auto refuse = [&](K kind) {
    // After the claim, the LAN session is owned here, so every refusal has to cancel it.
    cancel_session(*claim->session);
    answer(r, error(kind));
  };
  const auto& cand = claim->candidate;
  // A zero port or an address outside the RFC 1918 private ranges is refused as an invalid
  // endpoint.
  if (cand.port == 0 || !is_rfc1918(cand.address)) return refuse(K::InvalidEndpoint);
  if (!support::is_canonical_v4(op)) return refuse(K::InvalidOperation);
  const auto now = Clock::now();
  const auto& timing = broker->timing();
  auto session = std::make_shared<ScanSession>();
  // The session ends at the earlier of its own lifetime and the LAN session's deadline. The submit
  // deadline is further capped by the candidate's expiry. For example, with now=0, a 120 s
  // lifetime, a 90 s LAN deadline and a 30 s expiry, the deadline is 90 s and the submit deadline
  // is 30 s.
  session->deadline = std::min(now + timing.lifetime, claim->session->deadline);
  session->submit_deadline = std::min(session->deadline, cand.expiry);
  // A candidate that has already expired cannot start a session.
  if (now >= session->submit_deadline) return refuse(K::InvalidOperation);
  session->operation_id = op;
  // The generation is new for every begin, and callers must send it back with each later command.
  session->generation = support::new_v4().canonical();
  session->timing = timing;
  session->address = cand.address;
  session->port = cand.port;
  session->window = window;
  session->interfaces = claim->interfaces;
  session->lan = claim->session;
  // The query function is copied so that liveness can re-read the interfaces later without the LAN
  // broker.
  session->interfaces_now = lan->environment().interfaces;
  // The sender is kept in the slot and the receiver goes to the expiry task. Retiring the slot
  // sends on it.
  auto [stop_tx, stop_rx] = rt::make_oneshot<bool>();
  {
    auto l = lock_scan_broker(*broker);
    if (!l) return refuse(K::InvalidOperation);
    // The id is checked again because the scan broker lock was released while the LAN ticket was
    // claimed, and another begin may have taken the slot in that gap.
    if (auto ok = check_scan_operation_id(*l, op); !ok) {
      cancel_session(*claim->session);
      return answer(r, ok.error());
    }
    ScanSlot slot;
    slot.stop.emplace(std::move(stop_tx));
    // The prepare ticket is made here but handed out only in prepare's answer. commit has to
    // present it.
    slot.prepare_ticket = support::new_v4().canonical();
    slot.candidate = cand;
    slot.interfaces = claim->interfaces;
    slot.deadline = session->deadline;
    slot.session = session;
    slot.lan = claim->session;
    (*l)->slot = std::move(slot);
  }
  // The expiry task is spawned after the slot is filled, so its eventual retirement finds this
  // session.
  spawn_session_expiry(broker->weak_from_this(), session, std::move(stop_rx));
  // The first receipt normally shows status "new" with no job started.
  r.resolve(scan_receipt_json(scan_receipt_snapshot(*session)));
}

void native_scan_status(shell::Invoke inv) {
  auto& r = *inv.resolver;
  auto call = read_session_call(inv);
  if (!call) return answer_text(r, call.error());
  auto& [window, broker, operation_id, generation] = *call;
  if (!is_main(*window)) return answer(r, error(K::InvalidOperation));
  // Malformed ids are rejected. The lock is still taken so that a lock failure is reported instead
  // of the id error.
  if (!support::is_canonical_v4(operation_id) || !support::is_canonical_v4(generation)) {
    if (auto l = lock_scan_broker(*broker); !l) return answer(r, l.error());
    return answer(r, error(K::InvalidOperation));
  }
  auto l = lock_and_expire(*broker);
  if (!l) return answer(r, l.error());
  // The answer is always a receipt, including for sessions that were retired or never seen.
  r.resolve(scan_receipt_json(lookup_scan_receipt(*l, operation_id, generation)));
}

void native_scan_cancel(shell::Invoke inv) {
  auto& r = *inv.resolver;
  auto call = read_session_call(inv);
  if (!call) return answer_text(r, call.error());
  auto& [window, broker, operation_id, generation] = *call;
  if (!is_main(*window)) return answer(r, error(K::InvalidOperation));
  // The operation id must be canonical before the broker is locked.
  if (!support::is_canonical_v4(operation_id)) return answer(r, error(K::InvalidOperation));
  auto l = lock_scan_broker(*broker);
  if (!l) return answer(r, l.error());
  auto& b = **l;
  // The matching session is retired before the generation format is checked; a non-canonical
  // generation can never match.
  if (b.slot && same_ids(*b.slot->session, operation_id, generation)) {
    auto session = b.slot->session;
    retire_scan_session(b, *session);
  }
  if (!support::is_canonical_v4(generation)) return answer(r, error(K::InvalidOperation));
  // An unrelated slot that is overdue or no longer live is also cleared before the lookup.
  retire_if_not_live(*l);
  r.resolve(scan_receipt_json(lookup_scan_receipt(*l, operation_id, generation)));
}

void native_scan_read_result(shell::Invoke inv) {
  auto& r = *inv.resolver;
  auto call = read_session_call(inv, shell::arg<std::string>(kKeyResultTicket));
  if (!call) return answer_text(r, call.error());
  auto& [window, broker, operation_id, generation, result_ticket] = *call;
  if (!is_main(*window)) return answer(r, error(K::InvalidOperation));

  std::optional<StoredImage> image;
  std::string ticket;
  ScanSessionRef session;
  {
    auto l = lock_and_expire(*broker);
    if (!l) return answer(r, l.error());
    auto& b = **l;
    // A result is read once, by the session that made it, with the current result ticket, while no
    // step is running and while the image is present.
    const bool ok = scan_require_foreground(*window) && support::is_canonical_v4(result_ticket) &&
                    b.slot && same_ids(*b.slot->session, operation_id, generation) &&
                    !b.slot->busy && b.slot->result_ticket == result_ticket &&
                    b.slot->image.has_value();
    if (!ok) {
      if (!support::is_canonical_v4(operation_id) || !support::is_canonical_v4(generation)) {
        return answer(r, error(K::InvalidOperation));
      }
      const auto receipt = find_receipt(*l, operation_id, generation);
      // When the ids are unknown, or the job may have started, the answer is Unknown with the
      // flag, so a client never assumes that nothing happened.
      if (!receipt || receipt->job_may_have_started) return answer(r, error(K::Unknown, true));
      return answer(r, error(K::InvalidOperation));
    }
    // The image and the ticket are taken out under the lock, and busy is set, so a second read
    // cannot get the same image.
    image = std::move(b.slot->image);
    b.slot->image.reset();
    ticket = std::move(*b.slot->result_ticket);
    b.slot->result_ticket.reset();
    b.slot->busy = true;
    session = b.slot->session;
  }
  SessionGuard guard(broker->weak_from_this(), session);
  // On failure the image is dropped and the session retired. The answer comes from the snapshot
  // taken after retirement.
  auto fail = [&](K kind) {
    image.reset();
    guard.release();
    const auto snap = scan_receipt_snapshot(*session);
    answer(r, snap.job_may_have_started ? error(K::Unknown, true) : error(kind));
  };
  // The encoding runs without the broker lock held.
  std::string base64 = support::base64_encode(image->bytes);
  if (!scan_require_foreground(*window)) return fail(K::Cancelled);
  {
    auto l = lock_and_expire(*broker);
    if (!l) return fail(K::InvalidOperation);
    auto* slot = current_slot(*l, *session);
    // The session is checked again after the lock-free encoding. The deadline or liveness may have
    // lapsed in the meantime.
    if (!slot || Clock::now() >= slot->deadline || !liveness_without_window(*session)) {
      // Replacing the lock releases it, because the guard's release takes the same broker lock.
      l = std::unexpected(error(K::InvalidOperation));  // unlock before the guard locks
      return fail(K::InvalidOperation);
    }
    // A successful read ends the session: the slot is retired and the entry moves to history.
    retire_scan_session(**l, *session);
  }
  // Deactivated after the retirement, so the guard does not close or retire the session a second
  // time.
  guard.deactivate();
  Json j = Json::object();
  j[kKeyOperationId] = session->operation_id;
  j[kKeyGeneration] = session->generation;
  j[kKeyResultTicket] = ticket;
  j[kKeySha256] = image->sha256;
  j[kKeyByteLength] = static_cast<std::uint64_t>(image->bytes.size());
  j[kKeyMimeType] = kScanMimeType;
  j[kKeyBase64] = std::move(base64);
  r.resolve(std::move(j));
}

rt::Task<void> native_scan_prepare(shell::Invoke inv) {
  auto& r = *inv.resolver;
  auto call = read_session_call(inv, shell::arg<std::optional<std::uint32_t>>(kKeyPreferredDpi));
  if (!call) co_return answer_text(r, call.error());
  auto& [window, broker, operation_id, generation, preferred] = *call;
  if (!scan_require_foreground(*window)) co_return answer(r, error(K::Cancelled));

  ScanSessionRef session;
  DeviceCandidate candidate;
  InterfaceList interfaces;
  {
    auto l = lock_and_expire(*broker);
    if (!l) co_return answer(r, l.error());
    auto& b = **l;
    if (!b.slot || !same_ids(*b.slot->session, operation_id, generation)) {
      co_return answer(r, error(K::InvalidOperation));
    }
    // A session is prepared only once. A step that is running, or a prepared state that is still
    // stored, gives Busy.
    if (b.slot->busy || b.slot->prepared) co_return answer(r, error(K::Busy));
    if (!b.slot->candidate) co_return answer(r, error(K::InvalidOperation));
    candidate = *b.slot->candidate;
    interfaces = b.slot->interfaces;
    // busy is held across the awaits below and cleared only on success; on failure the guard
    // retires the slot.
    b.slot->busy = true;
    session = b.slot->session;
  }
  SessionGuard guard(broker->weak_from_this(), session);
  // Every failure from here ends the session; the guard retires it before
  // the answer goes out, so a status lookup afterwards sees the outcome.
  auto fail = [&](ScanError e) {
    guard.release();
    answer(r, e);
  };

  // A guard that cannot be taken means the session left the slot or its LAN session can no longer
  // give one.
  auto epoch = current_epoch_guard(*broker, *session);
  if (!epoch) co_return fail(error(K::InvalidOperation));
  auto target = scan_http_client(*session, candidate, interfaces, std::move(*epoch));
  if (!target) co_return fail(error(target.error()));
  // A preferred DPI is optional. When it is given, it must lie between kMinDpi and kMaxDpi, both
  // included.
  if (preferred && (*preferred < kMinDpi || *preferred > kMaxDpi)) {
    co_return fail(error(K::InvalidDpi));
  }
  // A session moves New→Preparing only once. A second attempt fails with Busy or a liveness error.
  if (auto ok = advance_scan_status(*session, ScanStatus::New, ScanStatus::Preparing); !ok) {
    co_return fail(error(ok.error()));
  }
  auto chosen = co_await select_scan_profile(*session, *target, preferred);
  // Profile selection failures pass through fail_scan_status, so the status records the outcome
  // before the guard retires the session.
  if (!chosen) co_return fail(fail_scan_status(*session, chosen.error()));
  if (auto ok = set_scan_status(*session, ScanStatus::Prepared); !ok) {
    co_return fail(fail_scan_status(*session, ok.error()));
  }
  // Foreground is checked once more after the awaited step, because the window may have changed
  // during it.
  if (!scan_require_foreground(*window)) co_return fail(error(K::Cancelled));
  Json out;
  {
    auto l = lock_and_expire(*broker);
    ScanSlot* slot = l ? current_slot(*l, *session) : nullptr;
    if (!slot) {
      l = std::unexpected(error(K::InvalidOperation));
      co_return fail(error(K::InvalidOperation));
    }
    slot->prepared = PreparedState{std::move(chosen->profile), std::move(chosen->sha256)};
    slot->busy = false;
    guard.deactivate();
    // The answer is built under the lock from the state just stored, with remaining times taken at
    // this moment.
    out = preparation_json(*session, slot->prepare_ticket, *slot->prepared);
  }
  r.resolve(std::move(out));
}

// g++ 12 misreads asio's coroutine frame allocator (its operator new and
// delete are a matching pair) once this frame grows with the open
// submission stage.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
rt::Task<void> native_scan_commit(shell::Invoke inv) {
  auto& r = *inv.resolver;
  auto call = read_session_call(inv, shell::arg<std::string>(kKeyPrepareTicket));
  if (!call) co_return answer_text(r, call.error());
  auto& [window, broker, operation_id, generation, ticket] = *call;
  if (!scan_require_foreground(*window)) co_return answer(r, error(K::Cancelled));

  ScanSessionRef session;
  DeviceCandidate candidate;
  InterfaceList interfaces;
  PreparedState prepared;
  {
    auto l = lock_and_expire(*broker);
    if (!l) co_return answer(r, l.error());
    auto& b = **l;
    if (!b.slot || !same_ids(*b.slot->session, operation_id, generation)) {
      co_return answer(r, error(K::InvalidOperation));
    }
    if (b.slot->busy) co_return answer(r, error(K::Busy));
    // The prepare ticket from begin has to match exactly and be a canonical v4 id.
    if (ticket != b.slot->prepare_ticket || !support::is_canonical_v4(ticket)) {
      co_return answer(r, error(K::InvalidOperation));
    }
    if (!b.slot->candidate || !b.slot->prepared) co_return answer(r, error(K::InvalidOperation));
    candidate = *b.slot->candidate;
    interfaces = b.slot->interfaces;
    // The prepared state is moved out, so any later commit finds it missing and is refused.
    prepared = std::move(*b.slot->prepared);
    b.slot->prepared.reset();
    b.slot->busy = true;
    session = b.slot->session;
  }
  SessionGuard guard(broker->weak_from_this(), session);
  // Every failure from here ends the session; once a submission may have
  // started, every answer says so whatever the failing step was.
  auto fail = [&](ScanError e) {
    guard.release();
    const auto snap = scan_receipt_snapshot(*session);
    // Once a job may have started, every failure answer becomes Unknown with the flag set.
    answer(r, snap.job_may_have_started ? error(K::Unknown, true) : e);
  };

  auto epoch = current_epoch_guard(*broker, *session);
  if (!epoch) co_return fail(error(K::InvalidOperation));
  auto target = scan_http_client(*session, candidate, interfaces, std::move(*epoch));
  if (!target) co_return fail(error(target.error()));

  if constexpr (!kScanSubmissionOpen) {
    // The submission stage is closed in this build.
    co_return fail(fail_scan_status(*session, K::Unsupported));
  } else {
    // Any failure returned by the submission step is passed on as it is, apart from the started
    // override in fail.
    auto page = co_await submit_scan_job(*session, *target, prepared);
    if (!page) co_return fail(page.error());
    const auto record = [&](K kind) { return fail_scan_status(*session, kind); };
    // After the page arrives, the session must still be live and the page step must be within its
    // deadline before it counts as completed.
    if (auto live = scan_session_liveness(*session); !live) co_return fail(record(live.error()));
    if (Clock::now() >= page->step_deadline) co_return fail(record(K::Timeout));
    if (auto ok = set_scan_status(*session, ScanStatus::Completed); !ok) {
      co_return fail(record(ok.error()));
    }
    // The status is already Completed at this point, so losing the foreground reports Unknown with
    // the flag instead of Cancelled.
    if (!scan_require_foreground(*window)) co_return fail(error(K::Unknown, true));
    Json out = Json::object();
    {
      auto l = lock_and_expire(*broker);
      ScanSlot* slot = l ? current_slot(*l, *session) : nullptr;
      if (!slot) {
        l = std::unexpected(error(K::InvalidOperation));
        co_return fail(error(K::InvalidOperation));
      }
      // A fresh result ticket is made for each commit; read_result must present it to get the
      // image.
      auto result_ticket = support::new_v4().canonical();
      out[kKeyOperationId] = session->operation_id;
      out[kKeyGeneration] = session->generation;
      out[kKeyResultTicket] = result_ticket;
      out[kKeySha256] = page->sha256;
      out[kKeyByteLength] = static_cast<std::uint64_t>(page->bytes.size());
      out[kKeyWidth] = page->width;
      out[kKeyHeight] = page->height;
      out[kKeyProfile] = scan_profile_json(prepared.profile);
      slot->result_ticket = std::move(result_ticket);
      slot->image = StoredImage{std::move(page->bytes), std::move(page->sha256), page->width,
                                page->height, prepared.profile};
      // The slot is released for read_result, and the guard stops retiring it. The session stays
      // in the slot until the image is read or the session expires.
      slot->busy = false;
      guard.deactivate();
    }
    r.resolve(std::move(out));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace veltaro::core::native_lan
