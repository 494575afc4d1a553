// The seven scan commands: each reads its call, checks it against the
// session below, and runs the steps it names.
#include "veltaro/core/native_lan/scan_commands.hpp"

#include <algorithm>

#include "common.hpp"
#include "scan_steps.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/deadline.hpp"
#include "veltaro/support/try.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_lan {

using support::Json;
using Clock = rt::Clock;
using K = ScanErrorKind;
using detail::kBrokerField;
using detail::kKeyByteLength;
using detail::kKeyGeneration;
using detail::kKeyHeight;
using detail::kKeyOperationId;
using detail::kKeyRemainingMs;
using detail::kKeySha256;
using detail::kKeyTicket;
using detail::kKeyWidth;

namespace {

constexpr std::string_view kLanField = "lan";
// Argument and answer keys. They are read by the shell::arg bindings at the bottom and written
// into the JSON answers.
constexpr std::string_view kKeyDiscoveryOperationId = "discoveryOperationId";
constexpr std::string_view kKeyDiscoveryGeneration = "discoveryGeneration";
constexpr std::string_view kKeyPreferredDpi = "preferredDpi";
constexpr std::string_view kKeyPrepareTicket = "prepareTicket";
constexpr std::string_view kKeyResultTicket = "resultTicket";
constexpr std::string_view kKeyCapabilitiesSha256 = "capabilitiesSha256";
constexpr std::string_view kKeyProfile = "profile";
constexpr std::string_view kKeySubmitRemainingMs = "submitRemainingMs";
constexpr std::string_view kKeyMimeType = "mimeType";
constexpr std::string_view kKeyBase64 = "base64";
// The one image type a scan page is.
constexpr std::string_view kScanMimeType = "image/jpeg";

// The started flag is set only on Unknown answers, where a submission may already have begun.
ScanError error(K kind, bool started = false) { return {kind, started}; }

// The rejection handler shared by all seven commands: any ScanError from a gate or a body goes
// back as JSON.
void answer(shell::Resolver& r, const ScanError& e) { r.reject(scan_error_json(e)); }

// Both remaining times are read against one instant, so they agree with each other.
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

using Answer = std::expected<Json, ScanError>;

// Capabilities, status, cancel and results answer the main window only.
std::expected<void, ScanError> from_main_window(const shell::Invoke&, const shell::Window& w) {
  // Any window whose label differs from the main-window label is refused with InvalidOperation.
  if (w.label() != detail::kMainWindowLabel) return std::unexpected(error(K::InvalidOperation));
  return {};
}

// A session is begun, prepared and committed only from the main window in
// the foreground.
std::expected<void, ScanError> from_foreground(const shell::Invoke&, const shell::Window& w) {
  // A window that fails the foreground test is refused with Cancelled, not InvalidOperation.
  if (!scan_require_foreground(w)) return std::unexpected(error(K::Cancelled));
  return {};
}

Answer capabilities_body() { return scan_capabilities_json(); }

// Checks the operation id against the scan broker and claims the device ticket from the LAN
// broker. It then builds a session bounded by both deadlines and installs it as the broker's slot,
// with an expiry task. The two broker locks are taken in separate scopes and never held together
// here.
Answer begin_body(std::shared_ptr<shell::Window> window, std::shared_ptr<NativeScanBroker> broker,
                  std::shared_ptr<NativeLanBroker> lan, std::string op, std::string dop,
                  std::string dgen, std::string ticket, std::shared_ptr<rt::TaskScope> page_tasks) {
  {
    VELTARO_TRY(l, lock_and_expire(*broker));
    VELTARO_TRY_STEP(check_scan_operation_id(*l, op));
  }
  // Until the claim succeeds, a refusal leaves the LAN session as it was.
  if (!support::is_canonical_v4(dop)) return std::unexpected(error(K::InvalidOperation));

  std::optional<Claim> claim;
  {
    auto l = lock_lan_broker(*lan);
    if (!l) return std::unexpected(error(K::InvalidOperation));
    // A ticket that does not match the discovery operation and generation yields no claim, so the
    // command answers InvalidOperation.
    auto c = claim_device_ticket(*l, dop, dgen, ticket);
    if (!c) return std::unexpected(error(K::InvalidOperation));
    claim = std::move(*c);
  }
  // From here a failing begin also ends the LAN session.
  auto refuse = [&](K kind) {
    cancel_session(*claim->session);
    return std::unexpected(error(kind));
  };
  const auto& cand = claim->candidate;
  // A zero port or an address outside the private ranges ends the claimed LAN session with
  // InvalidEndpoint.
  if (cand.port == 0 || !is_rfc1918(cand.address)) return refuse(K::InvalidEndpoint);
  if (!support::is_canonical_v4(op)) return refuse(K::InvalidOperation);
  const auto now = Clock::now();
  const auto& timing = broker->timing();
  auto session = std::make_shared<ScanSession>();
  // The session ends at whichever comes first: its own lifetime or the LAN session's deadline.
  // Submissions must also finish before the candidate expires. Example: a lifetime ending in 120
  // s, a LAN deadline in 45 s and an expiry in 20 s give a deadline 45 s away and a submit
  // deadline 20 s away.
  session->deadline = std::min(now + timing.lifetime, claim->session->deadline);
  session->submit_deadline = std::min(session->deadline, cand.expiry);
  // If the submit window has already closed, the claim is given up instead of opening a session
  // that could never submit.
  if (now >= session->submit_deadline) return refuse(K::InvalidOperation);
  session->operation_id = op;
  // A fresh generation is made for each begin, even when the operation id repeats.
  session->generation = support::new_v4().canonical();
  session->timing = timing;
  session->address = cand.address;
  session->port = cand.port;
  session->window = std::move(window);
  session->interfaces = claim->interfaces;
  session->lan = claim->session;
  // The interface reader is what target_network_unchanged consults during each exchange.
  session->interfaces_now = lan->environment().interfaces;
  // The sender goes into the slot and the receiver to the expiry task, pairing the two.
  auto [stop_tx, stop_rx] = rt::make_oneshot<bool>();
  {
    // The broker was unlocked while the ticket was claimed, so the operation id is checked again
    // before the slot is written. On failure, the check's own error is passed on after the LAN
    // session ends.
    auto l = lock_scan_broker(*broker);
    if (!l) return refuse(K::InvalidOperation);
    if (auto ok = check_scan_operation_id(*l, op); !ok) {
      cancel_session(*claim->session);
      return std::unexpected(ok.error());
    }
    ScanSlot slot;
    slot.stop.emplace(std::move(stop_tx));
    // The prepare ticket is returned by prepare and must be echoed by commit.
    slot.prepare_ticket = support::new_v4().canonical();
    slot.candidate = cand;
    slot.interfaces = claim->interfaces;
    slot.deadline = session->deadline;
    slot.session = session;
    slot.lan = claim->session;
    (*l)->slot = std::move(slot);
  }
  // The expiry task and the page retirement hold the broker only through weak pointers.
  spawn_scan_session_expiry(broker->weak_from_this(), session, std::move(stop_rx));
  if (page_tasks) retire_with_page(*page_tasks, broker->weak_from_this(), session);
  return scan_receipt_json(scan_receipt_snapshot(*session));
}

Answer status_body(std::shared_ptr<NativeScanBroker> broker, std::string operation_id,
                   std::string generation) {
  // With malformed ids the lock is still taken, so a failing lock answers with its own error ahead
  // of InvalidOperation.
  if (!support::is_canonical_v4(operation_id) || !support::is_canonical_v4(generation)) {
    VELTARO_TRY_STEP(lock_scan_broker(*broker));
    return std::unexpected(error(K::InvalidOperation));
  }
  VELTARO_TRY(l, lock_and_expire(*broker));
  return scan_receipt_json(lookup_scan_receipt(*l, operation_id, generation));
}

Answer cancel_body(std::shared_ptr<NativeScanBroker> broker, std::string operation_id,
                   std::string generation) {
  // The order matters. A session matching both ids is retired first, then a non-canonical
  // generation is refused, then the receipt for the pair is returned.
  if (!support::is_canonical_v4(operation_id)) return std::unexpected(error(K::InvalidOperation));
  VELTARO_TRY(l, lock_scan_broker(*broker));
  auto& b = **l;
  if (b.slot && same_scan_ids(*b.slot->session, operation_id, generation)) {
    // A separate reference keeps the session alive while retire_scan_session works on the slot
    // that holds it.
    auto session = b.slot->session;
    retire_scan_session(*l, *session);
  }
  if (!support::is_canonical_v4(generation)) return std::unexpected(error(K::InvalidOperation));
  retire_if_not_live(*l);
  return scan_receipt_json(lookup_scan_receipt(*l, operation_id, generation));
}

Answer read_result_body(std::shared_ptr<shell::Window> window,
                        std::shared_ptr<NativeScanBroker> broker, std::string operation_id,
                        std::string generation, std::string result_ticket) {
  std::optional<StoredImage> image;
  std::string ticket;
  ScanSessionRef session;
  {
    VELTARO_TRY(l, lock_and_expire(*broker));
    auto& b = **l;
    // Reading needs the foreground, a canonical ticket, a slot for these ids that is not busy, the
    // matching result ticket and a stored image.
    const bool ok = scan_require_foreground(*window) && support::is_canonical_v4(result_ticket) &&
                    b.slot && same_scan_ids(*b.slot->session, operation_id, generation) &&
                    !b.slot->busy && b.slot->result_ticket == result_ticket &&
                    b.slot->image.has_value();
    if (!ok) {
      if (!support::is_canonical_v4(operation_id) || !support::is_canonical_v4(generation)) {
        return std::unexpected(error(K::InvalidOperation));
      }
      // With well-formed ids, a missing receipt or one whose job may have started answers Unknown
      // with started set. Only a receipt showing no started job answers InvalidOperation.
      const auto receipt = find_receipt(*l, operation_id, generation);
      if (!receipt || receipt->job_may_have_started) {
        return std::unexpected(error(K::Unknown, true));
      }
      return std::unexpected(error(K::InvalidOperation));
    }
    // Image and ticket are taken out, and the slot is marked busy in the same hold, so a second
    // read with that ticket finds nothing to return.
    image = std::move(b.slot->image);
    b.slot->image.reset();
    ticket = std::move(*b.slot->result_ticket);
    b.slot->result_ticket.reset();
    b.slot->busy = true;
    session = b.slot->session;
  }
  SessionGuard guard(broker->weak_from_this(), session);
  auto fail = [&](K kind) {
    // The image is dropped before the guard ends the session. The answer still reports a possibly
    // started job as Unknown.
    image.reset();
    guard.release();
    const auto snap = scan_receipt_snapshot(*session);
    return std::unexpected(snap.job_may_have_started ? error(K::Unknown, true) : error(kind));
  };
  // Encoding runs outside the lock; the foreground is checked again after it.
  std::string base64 = support::base64_encode(image->bytes);
  if (!scan_require_foreground(*window)) return fail(K::Cancelled);
  {
    auto l = lock_and_expire(*broker);
    if (!l) return fail(K::InvalidOperation);
    // The slot is looked up again, since it may have been replaced or expired while unlocked. Its
    // deadline and the session's liveness must still hold.
    auto* slot = current_slot(*l, *session);
    if (!slot || Clock::now() >= slot->deadline || !scan_liveness_without_window(*session)) {
      l = std::unexpected(error(K::InvalidOperation));  // unlock before the guard locks
      return fail(K::InvalidOperation);
    }
    // A successful read retires the session, so each result is delivered at most once.
    retire_scan_session(*l, *session);
  }
  guard.deactivate();
  Json j = Json::object();
  j[kKeyOperationId] = session->operation_id;
  j[kKeyGeneration] = session->generation;
  j[kKeyResultTicket] = ticket;
  j[kKeySha256] = image->sha256;
  // The length counts raw image bytes, not the encoding: 3000 bytes give 4000 base64 characters
  // but a byteLength of 3000.
  j[kKeyByteLength] = static_cast<std::uint64_t>(image->bytes.size());
  j[kKeyMimeType] = kScanMimeType;
  j[kKeyBase64] = std::move(base64);
  return j;
}

rt::Task<Answer> prepare_body(std::shared_ptr<shell::Window> window,
                              std::shared_ptr<NativeScanBroker> broker, std::string operation_id,
                              std::string generation, std::optional<std::uint32_t> preferred) {
  ScanSessionRef session;
  DeviceCandidate candidate;
  InterfaceList interfaces;
  std::optional<EpochGuard> epoch;
  {
    VELTARO_CO_TRY(l, lock_and_expire(*broker));
    auto& b = **l;
    if (!b.slot || !same_scan_ids(*b.slot->session, operation_id, generation)) {
      co_return std::unexpected(error(K::InvalidOperation));
    }
    // A slot that is busy or already prepared answers Busy, so each session is prepared at most
    // once.
    if (b.slot->busy || b.slot->prepared) co_return std::unexpected(error(K::Busy));
    if (!b.slot->candidate) co_return std::unexpected(error(K::InvalidOperation));
    candidate = *b.slot->candidate;
    interfaces = b.slot->interfaces;
    // While busy, commit answers Busy and read_result_body refuses the slot.
    b.slot->busy = true;
    session = b.slot->session;
    // The slot is this session's under this hold: its epoch guard is taken
    // here rather than under a second lock.
    if (auto g = session_epoch_guard(*session->lan)) epoch = std::move(*g);
  }
  SessionGuard guard(broker->weak_from_this(), session);
  // Every failure from here ends the session; the guard retires it before
  // the answer goes out, so a status lookup afterwards sees the outcome.
  auto fail = [&](ScanError e) {
    guard.release();
    return std::unexpected(e);
  };

  // Without an epoch guard no client can be built, and the session ends with InvalidOperation.
  if (!epoch) co_return fail(error(K::InvalidOperation));
  auto target = scan_http_client(*session, candidate, interfaces, std::move(*epoch));
  if (!target) co_return fail(error(target.error()));
  // A preferred DPI is optional; when present, it must lie within kMinDpi..kMaxDpi inclusive.
  if (preferred && (*preferred < kMinDpi || *preferred > kMaxDpi)) {
    co_return fail(error(K::InvalidDpi));
  }
  // The status must move from New to Preparing, otherwise this prepare fails and ends the session.
  if (auto ok = advance_scan_status(*session, ScanStatus::New, ScanStatus::Preparing); !ok) {
    co_return fail(error(ok.error()));
  }
  auto chosen = co_await select_scan_profile(*session, *target, preferred);
  // Failures after the status has moved go through fail_scan_status, whose result becomes the
  // answer.
  if (!chosen) co_return fail(fail_scan_status(*session, chosen.error()));
  if (auto ok = set_scan_status(*session, ScanStatus::Prepared); !ok) {
    co_return fail(fail_scan_status(*session, ok.error()));
  }
  // The foreground is checked again because the window may have left it during the profile
  // selection.
  if (!scan_require_foreground(*window)) co_return fail(error(K::Cancelled));
  Json out;
  {
    auto l = lock_and_expire(*broker);
    ScanSlot* slot = l ? current_slot(*l, *session) : nullptr;
    if (!slot) {
      // The lock is dropped before fail releases the guard, as in read_result_body.
      l = std::unexpected(error(K::InvalidOperation));
      co_return fail(error(K::InvalidOperation));
    }
    // The preparation is stored and busy cleared in the same hold, leaving the slot ready for
    // commit.
    slot->prepared = PreparedState{std::move(chosen->profile), std::move(chosen->sha256)};
    slot->busy = false;
    guard.deactivate();
    out = preparation_json(*session, slot->prepare_ticket, *slot->prepared);
  }
  co_return out;
}

// g++ 12 misreads asio's coroutine frame allocator (its operator new and
// delete are a matching pair) once this frame grows with the open
// submission stage.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
rt::Task<Answer> commit_body(std::shared_ptr<shell::Window> window,
                             std::shared_ptr<NativeScanBroker> broker, std::string operation_id,
                             std::string generation, std::string ticket) {
  ScanSessionRef session;
  DeviceCandidate candidate;
  InterfaceList interfaces;
  PreparedState prepared;
  {
    VELTARO_CO_TRY(l, lock_and_expire(*broker));
    auto& b = **l;
    if (!b.slot || !same_scan_ids(*b.slot->session, operation_id, generation)) {
      co_return std::unexpected(error(K::InvalidOperation));
    }
    if (b.slot->busy) co_return std::unexpected(error(K::Busy));
    // The ticket must equal the slot's prepare ticket and also be canonical.
    if (ticket != b.slot->prepare_ticket || !support::is_canonical_v4(ticket)) {
      co_return std::unexpected(error(K::InvalidOperation));
    }
    if (!b.slot->candidate || !b.slot->prepared) {
      co_return std::unexpected(error(K::InvalidOperation));
    }
    candidate = *b.slot->candidate;
    interfaces = b.slot->interfaces;
    // Commit consumes the preparation. After it, a repeated commit finds none and answers
    // InvalidOperation.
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
    return std::unexpected(snap.job_may_have_started ? error(K::Unknown, true) : e);
  };

  // Unlike prepare, the epoch guard is taken here after the slot lock is released.
  auto epoch = current_epoch_guard(*broker, *session);
  if (!epoch) co_return fail(error(K::InvalidOperation));
  auto target = scan_http_client(*session, candidate, interfaces, std::move(*epoch));
  if (!target) co_return fail(error(target.error()));

  if constexpr (!kScanSubmissionOpen) {
    // The submission stage is closed in this build.
    co_return fail(fail_scan_status(*session, K::Unsupported));
  } else {
    auto page = co_await submit_scan_job(*session, *target, prepared);
    if (!page) co_return fail(page.error());
    const auto record = [&](K kind) { return fail_scan_status(*session, kind); };
    // The submission's result is used only if liveness and the page's step deadline still hold,
    // and the status reaches Completed.
    if (auto live = scan_session_liveness(*session); !live) co_return fail(record(live.error()));
    if (Clock::now() >= page->step_deadline) co_return fail(record(K::Timeout));
    if (auto ok = set_scan_status(*session, ScanStatus::Completed); !ok) {
      co_return fail(record(ok.error()));
    }
    // The page has been scanned by this point, so losing the foreground answers Unknown with
    // started set.
    if (!scan_require_foreground(*window)) co_return fail(error(K::Unknown, true));
    Json out = Json::object();
    {
      auto l = lock_and_expire(*broker);
      ScanSlot* slot = l ? current_slot(*l, *session) : nullptr;
      if (!slot) {
        l = std::unexpected(error(K::InvalidOperation));
        co_return fail(error(K::InvalidOperation));
      }
      // A fresh result ticket is stored in the slot and answered; read_result_body must present it
      // to get the image.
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
      // The page bytes stay in the slot for read_result_body; this answer carries only their
      // digest, size and dimensions.
      slot->image = StoredImage{std::move(page->bytes), std::move(page->sha256), page->width,
                                page->height, prepared.profile};
      slot->busy = false;
      guard.deactivate();
    }
    co_return out;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// Each command hands sync_command the rejection handler, a window gate and a body; the bindings
// after the body supply its parameters in order.
void native_scan_capabilities(shell::Invoke inv) {
  shell::sync_command(std::move(inv), answer, from_main_window, capabilities_body);
}

void native_scan_begin(shell::Invoke inv) {
  // with_window passes the calling window as begin_body's first parameter, ahead of the state and
  // argument bindings.
  shell::sync_command(
      std::move(inv), answer, from_foreground, shell::with_window(begin_body),
      shell::state<NativeScanBroker>(kBrokerField), shell::state<NativeLanBroker>(kLanField),
      shell::arg<std::string>(kKeyOperationId), shell::arg<std::string>(kKeyDiscoveryOperationId),
      shell::arg<std::string>(kKeyDiscoveryGeneration), shell::arg<std::string>(kKeyTicket),
      shell::page_tasks());
}

void native_scan_status(shell::Invoke inv) {
  shell::sync_command(std::move(inv), answer, from_main_window, status_body,
                      shell::state<NativeScanBroker>(kBrokerField),
                      shell::arg<std::string>(kKeyOperationId),
                      shell::arg<std::string>(kKeyGeneration));
}

void native_scan_cancel(shell::Invoke inv) {
  shell::sync_command(std::move(inv), answer, from_main_window, cancel_body,
                      shell::state<NativeScanBroker>(kBrokerField),
                      shell::arg<std::string>(kKeyOperationId),
                      shell::arg<std::string>(kKeyGeneration));
}

void native_scan_read_result(shell::Invoke inv) {
  shell::sync_command(
      std::move(inv), answer, from_main_window, shell::with_window(read_result_body),
      shell::state<NativeScanBroker>(kBrokerField), shell::arg<std::string>(kKeyOperationId),
      shell::arg<std::string>(kKeyGeneration), shell::arg<std::string>(kKeyResultTicket));
}

// Prepare and commit wait on the network, so they run through shell::command as tasks rather than
// synchronously.
rt::Task<void> native_scan_prepare(shell::Invoke inv) {
  return shell::command(std::move(inv), answer, from_foreground, shell::with_window(prepare_body),
                        shell::state<NativeScanBroker>(kBrokerField),
                        shell::arg<std::string>(kKeyOperationId),
                        shell::arg<std::string>(kKeyGeneration),
                        shell::arg<std::optional<std::uint32_t>>(kKeyPreferredDpi));
}

rt::Task<void> native_scan_commit(shell::Invoke inv) {
  return shell::command(
      std::move(inv), answer, from_foreground, shell::with_window(commit_body),
      shell::state<NativeScanBroker>(kBrokerField), shell::arg<std::string>(kKeyOperationId),
      shell::arg<std::string>(kKeyGeneration), shell::arg<std::string>(kKeyPrepareTicket));
}

}  // namespace veltaro::core::native_lan
