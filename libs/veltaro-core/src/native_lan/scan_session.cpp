// Scan sessions below their commands: the broker under its lock, the
// session's liveness and status machine, the slot and its expiry.
//
// A window query (visible, focused, minimised) answers at once from what the
// window last reported, from any thread, so the whole liveness test runs
// under the broker lock in one pass.
#include "veltaro/core/native_lan/scan_session.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "keys.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_lan {

using namespace asio::experimental::awaitable_operators;
using Clock = rt::Clock;
using K = ScanErrorKind;

namespace {

ScanError error(K kind, bool started = false) { return {kind, started}; }

bool is_main(const shell::Window& w) { return w.label() == detail::kMainWindowLabel; }

std::expected<void, K> window_live(const ScanSession& s) {
  if (!s.window || !scan_require_foreground(*s.window)) return std::unexpected(K::Cancelled);
  return {};
}

ScanReceipt history_receipt(const ScanSnapshot& h) {
  const bool flag = h.flag ? h.flag->load(std::memory_order_acquire) : h.job_may_have_started;
  ScanStatus status = h.status;
  if (flag && status != ScanStatus::Completed) status = ScanStatus::Unknown;
  return {h.operation_id, h.generation, status, flag};
}

}  // namespace

bool scan_require_foreground(const shell::Window& w) {
  return is_main(w) && shell::is_in_foreground(w);
}

bool same_scan_ids(const ScanSession& s, std::string_view op, std::string_view gen) {
  return s.operation_id == op && s.generation == gen;
}

std::expected<void, K> scan_liveness_without_window(const ScanSession& s) {
  if (s.closed.load(std::memory_order_acquire)) return std::unexpected(K::Cancelled);
  if (!s.lan || !check_scope(*s.lan)) return std::unexpected(K::Cancelled);
  if (s.interfaces_now) {
    auto now = s.interfaces_now([]() -> std::expected<void, LanError> { return {}; });
    if (!now || !interfaces_equal(*now, s.interfaces)) return std::unexpected(K::Cancelled);
  }
  if (Clock::now() >= s.deadline) return std::unexpected(K::Timeout);
  return {};
}

std::expected<ScanBrokerLock, ScanError> lock_scan_broker(NativeScanBroker& b) {
  auto l = b.guarded().lock();
  if (!l) return std::unexpected(error(K::InvalidOperation));
  return std::move(*l);
}

// Retires the slot's session when it is past its deadline or no longer live
// (closed, LAN scope, interfaces, the window).
void retire_if_not_live(ScanBrokerLock& lock) {
  ScanBrokerState& b = *lock;
  if (!b.slot) return;
  ScanSessionRef session = b.slot->session;
  if (Clock::now() >= b.slot->deadline || !scan_session_is_live(*session)) {
    retire_scan_session(lock, *session);
  }
}

// The broker locked with a due session retired.
std::expected<ScanBrokerLock, ScanError> lock_and_expire(NativeScanBroker& b) {
  auto l = lock_scan_broker(b);
  if (l) retire_if_not_live(*l);
  return l;
}

// The slot, when it holds this very session.
ScanSlot* current_slot(ScanBrokerLock& lock, const ScanSession& s) {
  ScanBrokerState& b = *lock;
  if (!b.slot || b.slot->session.get() != &s) return nullptr;
  return &*b.slot;
}

// The network guard of a session that still holds the slot, taken under
// the broker's lock; the lock is released before the caller answers.
std::optional<EpochGuard> current_epoch_guard(NativeScanBroker& broker,
                                              const ScanSession& session) {
  auto l = lock_and_expire(broker);
  if (!l || !current_slot(*l, session)) return std::nullopt;
  auto g = session_epoch_guard(*session.lan);
  if (!g) return std::nullopt;
  return std::move(*g);
}
std::optional<ScanReceipt> find_receipt(ScanBrokerLock& lock, std::string_view op,
                                        std::string_view gen) {
  ScanBrokerState& b = *lock;
  if (b.slot && same_scan_ids(*b.slot->session, op, gen))
    return scan_receipt_snapshot(*b.slot->session);
  for (auto it = b.history.rbegin(); it != b.history.rend(); ++it) {
    if (it->operation_id == op && it->generation == gen) return history_receipt(*it);
  }
  return std::nullopt;
}

ScanReceipt lookup_scan_receipt(ScanBrokerLock& lock, std::string_view op, std::string_view gen) {
  if (auto r = find_receipt(lock, op, gen)) return *r;
  // An id the broker never saw (or forgot) may have started anything.
  return {std::string(op), std::string(gen), ScanStatus::Unknown, true};
}

std::expected<void, ScanError> check_scan_operation_id(ScanBrokerLock& lock, std::string_view op) {
  ScanBrokerState& b = *lock;
  expire_scan_session_if_due(lock);
  if (!support::is_canonical_v4(op)) return std::unexpected(error(K::InvalidOperation));
  for (const auto& h : b.history) {
    if (h.operation_id == op) return std::unexpected(error(K::InvalidOperation));
  }
  if (b.slot) return std::unexpected(error(K::Busy));
  return {};
}

void SessionGuard::release() {
  if (!active_) return;
  active_ = false;
  close_scan_session(*session_);
  auto b = broker_.lock();
  if (!b) return;
  auto l = b->guarded().lock();
  if (!l) return;
  retire_scan_session(*l, *session_);
}

