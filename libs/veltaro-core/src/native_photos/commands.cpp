// The photo and camera commands: argument reading, then one body per
// command shared by both kinds.
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_photos {

using namespace detail;

namespace {

// ----------------------------------------------------------- the commands

constexpr std::string_view kBrokerField = "broker";

// Only the main window may use the photos and the camera.
std::expected<void, Code> from_main_window(const Invoke&, const shell::Window& window) {
  // The window's label must equal kMainWindowLabel exactly; any other window is refused as an
  // invalid request.
  if (window.label() != kMainWindowLabel) return std::unexpected(Code::InvalidRequest);
  return {};
}

template <class Broker>
void capabilities(Invoke inv, PhotoKind kind) {
  // This runs without suspending. A failure to read the call is rejected as plain text, while the
  // window failure becomes this kind's photo error record.
  auto read = shell::read_call(inv, shell::state<Broker>(kBrokerField));
  if (!read) return shell::reject_text(*inv.resolver, read.error());
  if (auto ok = from_main_window(inv, *std::get<0>(*read)); !ok)
    return inv.resolver->reject(photo_error_record(kind, ok.error()));
  inv.resolver->resolve(capabilities_record(kind));
}

// Reads the broker and the texts named by `keys`, holds the main-window
// rule, then answers what `body` answers.
template <class Broker, class Body, class... Keys>
rt::Task<void> photo_command(Invoke inv, PhotoKind kind, Body body, Keys... keys) {
  // Every failure code a body returns is turned into the photo error record of this command's
  // kind.
  auto write_error = [kind](shell::Resolver& r, Code code) {
    r.reject(photo_error_record(kind, code));
  };
  // The body receives the broker's media member, not the broker itself, so one body serves both
  // broker types.
  auto on_media = [body](std::shared_ptr<Broker> broker, auto... texts) {
    return body(broker->media, std::move(texts)...);
  };
  return shell::command(std::move(inv), write_error, from_main_window, on_media,
                        shell::state<Broker>(kBrokerField), shell::arg<std::string>(keys)...);
}

rt::Task<Result<Json>> begin_body(BrokerPtr broker, std::string operation_id_text) {
  // Begin refuses when the broker is disabled, before the operation id is even read.
  VELTARO_CO_TRY_STEP(enabled_check(*broker));
  auto operation_id = session_id(operation_id_text);
  if (!operation_id) co_return std::unexpected(Code::InvalidRequest);
  // A failed reading of the host clock answers DrainerStopped. A deadline that cannot be computed
  // from the reading answers InvalidRequest.
  auto reading = broker->host_clock->monotonic_nanos();
  if (!reading) co_return std::unexpected(Code::DrainerStopped);
  const auto host_deadline_after_ttl = host_deadline_after(*reading);
  if (!host_deadline_after_ttl) co_return std::unexpected(Code::InvalidRequest);
  const std::uint64_t host_deadline = *host_deadline_after_ttl;

  // The session carries two deadlines: one on the broker's clock, now plus OPERATION_TTL, and one
  // on the host's monotonic clock.
  auto session =
      std::make_shared<PhotoSession>(broker->now() + OPERATION_TTL, *operation_id, host_deadline);
  SessionPtr replaced;
  {
    auto slot = broker->slot.lock();
    if (!slot) co_return std::unexpected(Code::InvalidRequest);
    const SessionPtr& current = **slot;
    // Begin is busy if the slot holds a session that is active and before its deadline, or if any
    // step is in flight on the broker. A session past either test is replaced instead.
    const bool current_live =
        current && current->flags.is_active() && broker->now() < current->deadline;
    if (current_live || mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
      co_return std::unexpected(Code::Busy);
    replaced = std::exchange(**slot, session);
  }
  // Finished only once the slot lock is released: finishing takes the old
  // session's own locks.
  if (replaced) finish_photo_session(broker, replaced, PhotoPhase::Expired);
  // The expiry task starts only once the new session holds the slot.
  spawn_expiry(broker, session);

  const std::string host_deadline_text = decimal_text(host_deadline);
  // The request carries the canonical operation id, a fresh random v4 id and the host deadline as
  // decimal text. The reservation must echo that text back.
  auto stepping =
      native_step(broker, session,
                  PhotoRequest(BeginRequest{operation_id->canonical(),
                                            support::new_v4().canonical(), host_deadline_text}),
                  PHOTO_STEP_BOUND);
  auto step = co_await std::move(stepping);

  auto checked = [&]() -> Result<Json> {
    if (!step) return std::unexpected(step.error());
    const auto* reservation = std::get_if<PhotoReservation>(&*step);
    if (!reservation) return std::unexpected(Code::InvalidResponse);
    auto id = session_id(reservation->operation_id);
    auto gen = session_id(reservation->generation);
    if (!id || !gen) return std::unexpected(Code::InvalidResponse);
    // Only the operation id must match the session's; the generation is taken as the bridge
    // reported it.
    if (*id != session->operation_id) return std::unexpected(Code::InvalidResponse);
    {
      // The key is stored before the remaining checks, so it is already in place when one of them
      // fails and the session is finished as failed below.
      auto key = session->live_key.lock();
      if (!key) return std::unexpected(Code::InvalidRequest);
      **key = LiveKey{*id, *gen};
    }
    if (reservation->host_deadline != host_deadline_text)
      return std::unexpected(Code::InvalidResponse);
    if (reservation->max_pages != max_pages(broker->kind))
      return std::unexpected(Code::InvalidResponse);
    if (!photo_live_check(*broker, session)) return std::unexpected(Code::Expired);
    auto last = broker->host_clock->monotonic_nanos();
    // The host clock is read again after the reply. A failed reading, or one at or past the host
    // deadline, counts as expired.
    if (!last || *last >= host_deadline) return std::unexpected(Code::Expired);
    Json r = Json::object();
    r[kArgOperationId] = id->canonical();
    r[kArgGeneration] = gen->canonical();
    r[kKeyMaxPages] = max_pages(broker->kind);
    r[kKeyRemainingMs] = remaining_ms(last, host_deadline, broker->now(), session->deadline);
    return r;
  }();
  // Any failure of the step or of its checks ends the new session as failed.
  if (!checked) finish_photo_session(broker, session, PhotoPhase::Failed);
  co_return checked;
}

rt::Task<Result<Json>> activate_body(BrokerPtr broker, std::string operation_id,
                                     std::string generation) {
  VELTARO_CO_TRY_STEP(enabled_check(*broker));
  VELTARO_CO_TRY(session, find_photo_session(*broker, operation_id, generation));
  // The claim is held until the step ends.
  VELTARO_CO_TRY(claim, claim_step(*session));
  {
    // Activation is allowed only from the Reserved phase. The state lock is released before the
    // bridge call.
    auto state = (*session)->state.lock();
    if (!state) co_return std::unexpected(Code::InvalidRequest);
    if ((*state)->phase != PhotoPhase::Reserved) co_return std::unexpected(Code::InvalidRequest);
  }
  auto key = read_live_key(**session);
  if (!key) co_return std::unexpected(Code::InvalidRequest);
  auto stepping = native_step(broker, *session, PhotoRequest(ActivateRequest{key_texts(*key)}),
                              PHOTO_STEP_BOUND);
  auto step = co_await std::move(stepping);
  auto answered = [&]() -> Result<Json> {
    if (!step) return std::unexpected(step.error());
    const auto* report = std::get_if<PhotoReport>(&*step);
    // The reply must be a report whose phase has moved past Reserved.
    if (!report || report->phase == PhotoPhase::Reserved)
      return std::unexpected(Code::InvalidResponse);
    return apply_photo_report(*broker, *session, *report);
  }();
  // A Busy answer leaves the session as it is; every other failure ends it as failed.
  if (!answered && answered.error() != Code::Busy)
    finish_photo_session(broker, *session, PhotoPhase::Failed);
  co_return answered;
}

// Status does not require the broker to be enabled, so a session can still be queried after the
// broker is turned off.
rt::Task<Result<Json>> status_body(BrokerPtr broker, std::string operation_id,
                                   std::string generation) {
  VELTARO_CO_TRY(session, find_photo_session(*broker, operation_id, generation));
  // The claim is held until the step ends.
  VELTARO_CO_TRY(claim, claim_step(*session));
  if (photo_live_check(*broker, *session)) {
    // While the broker is disabled, a live session is answered from its own state without a bridge
    // call.
    if (!broker->enabled.load(std::memory_order_acquire))
      co_return photo_session_receipt(**session);
    auto key = read_live_key(**session);
    if (!key) co_return std::unexpected(Code::InvalidRequest);
    auto stepping = native_step(broker, *session, PhotoRequest(StatusRequest{key_texts(*key)}),
                                PHOTO_STEP_BOUND);
    auto step = co_await std::move(stepping);
    auto answered = [&]() -> Result<Json> {
      if (!step) return std::unexpected(step.error());
      const auto* report = std::get_if<PhotoReport>(&*step);
      if (!report) return std::unexpected(Code::InvalidResponse);
      return apply_photo_report(*broker, *session, *report);
    }();
    if (!answered && answered.error() != Code::Busy)
      finish_photo_session(broker, *session, PhotoPhase::Failed);
    co_return answered;
  }
  // The deadline or the host's clock ran out before the expiry task acted.
  if ((*session)->flags.is_active()) finish_photo_session(broker, *session, PhotoPhase::Expired);
  // The receipt is also answered for a session that has already ended.
  co_return photo_session_receipt(**session);
}

// g++ 12 misreads asio's coroutine frame allocator (its operator new and
// delete are a matching pair) in this frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
rt::Task<Result<Json>> read_body(BrokerPtr broker, std::string operation_id, std::string generation,
                                 std::string ticket_text) {
  VELTARO_CO_TRY_STEP(enabled_check(*broker));
  VELTARO_CO_TRY(session, find_photo_session(*broker, operation_id, generation));
  // The claim is held until the step ends.
  VELTARO_CO_TRY(claim, claim_step(*session));
  // A session that is found but no longer live is ended as expired at once.
  if (!photo_live_check(*broker, *session)) {
    finish_photo_session(broker, *session, PhotoPhase::Expired);
    co_return std::unexpected(Code::Expired);
  }
  auto ticket = session_id(ticket_text);
  if (!ticket) co_return std::unexpected(Code::InvalidRequest);
  const std::string canonical_ticket = ticket->canonical();
  // A step in flight anywhere on the broker makes the read busy.
  if (mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
    co_return std::unexpected(Code::Busy);

  PhotoFile kept;
  bool dead = false;
  {
    auto state = (*session)->state.lock();
    if (!state) co_return std::unexpected(Code::InvalidRequest);
    auto& st = **state;
    // Each ticket can be read once. It is recorded as read before the bridge is asked, so a repeat
    // is refused even if the first read failed.
    if (st.phase != PhotoPhase::Ready || st.read_tickets.contains(canonical_ticket))
      co_return std::unexpected(Code::InvalidRequest);
    // Liveness is checked again under the state lock, because the earlier check ran without it.
    if (!photo_live_check(*broker, *session)) {
      dead = true;
    } else {
      auto it = std::find_if(st.files.begin(), st.files.end(),
                             [&](const PhotoFile& f) { return f.ticket == canonical_ticket; });
      if (it == st.files.end()) co_return std::unexpected(Code::InvalidRequest);
      st.read_tickets.insert(canonical_ticket);
      kept = *it;
    }
  }
  // Decided under the state lock, finished after it: finishing takes it.
  if (dead) {
    finish_photo_session(broker, *session, PhotoPhase::Expired);
    co_return std::unexpected(Code::Expired);
  }

  auto key = read_live_key(**session);
  // Without a live key no request is sent and the step stays failed, which loses the result.
  Result<PhotoReply> step = std::unexpected(Code::InvalidRequest);
  if (key) {
    auto stepping =
        native_step(broker, *session, PhotoRequest(ReadRequest{key_texts(*key), canonical_ticket}),
                    PHOTO_READ_BOUND);
    step = co_await std::move(stepping);
  }
  // Once the ticket is spent, any failure ends the session as failed and answers ResultLost.
  auto lost = [&]() -> Result<Json> {
    finish_photo_session(broker, *session, PhotoPhase::Failed);
    return std::unexpected(Code::ResultLost);
  };
  if (!step) co_return lost();
  const auto* result = std::get_if<PhotoReadResult>(&*step);
  std::vector<std::uint8_t> bytes;
  // The step can only have succeeded if the key was read, so key holds a value here.
  if (!result || !read_result_sound(*result, *key, kept, broker->kind, bytes)) co_return lost();

  bool consumed = false;
  bool sound = false;
  {
    auto state = (*session)->state.lock();
    // The file is removed only if the session is still live, still Ready and still lists the
    // ticket. Removing the last file marks the session Consumed and inactive.
    if (state && photo_live_check(*broker, *session)) {
      auto& st = **state;
      auto named = [&](const PhotoFile& f) { return f.ticket == canonical_ticket; };
      if (st.phase == PhotoPhase::Ready && std::any_of(st.files.begin(), st.files.end(), named)) {
        sound = true;
        std::erase_if(st.files, named);
        if (st.files.empty()) {
          st.phase = PhotoPhase::Consumed;
          (*session)->flags.active.store(false, std::memory_order_release);
          consumed = true;
        }
      }
    }
  }
  if (!sound) co_return lost();
  // The cancel signal is sent only after the state lock is released.
  if (consumed) (*session)->flags.signal_cancel();
  Json r = Json::object();
  r[kArgOperationId] = key->operation_id.canonical();
  r[kArgGeneration] = key->generation.canonical();
  r[kKeyFile] = photo_file_record(kept);
  // The base64 text is answered as received, after its decoded bytes passed every check.
  r[kKeyContentBase64] = result->content_base64;
  co_return r;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

rt::Task<Result<Json>> cancel_body(BrokerPtr broker, std::string operation_id,
                                   std::string generation) {
  // Cancel requires both ids to parse, but it does not require the broker to be enabled.
  auto id = session_id(operation_id);
  auto gen = session_id(generation);
  if (!id || !gen) co_return std::unexpected(Code::InvalidRequest);
  bool cancelled = false;
  // A session that cannot be found is not an error; the answer reports cancelled as false.
  if (auto session = find_photo_session(*broker, operation_id, generation)) {
    // Only the call that ended the session says it cancelled it.
    cancelled = finish_photo_session(broker, *session, PhotoPhase::Cancelled);
  }
  Json r = Json::object();
  r[kArgOperationId] = id->canonical();
  r[kArgGeneration] = gen->canonical();
  r[kKeyCancelled] = cancelled;
  co_return r;
}

// The kind decides the file names and the page limit that every reply is checked against.
constexpr PhotoKind kPhotos = PhotoKind::Photos;
constexpr PhotoKind kCamera = PhotoKind::Camera;

}  // namespace

void native_photos_capabilities(Invoke inv) {
  capabilities<NativePhotosBroker>(std::move(inv), kPhotos);
}
rt::Task<void> native_photos_begin(Invoke inv) {
  // The argument keys are listed in the order in which the body takes its texts.
  return photo_command<NativePhotosBroker>(std::move(inv), kPhotos, begin_body, kArgOperationId);
}
rt::Task<void> native_photos_activate(Invoke inv) {
  return photo_command<NativePhotosBroker>(std::move(inv), kPhotos, activate_body, kArgOperationId,
                                           kArgGeneration);
}
rt::Task<void> native_photos_status(Invoke inv) {
  return photo_command<NativePhotosBroker>(std::move(inv), kPhotos, status_body, kArgOperationId,
                                           kArgGeneration);
}
rt::Task<void> native_photos_read(Invoke inv) {
  return photo_command<NativePhotosBroker>(std::move(inv), kPhotos, read_body, kArgOperationId,
                                           kArgGeneration, kArgTicket);
}
rt::Task<void> native_photos_cancel(Invoke inv) {
  return photo_command<NativePhotosBroker>(std::move(inv), kPhotos, cancel_body, kArgOperationId,
                                           kArgGeneration);
}

void native_camera_capabilities(Invoke inv) {
  capabilities<NativeCameraBroker>(std::move(inv), kCamera);
}
rt::Task<void> native_camera_begin(Invoke inv) {
  return photo_command<NativeCameraBroker>(std::move(inv), kCamera, begin_body, kArgOperationId);
}
rt::Task<void> native_camera_activate(Invoke inv) {
  return photo_command<NativeCameraBroker>(std::move(inv), kCamera, activate_body, kArgOperationId,
                                           kArgGeneration);
}
rt::Task<void> native_camera_status(Invoke inv) {
  return photo_command<NativeCameraBroker>(std::move(inv), kCamera, status_body, kArgOperationId,
                                           kArgGeneration);
}
rt::Task<void> native_camera_read(Invoke inv) {
  return photo_command<NativeCameraBroker>(std::move(inv), kCamera, read_body, kArgOperationId,
                                           kArgGeneration, kArgTicket);
}
rt::Task<void> native_camera_cancel(Invoke inv) {
  return photo_command<NativeCameraBroker>(std::move(inv), kCamera, cancel_body, kArgOperationId,
                                           kArgGeneration);
}

}  // namespace veltaro::core::native_photos
