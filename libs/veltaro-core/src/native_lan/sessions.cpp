// LAN sessions: the broker, the session checks, and the begin, cancel and
// capabilities commands.
#include "common.hpp"
#include "veltaro/build_config.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/deadline.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_lan {

using namespace detail;

// begin_lan_session refuses with BUSY while this is true, even when the slot is empty.
std::atomic<bool> DISCOVERY_TASK_RUNNING{false};

LanTiming LanTiming::scaled(double factor) {
  auto scale = [factor](rt::Clock::duration d) { return rt::scale_duration(d, factor); };
  LanTiming t;
  t.operation_ttl = scale(t.operation_ttl);
  t.candidate_ttl = scale(t.candidate_ttl);
  t.discovery_budget = scale(t.discovery_budget);
  t.browse_window = scale(t.browse_window);
  t.dns_lookup = scale(t.dns_lookup);
  t.probe_budget = scale(t.probe_budget);
  t.epoch = EpochTiming::scaled(factor);
  return t;
}

// The session owns the heap guard that set_epoch installed and frees it when the session is
// destroyed.
LanSession::~LanSession() { delete epoch_.load(); }

// The guard can be installed only once. The compare-exchange succeeds only from null, so a second
// call frees its own copy and returns false, leaving the first guard in place.
bool LanSession::set_epoch(EpochGuard guard) {
  auto* fresh = new EpochGuard(std::move(guard));
  const EpochGuard* none = nullptr;
  if (epoch_.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

// ------------------------------------------------------------- the checks

std::expected<void, LanError> require_main_window(const shell::Window& window) {
  if (window.label() != kMainWindowLabel)
    return std::unexpected(lan_error(kCodeForegroundRequired));
  return {};
}

// The label check comes first, so a window that is not the main one fails before any foreground
// query. Both failures answer with the same FOREGROUND_REQUIRED code.
std::expected<void, LanError> require_foreground_main_window(const shell::Window& window) {
  VELTARO_TRY_STEP(require_main_window(window));
  if (!shell::is_in_foreground(window)) return std::unexpected(lan_error(kCodeForegroundRequired));
  return {};
}

std::expected<LanLock, LanError> lock_lan_broker(NativeLanBroker& broker) {
  auto lock = broker.guarded().lock();
  // A lock that cannot be taken maps to STATE_UNAVAILABLE.
  if (!lock) return std::unexpected(lan_error(kCodeStateUnavailable));
  return std::move(*lock);
}

namespace {

std::expected<void, LanError> scope_verdict(ScopeVerdict v) {
  switch (v) {
    case ScopeVerdict::Ok:
      return {};
    case ScopeVerdict::Cancelled:
      return std::unexpected(lan_error(kCodeCancelled));
    case ScopeVerdict::InvalidOperation:
      return std::unexpected(lan_error(kCodeInvalidOperation));
    case ScopeVerdict::UnsupportedPlatform:
      return std::unexpected(lan_error(kCodeUnsupportedPlatform));
  }
  // A verdict value outside the four cases reports CANCELLED.
  return std::unexpected(lan_error(kCodeCancelled));
}

// The order of the tests matters: cancelled, the session deadline, then the Android scope, which
// returns at once and skips the epoch test. Next comes the epoch guard, if one is set, and last
// the iOS scope.
std::expected<void, LanError> check_scope_form(const LanSession& session, ScopeForm form) {
  if (session.cancelled.load()) return std::unexpected(lan_error(kCodeCancelled));
  // An expired session reports CANCELLED; TIMEOUT is for step budgets.
  if (rt::Clock::now() >= session.deadline) return std::unexpected(lan_error(kCodeCancelled));
  // An Android scope stands for the network: its tests replace the epoch's.
  if (session.android_host_scope)
    return scope_verdict(check_android_scope(session.android_host_scope, form));
  // A session with no epoch guard yet passes this test.
  if (const EpochGuard* g = session.epoch(); g != nullptr && !epoch_unchanged(*g)) {
    return std::unexpected(lan_error(kCodeNetworkChanged));
  }
  if (session.ios_host_scope) return scope_verdict(check_ios_scope(session.ios_host_scope, form));
  return {};
}

}  // namespace

// The Plain and Step forms differ only in what is passed to the Android and iOS scope checks.
std::expected<void, LanError> check_scope(const LanSession& session) {
  return check_scope_form(session, ScopeForm::Plain);
}

std::expected<void, LanError> check_scope_step(const LanSession& session) {
  return check_scope_form(session, ScopeForm::Step);
}

std::expected<void, LanError> require_no_android_scope(const LanSession& session) {
  if (session.android_host_scope) return std::unexpected(lan_error(kCodeUnsupportedPlatform));
  return {};
}

// A step first passes the scope checks, where an expired session answers CANCELLED. Only after
// that does its own step deadline answer TIMEOUT.
std::expected<void, LanError> check_step(const LanSession& session,
                                         rt::Clock::time_point step_deadline) {
  VELTARO_TRY_STEP(check_scope_step(session));
  if (rt::Clock::now() >= step_deadline) return std::unexpected(lan_error(kCodeTimeout));
  return {};
}

// This returns a copy of the installed guard. A session with no guard answers INVALID_OPERATION.
std::expected<EpochGuard, LanError> session_epoch_guard(const LanSession& session) {
  VELTARO_TRY_STEP(check_scope_step(session));
  const EpochGuard* g = session.epoch();
  if (g == nullptr) return std::unexpected(lan_error(kCodeInvalidOperation));
  return *g;
}

// The cancelled flag is stored first, so any check_scope that runs while the host scopes and the
// epoch watcher are being stopped already fails.
void cancel_session(LanSession& session) {
  session.cancelled.store(true);
  if (session.android_host_scope) cancel_android_scope(session.android_host_scope);
  if (const EpochGuard* g = session.epoch()) stop_epoch_watcher(*g);
  if (session.ios_host_scope) cancel_ios_scope(session.ios_host_scope);
}

// This clears the slot when its session fails check_scope for any reason, including cancellation
// and the deadline. The local reference keeps the session alive until cancel_session has run.
void expire_lan_session_if_dead(LanLock& lock) {
  LanBrokerState& s = *lock;
  if (!s.slot || check_scope(*s.slot->session)) return;
  auto session = s.slot->session;
  s.slot.reset();
  cancel_session(*session);
}

std::expected<SessionRef, LanError> find_lan_session(LanLock& lock, std::string_view operation_id,
                                                     std::string_view generation) {
  LanBrokerState& s = *lock;
  const auto invalid = std::unexpected(lan_error(kCodeInvalidOperation));
  // The id format is checked before the sweep, so malformed ids never touch the slot.
  if (!support::is_canonical_v4(operation_id) || !support::is_canonical_v4(generation))
    return invalid;
  expire_lan_session_if_dead(lock);
  if (!s.slot || s.slot->session->operation_id != operation_id ||
      s.slot->session->generation != generation) {
    return invalid;
  }
  return s.slot->session;
}

// This hands out a pointer into the slot that is valid only while this lock is held.
std::expected<LanSlot*, LanError> require_current_session(LanLock& lock,
                                                          const LanSession& session) {
  LanBrokerState& s = *lock;
  expire_lan_session_if_dead(lock);
  if (!s.slot || s.slot->session.get() != &session)
    return std::unexpected(lan_error(kCodeInvalidOperation));
  return &*s.slot;
}

// The session is cancelled in every case, but the slot is cleared only if it still holds this same
// session, which may not be true once a later session has begun.
void end_lan_session(LanLock& lock, LanSession& session) {
  LanBrokerState& s = *lock;
  cancel_session(session);
  if (s.slot && s.slot->session.get() == &session) s.slot.reset();
}

namespace {

// end_lan_session from outside the lock. A broken lock still cancels the
// session, so its steps stop and the next access finds the slot dead.
void end_session(NativeLanBroker& broker, LanSession& session) {
  if (auto lock = lock_lan_broker(broker)) {
    end_lan_session(*lock, session);
  } else {
    cancel_session(session);
  }
}

}  // namespace

std::expected<InterfaceList, LanError> discovery_interfaces(const NativeLanBroker& broker,
                                                            const LanSession& session,
                                                            rt::Clock::time_point budget) {
  // discovery_interfaces passes check_step to the environment's interface walk as a callback,
  // bounded by the earlier of the session deadline and the budget.
  auto step_deadline = earlier(session.deadline, budget);
  return broker.environment().interfaces([&]() { return check_step(session, step_deadline); });
}

// ------------------------------------------------------- begin and cancel

std::expected<BeginReceipt, LanError> begin_lan_session(
    const std::shared_ptr<NativeLanBroker>& broker, std::string_view operation_id,
    const std::shared_ptr<rt::TaskScope>& page_tasks) {
  SessionRef session;
  {
    VELTARO_TRY(lock, lock_lan_broker(*broker));
    auto& s = **lock;
    // This one now value sets the new session's deadline.
    auto now = rt::Clock::now();
    expire_lan_session_if_dead(*lock);
    // A reused id is refused before the busy test, even while a session is open.
    if (!support::is_canonical_v4(operation_id) || s.id_history.contains(operation_id)) {
      return std::unexpected(lan_error(kCodeInvalidOperation));
    }
    // Two callers racing with the same fresh id cannot both pass: the id is recorded in the
    // history before the lock is released.
    if (s.slot || DISCOVERY_TASK_RUNNING.load()) return std::unexpected(lan_error(kCodeBusy));
    // The generation is a fresh v4 id, so two sessions with the same operation id never share both
    // ids. The deadline is now plus operation_ttl.
    session = std::make_shared<LanSession>(std::string(operation_id), support::new_v4().canonical(),
                                           now + broker->timing().operation_ttl);
    s.id_history.record(std::string(operation_id));
    s.slot.emplace();
    s.slot->session = session;
  }
  if (page_tasks) {
    // The page's end cancels the session as native_lan_cancel does, so the
    // next page can begin at once. It runs on the thread that ends the page;
    // the broker's lock is only ever held for short sections, so it is taken
    // there. Only this very session leaves the slot: by then the slot may
    // hold a later page's.
    page_tasks->on_end([weak_broker = std::weak_ptr<NativeLanBroker>(broker),
                        weak_session = std::weak_ptr<LanSession>(session)] {
      // Weak references keep this handler from holding either the session or the broker alive.
      // Once the session is gone, there is nothing to end.
      auto ended = weak_session.lock();
      if (!ended) return;
      if (auto b = weak_broker.lock()) {
        end_session(*b, *ended);
      } else {
        cancel_session(*ended);
      }
    });
  }
  // The scope is checked after the lock has been released. If it fails, the error answers and the
  // session is left for the next expiry sweep to clear.
  VELTARO_TRY_STEP(check_scope(*session));
  // The remaining time is measured against a fresh clock read, not the now that set the deadline.
  return BeginReceipt{session->operation_id, session->generation,
                      support::remaining_ms(session->deadline, rt::Clock::now())};
}

// Malformed ids answer INVALID_OPERATION. Well-formed ids that do not name the slot's session
// answer false rather than an error.
std::expected<bool, LanError> cancel_lan_session(NativeLanBroker& broker,
                                                 std::string_view operation_id,
                                                 std::string_view generation) {
  if (!support::is_canonical_v4(operation_id) || !support::is_canonical_v4(generation)) {
    return std::unexpected(lan_error(kCodeInvalidOperation));
  }
  VELTARO_TRY(lock, lock_lan_broker(broker));
  auto& s = **lock;
  // No expiry sweep first: the page cancels what it names.
  if (!s.slot || s.slot->session->operation_id != operation_id ||
      s.slot->session->generation != generation) {
    return false;
  }
  auto session = s.slot->session;
  // The slot is cleared before the cancel, so the next begin finds it free.
  s.slot.reset();
  cancel_session(*session);
  return true;
}

// ---------------------------------------------------------------- records

support::Json lan_capabilities_json() {
  Json j = Json::object();
  // The capabilities record is fixed apart from the platform name. The hardware-validated and
  // scan-supported flags are always false.
  j[kKeyVersion] = 2;
  j[kKeyPlatform] = std::string(build::PLATFORM_NAME);
  j[kKeyBeginImplemented] = true;
  j[kKeyDiscoveryImplemented] = true;
  j[kKeyManualTargetImplemented] = true;
  j[kKeyCapabilityProbeImplemented] = true;
  j[kKeyHardwareValidated] = false;
  j[kKeyScanSupported] = false;
  j[kKeyProtocols] = Json::array({"_uscan._tcp / HTTP IPv4"});
  j[kKeyLimitations] = Json::array({
      "代码实现不代表权限或设备可用；iOS 候选仍未启用",
      "真实设备与系统权限尚未验收",
      "仅当前直连 RFC1918 IPv4 子网；不支持 IPv6、跨网段或 VPN",
      "不支持 _uscans/TLS；不会降级",
      "只读能力候选，不提交扫描作业",
  });
  return j;
}

support::Json begin_receipt_json(const BeginReceipt& r) {
  Json j = Json::object();
  j[kKeyOperationId] = r.operation_id;
  j[kKeyGeneration] = r.generation;
  j[kKeyRemainingMs] = r.remaining_ms;
  return j;
}

// Every device is published with capabilityState unverified. Its address is formatted from the
// stored IPv4 value.
support::Json device_json(const PublishedDevice& d) {
  Json j = Json::object();
  j[kKeyTicket] = d.ticket;
  j[kKeyName] = d.candidate.name;
  j[kKeyAddress] = format_ipv4(d.candidate.address);
  j[kKeyPort] = d.candidate.port;
  j[kKeyInterfaceIndex] = d.candidate.interface.index;
  j[kKeySource] = std::string(d.candidate.source);
  j[kKeyCapabilityState] = "unverified";
  return j;
}

// Devices keep the order of the vector they are given. The truncated flag is passed through as it
// is.
support::Json discovery_json(const LanSession& session, const std::vector<PublishedDevice>& devices,
                             bool truncated) {
  Json j = Json::object();
  j[kKeyOperationId] = session.operation_id;
  j[kKeyGeneration] = session.generation;
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(device_json(d));
  j[kKeyDevices] = std::move(list);
  j[kKeyTruncated] = truncated;
  return j;
}

// -------------------------------------------------------------- shared

namespace detail {

// A guard that has not been installed on the session is not stopped by cancel_session, so its
// watcher is stopped here first.
void fail_step(NativeLanBroker& broker, LanSession& session, const EpochGuard* unbound_guard) {
  if (unbound_guard != nullptr) stop_epoch_watcher(*unbound_guard);
  end_session(broker, session);
}

}  // namespace detail

// --------------------------------------------------------------- commands

namespace {

std::expected<Json, LanError> capabilities_body() { return lan_capabilities_json(); }

std::expected<Json, LanError> cancel_body(std::shared_ptr<NativeLanBroker> broker,
                                          std::string operation_id, std::string generation) {
  VELTARO_TRY(cancelled, cancel_lan_session(*broker, operation_id, generation));
  // The cancel result, true or false, becomes a JSON bool answer.
  return Json(*cancelled);
}

rt::Task<std::expected<Json, LanError>> begin_body(std::shared_ptr<NativeLanBroker> broker,
                                                   std::string id,
                                                   std::shared_ptr<rt::TaskScope> page_tasks) {
  VELTARO_CO_TRY(receipt, begin_lan_session(broker, id, page_tasks));
  co_return begin_receipt_json(*receipt);
}

}  // namespace

void native_lan_capabilities(shell::Invoke inv) {
  // Capabilities and cancel run synchronously under lan_window_rule, while begin runs as a task
  // under lan_foreground_rule.
  return shell::sync_command(std::move(inv), answer_error, lan_window_rule, capabilities_body);
}

void native_lan_cancel(shell::Invoke inv) {
  return shell::sync_command(std::move(inv), answer_error, lan_window_rule, cancel_body,
                             shell::state<NativeLanBroker>(kBrokerField),
                             shell::arg<std::string>(kKeyOperationId),
                             shell::arg<std::string>(kKeyGeneration));
}

rt::Task<void> native_lan_begin(shell::Invoke inv) {
  // Begin gets the page's task scope, so the session is ended when the page ends.
  return shell::command(std::move(inv), answer_error, lan_foreground_rule, begin_body,
                        shell::state<NativeLanBroker>(kBrokerField),
                        shell::arg<std::string>(kKeyOperationId), shell::page_tasks());
}

}  // namespace veltaro::core::native_lan