void retire_with_page(rt::TaskScope& page_tasks, std::weak_ptr<NativeScanBroker> broker,
                      const ScanSessionRef& session) {
  // Runs on the thread that ends the page. The broker's lock is only ever
  // held for short sections (the window queries and the interface walk under
  // it answer at once), so it is taken there.
  page_tasks.on_end([broker = std::move(broker), weak = std::weak_ptr<ScanSession>(session)] {
    auto ended = weak.lock();
    if (!ended) return;
    if (auto b = broker.lock()) {
      if (auto l = lock_scan_broker(*b)) {
        retire_scan_session(*l, *ended);
        return;
      }
    }
    // Without its broker the session still closes, and its LAN session
    // ends with it.
    close_scan_session(*ended);
    if (ended->lan) cancel_session(*ended->lan);
  });
}

// The shared expiry task of the bridged families does not fit here: it
// waits on the session's cancel watch and its timing's clock source, while
// a scan session has neither (its slot owns the stop signal and its
// deadlines are on the runtime's steady clock).
void spawn_scan_session_expiry(std::weak_ptr<NativeScanBroker> broker, ScanSessionRef session,
                               rt::OneShotReceiver<bool> stop) {
  rt::spawn([broker = std::move(broker), session = std::move(session),
             stop = std::move(stop)]() mutable -> rt::Task<void> {
    const auto deadline = session->deadline;
    co_await (stop.ready() || rt::sleep_until(deadline));
    // Stopped (or the slot dropped its sender): the session left already.
    if (stop.try_take().has_value()) co_return;
    auto b = broker.lock();
    if (!b) co_return;
    auto l = b->guarded().lock();
    if (!l) co_return;
    retire_scan_session(*l, *session);
  });
}

ScanTiming ScanTiming::scaled(double factor) {
  auto scale = [factor](Clock::duration d) { return rt::scale_duration(d, factor); };
  ScanTiming t;
  t.lifetime = scale(t.lifetime);
  t.capabilities = scale(t.capabilities);
  t.submission = scale(t.submission);
  t.page = scale(t.page);
  t.slice = scale(t.slice);
  return t;
}

std::expected<void, K> scan_session_liveness(const ScanSession& s) {
  if (s.closed.load(std::memory_order_acquire)) return std::unexpected(K::Cancelled);
  VELTARO_TRY_STEP(window_live(s));
  return scan_liveness_without_window(s);
}

bool scan_session_is_live(const ScanSession& s) { return scan_session_liveness(s).has_value(); }

std::expected<void, K> scan_step_live(const ScanSession& s) {
  VELTARO_TRY_STEP(scan_session_liveness(s));
  if (Clock::now() >= s.submit_deadline) return std::unexpected(K::Timeout);
  return {};
}

std::expected<void, K> advance_scan_status(ScanSession& s, ScanStatus from, ScanStatus to) {
  VELTARO_TRY_STEP(window_live(s));
  auto status = s.status.lock();
  if (!status) return std::unexpected(K::InvalidOperation);
  VELTARO_TRY_STEP(scan_liveness_without_window(s));
  if (Clock::now() >= s.submit_deadline) return std::unexpected(K::Timeout);
  if (**status != from) return std::unexpected(K::Busy);
  **status = to;
  return {};
}

std::expected<void, K> set_scan_status(ScanSession& s, ScanStatus to) {
  VELTARO_TRY_STEP(window_live(s));
  auto status = s.status.lock();
  if (!status) return std::unexpected(K::InvalidOperation);
  VELTARO_TRY_STEP(scan_liveness_without_window(s));
  **status = to;
  return {};
}

std::expected<void, K> start_scan_posting(ScanSession& s) {
  VELTARO_TRY_STEP(window_live(s));
  auto status = s.status.lock();
  if (!status) return std::unexpected(K::InvalidOperation);
  VELTARO_TRY_STEP(scan_liveness_without_window(s));
  if (Clock::now() >= s.submit_deadline) return std::unexpected(K::Timeout);
  if (**status != ScanStatus::Revalidating || s.job_may_have_started->load()) {
    return std::unexpected(K::InvalidOperation);
  }
  s.job_may_have_started->store(true, std::memory_order_release);
  **status = ScanStatus::Posting;
  return {};
}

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
  s.closed.store(true, std::memory_order_release);
  if (!status) return;
  auto& v = **status;
  if (v != ScanStatus::Completed && v != ScanStatus::Failed && v != ScanStatus::Unknown) {
    v = s.job_may_have_started->load(std::memory_order_acquire) ? ScanStatus::Unknown
                                                                : ScanStatus::Cancelled;
  }
}

ScanReceipt scan_receipt_snapshot(ScanSession& s) {
  if (!scan_session_is_live(s)) close_scan_session(s);
  ScanReceipt r{s.operation_id, s.generation, ScanStatus::Unknown, false};
  if (auto status = s.status.lock()) r.status = **status;
  r.job_may_have_started = s.job_may_have_started->load(std::memory_order_acquire);
  return r;
}

void retire_scan_session(ScanBrokerLock& lock, const ScanSession& s) {
  ScanBrokerState& b = *lock;
  if (!b.slot || b.slot->session.get() != &s) return;
  ScanSlot slot = std::move(*b.slot);
  b.slot.reset();
  if (slot.stop) (void)slot.stop->send(true);
  close_scan_session(*slot.session);
  if (slot.lan) cancel_session(*slot.lan);
  ScanSnapshot snap;
  snap.operation_id = slot.session->operation_id;
  snap.generation = slot.session->generation;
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

void expire_scan_session_if_due(ScanBrokerLock& lock) {
  ScanBrokerState& b = *lock;
  if (!b.slot) return;
  auto session = b.slot->session;
  if (Clock::now() >= b.slot->deadline || !scan_liveness_without_window(*session)) {
    retire_scan_session(lock, *session);
  }
}

}  // namespace veltaro::core::native_lan
