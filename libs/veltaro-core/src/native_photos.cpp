/*
 * Runs the native photo-picker and camera commands against a PhotoBridge, one session per
 * MediaBroker slot. Each command passes prologue, then a body: begin installs a session, starts
 * its expiry task and records the key from the bridge's reservation; activate and status apply the
 * bridge's PhotoReport through apply_photo_report; read fetches one ready file by ticket, verifies
 * it and removes it, the last read consuming the session. native_step bounds every bridge request
 * and holds the broker-wide step flag. finish_photo_session ends a session once and sends at most
 * one native cancel.
 */
#include "veltaro/core/native_photos.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <utility>

#include "veltaro/core/system_sha256.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/text.hpp"

namespace veltaro::core::native_photos {

using shell::Invoke;
using shell::Json;
using support::Uuid;
using Code = PhotoErrorCode;
using bridged::read_live_key;

// ---------------------------------------------------------------- tables

std::uint64_t max_pages(PhotoKind kind) {
  // Any kind other than Camera takes the photos limits; batch_budget below follows the same rule.
  return kind == PhotoKind::Camera ? CAMERA_MAX_PAGES : PHOTOS_MAX_PAGES;
}
std::uint64_t batch_budget(PhotoKind kind) {
  return kind == PhotoKind::Camera ? CAMERA_BATCH_BYTES : PHOTOS_BATCH_BYTES;
}

namespace {
struct PhaseRow {
  std::string_view text;
  unsigned rank;
};
// Indexed by the numeric value of PhotoPhase, so rows must stay in the enum's order. The rank is
// what apply_photo_report compares: a report may keep or raise it, never lower it, so Loading (2)
// after Picking (1) passes while Picking after Loading fails. Permission and Picking share rank 1
// but never meet in one session, since phase_allowed admits each to one kind only.
constexpr PhaseRow kPhases[] = {
    {"reserved", 0}, {"picking", 1},   {"loading", 2},     {"permission", 1},
    {"preview", 2},  {"capturing", 3}, {"normalizing", 4}, {"ready", 5},
    {"consumed", 6}, {"cancelled", 7}, {"expired", 7},     {"failed", 7},
};

struct ErrorRow {
  std::string_view code;
  std::string_view photos;
  std::string_view camera;
};
// Indexed by the numeric value of PhotoErrorCode: each row gives the wire code and the message
// shown for photos and for camera. from_bridge keeps bridge codes within this table.
constexpr ErrorRow kErrors[] = {
    {"unsupported", "本设备的原生相册功能尚未启用", "本设备的原生相机功能尚未启用"},
    {"invalidRequest", "照片操作无效或已失效", "相机操作无效或已失效"},
    {"busy", "照片操作仍在处理中，请稍后重试", "相机操作仍在处理中，请稍后重试"},
    {"cancelled", "照片操作已取消", "相机操作已取消"},
    {"expired", "照片操作已过期，请重新选择", "相机操作已过期，请重新拍摄"},
    {"invalidResponse", "无法验证原生照片结果", "无法验证原生拍摄结果"},
    {"drainerStopped", "原生照片服务当前不可用", "原生相机服务当前不可用"},
    {"resultLost", "照片读取结果未确认，请重新选择", "拍摄读取结果未确认，请重新明确拍摄"},
};
}  // namespace

std::string_view phase_text(PhotoPhase phase) {
  return kPhases[static_cast<std::size_t>(phase)].text;
}
unsigned phase_rank(PhotoPhase phase) { return kPhases[static_cast<std::size_t>(phase)].rank; }
// Leans on enum order: Consumed and every phase after it end a session.
bool is_terminal(PhotoPhase phase) { return phase >= PhotoPhase::Consumed; }

// Reserved, Normalizing, Ready and the ending phases pass for both kinds.
bool phase_allowed(PhotoKind kind, PhotoPhase phase) {
  switch (phase) {
    case PhotoPhase::Picking:
    case PhotoPhase::Loading:
      return kind == PhotoKind::Photos;
    case PhotoPhase::Permission:
    case PhotoPhase::Preview:
    case PhotoPhase::Capturing:
      return kind == PhotoKind::Camera;
    default:
      return true;
  }
}

std::string_view code_text(Code code) { return kErrors[static_cast<std::size_t>(code)].code; }
std::string_view photo_message(Code code) { return kErrors[static_cast<std::size_t>(code)].photos; }
std::string_view camera_message(Code code) {
  return kErrors[static_cast<std::size_t>(code)].camera;
}
std::string_view message_for(PhotoKind kind, Code code) {
  return kind == PhotoKind::Camera ? camera_message(code) : photo_message(code);
}

Json photo_error_record(PhotoKind kind, Code code) {
  Json r = Json::object();
  r["code"] = std::string(code_text(code));
  r["message"] = std::string(message_for(kind, code));
  return r;
}

Json photo_file_record(const PhotoFile& f) {
  Json r = Json::object();
  r[ARG_TICKET] = f.ticket;
  r["index"] = f.index;
  r["name"] = f.name;
  r["mime"] = f.mime;
  r["byteLength"] = f.byte_length;
  r["width"] = f.width;
  r["height"] = f.height;
  r["sha256"] = f.sha256;
  return r;
}

// Reports implemented and supported as false whatever the broker's enabled flag says; the TTL is
// given in whole milliseconds.
Json capabilities_record(PhotoKind kind) {
  Json r = Json::object();
  r["version"] = CAPABILITIES_VERSION;
  r["platform"] = std::string(CAPABILITIES_PLATFORM);
  r["implemented"] = false;
  r["supported"] = false;
  r["hardwareValidated"] = false;
  r["maxPages"] = max_pages(kind);
  r["maxOutputBytes"] = MAX_OUTPUT_BYTES;
  r["maxBatchBytes"] = batch_budget(kind);
  r["ttlMs"] = static_cast<std::uint64_t>(std::chrono::milliseconds(OPERATION_TTL).count());
  return r;
}

// ------------------------------------------------------------ identifiers

namespace {

// 36 characters, a non-nil UUID, equal to its canonical text once ASCII
// letters are lower-cased.
std::optional<Uuid> session_id(std::string_view text) {
  if (!support::is_session_id_case_insensitive(text)) return std::nullopt;
  return support::parse_uuid(text);
}

// Exactly 64 lower-case hex characters; an upper-case digest fails.
bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Photos are numbered from one and padded to three digits: index 0 gives photo-001.jpg, index 11
// gives photo-012.png, index 1234 gives photo-1235 with no padding. A camera file is always
// camera-001 whatever its index.
std::string expected_name(PhotoKind kind, std::uint64_t index, std::string_view extension) {
  if (kind == PhotoKind::Camera) return "camera-001." + std::string(extension);
  std::string number = std::to_string(index + 1);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  return "photo-" + number + "." + std::string(extension);
}

}  // namespace

// Every failure is InvalidResponse. The result is a copy with the ticket in canonical form, so
// later comparisons against tickets and kept files use one spelling.
std::expected<PhotoFile, Code> validate_photo_file(const PhotoFile& file, PhotoKind kind) {
  auto ticket = session_id(file.ticket);
  if (!ticket) return std::unexpected(Code::InvalidResponse);
  std::string_view extension;
  // Only the two MIME types pass, and each fixes the extension the name must carry.
  if (file.mime == MIME_JPEG) {
    extension = "jpg";
  } else if (file.mime == MIME_PNG) {
    extension = "png";
  } else {
    return std::unexpected(Code::InvalidResponse);
  }
  if (file.index >= max_pages(kind)) return std::unexpected(Code::InvalidResponse);
  if (file.name != expected_name(kind, file.index, extension))
    return std::unexpected(Code::InvalidResponse);
  if (file.byte_length < 1 || file.byte_length > MAX_OUTPUT_BYTES)
    return std::unexpected(Code::InvalidResponse);
  // Width above MAX_PIXELS / height is exactly width times height above MAX_PIXELS for positive
  // integers, tested without a product that could overflow; height is known to be at least 1
  // before the division.
  if (file.width < 1 || file.width > MAX_PIXEL_SIDE || file.height < 1 ||
      file.height > MAX_PIXEL_SIDE || file.width > MAX_PIXELS / file.height) {
    return std::unexpected(Code::InvalidResponse);
  }
  // The digest is only checked for form here; read_result_sound later compares it with the bytes.
  if (!is_hex_digest(file.sha256)) return std::unexpected(Code::InvalidResponse);
  PhotoFile out = file;
  out.ticket = ticket->canonical();
  return out;
}

// ------------------------------------------------------------- records

PhotoSession::PhotoSession(rt::Clock::time_point d, Uuid id, std::uint64_t host_deadline)
    : deadline(d),
      operation_id(id),
      host_deadline_ns(host_deadline),
      cancel_tx_(rt::make_watch(false).first),
      cancel_rx_(cancel_tx_.subscribe()) {}

// Wakes everything watching this session's cancel watch: the expiry task and any wait in
// native_step on this session.
void PhotoSession::signal_cancel() { cancel_tx_.send(true); }

// A null clock is replaced by absent_host_clock(), so host_clock is never null; each broker gets
// its own busy cell.
MediaBroker::MediaBroker(PhotoKind k, std::shared_ptr<const HostClock> clock)
    : kind(k),
      host_clock(clock ? std::move(clock) : absent_host_clock()),
      busy(mw::new_shared_cell()) {}

std::shared_ptr<MediaBroker> new_media_broker(std::shared_ptr<const HostClock> host_clock,
                                              PhotoKind kind) {
  return std::make_shared<MediaBroker>(kind, std::move(host_clock));
}

#ifdef VELTARO_TEST_SEAMS
namespace test {
// Builds a broker with the given bridge, timing and enabled flag already set.
std::shared_ptr<MediaBroker> make_media_broker(PhotoKind kind, std::shared_ptr<PhotoBridge> bridge,
                                               std::shared_ptr<const HostClock> host_clock,
                                               mw::WaitTiming timing, bool enabled) {
  auto broker = new_media_broker(std::move(host_clock), kind);
  broker->timing = std::move(timing);
  broker->enabled.store(enabled);
  **broker->bridge.lock() = std::move(bridge);
  return broker;
}
}  // namespace test
#endif

// ------------------------------------------------------- session machinery

namespace {

using BrokerPtr = std::shared_ptr<MediaBroker>;
using SessionPtr = std::shared_ptr<PhotoSession>;
template <class T>
using Result = std::expected<T, Code>;

// A failed lock is InvalidRequest and an empty bridge Unsupported; the handle is copied out so the
// bridge outlives the lock.
Result<std::shared_ptr<PhotoBridge>> bridge_handle(MediaBroker& broker) {
  auto lock = broker.bridge.lock();
  if (!lock) return std::unexpected(Code::InvalidRequest);
  if (!**lock) return std::unexpected(Code::Unsupported);
  return **lock;
}

Result<std::shared_ptr<PhotoBridge>> enabled_check(MediaBroker& broker) {
  // Checked before the bridge: a disabled broker answers Unsupported even with a bridge installed.
  if (!broker.enabled.load(std::memory_order_acquire)) return std::unexpected(Code::Unsupported);
  return bridge_handle(broker);
}

// Both halves of the key as canonical text, the form every request to the bridge carries.
KeyTexts key_texts(const LiveKey& key) {
  return {key.operation_id.canonical(), key.generation.canonical()};
}

// Still the broker's current, live session: active, before its deadline,
// the host clock before its host deadline, and still in the slot.
bool photo_live_check(MediaBroker& broker, const SessionPtr& session) {
  if (!session->active.load(std::memory_order_acquire)) return false;
  if (broker.now() >= session->deadline) return false;
  auto reading = broker.host_clock->monotonic_nanos();
  // A host clock that gives no reading counts as expired.
  if (!reading || *reading >= session->host_deadline_ns) return false;
  auto slot = broker.slot.lock();
  if (!slot) return false;
  // Pointer identity: a session that begin replaced is dead here even while its active flag is
  // still set.
  return (*slot)->get() == session.get();
}

// A LiveCheck for waits that may outlive the command: it holds neither the
// broker nor the session.
mw::LiveCheck live_check_for(const BrokerPtr& broker, const SessionPtr& session) {
  return [wb = std::weak_ptr<MediaBroker>(broker), ws = std::weak_ptr<PhotoSession>(session)] {
    auto b = wb.lock();
    auto s = ws.lock();
    // If the broker or the session is gone, the wait sees a dead session.
    return b && s && photo_live_check(*b, s);
  };
}

// Used where a wait must not stop for cancellation: the native cancel and native_step's first
// check.
mw::CancelWatch fresh_cancel_watch() {
  // The sender goes at once: the watch stays false for good.
  return rt::make_watch(false).second;
}

// A bridge call's outcome inside the family, or that none came within its
// bound.
struct StepOutput {
  PhotoOutcome outcome;
  bool timed_out = false;
};

// Expired with timed_out set, so native_step can tell the bound running out from an Expired error
// the bridge itself returns.
StepOutput timed_out() {
  return StepOutput{std::unexpected(PhotoError{PhotoErrorCode::Expired, {}}), true};
}

// Wraps a bridge call's outcome with timed_out false.
rt::Task<StepOutput> outcome_of(rt::Task<PhotoOutcome> calling) {
  // Awaited in a statement of its own: g++ 12 mishandles temporaries
  // built inside a co_await expression.
  auto outcome = co_await std::move(calling);
  co_return StepOutput{std::move(outcome), false};
}

// Ends the session with `phase` unless it already ended, empties its files
// and sends the one native cancel. True when this call is the one that
// ended it. Never call with `slot` or the session's `state` held.
//
// Only the call that ends the session writes its phase, and it does so
// before it wakes the session's waiters: a cancel that races a failing
// step must not read "failed" because the step woke first and wrote.
bool finish_photo_session(const BrokerPtr& broker, const SessionPtr& session, PhotoPhase phase) {
  bool ended_here = false;
  {
    // The state lock first: a report that ends the session clears `active`
    // under it, so this call cannot claim an ending the report made.
    auto state = session->state.lock();
    // exchange returns the previous value, so of racing callers only one sees true and writes the
    // phase.
    ended_here = session->active.exchange(false, std::memory_order_acq_rel);
    if (state) {
      // A phase already terminal stays; files are cleared by every call, whether it ended the
      // session or not.
      if (ended_here && !is_terminal((*state)->phase)) (*state)->phase = phase;
      (*state)->files.clear();
    }
  }
  // Signalled on every call, so the expiry task and waiting steps wake even when an earlier call
  // ended the session.
  session->signal_cancel();
  auto key = read_live_key(*session);
  // No live key means no reservation was recorded for this session, so there is nothing native to
  // cancel.
  if (!key) return ended_here;
  // The flag makes the native cancel at most once per session, whichever caller gets here first.
  if (session->native_cancel_sent.exchange(true, std::memory_order_acq_rel)) return ended_here;
  auto bridge = bridge_handle(*broker);
  if (!bridge) return ended_here;

  const auto cancel_deadline = broker->now() + NATIVE_CANCEL_BOUND;
  mw::LiveCheck always = [] { return true; };
  auto watch = fresh_cancel_watch();
  // The watch never fires and the live check always passes, so this only refuses when the cancel
  // deadline is already past.
  if (!mw::mobile_wait_check(watch, cancel_deadline, always, broker->timing.source()))
    return ended_here;
  std::function<rt::Task<StepOutput>()> call =
      [bridge = *bridge, request = PhotoRequest(CancelRequest{key_texts(*key)})] {
        return outcome_of(bridge->call(request));
      };
  // Bounded, so a cancel that never answers leaves the next one free;
  // nobody waits for the reply: it is dropped when it comes.
  mw::NativeOperation<StepOutput> factory = [call, cancel_deadline, timing = broker->timing] {
    return mw::bounded_call<StepOutput>(call, cancel_deadline, timing, timed_out(), {});
  };
  (void)mw::launch_mobile_wait<StepOutput>(broker->busy, mw::InFlightFlag::Cancel, cancel_deadline,
                                           std::move(factory), std::move(watch), std::move(always),
                                           {}, broker->timing);
  return ended_here;
}

// Ends the session as Expired when its local deadline passes first. The task holds only weak
// pointers, and returns without acting when the watch was already set or fires first, since every
// caller of signal_cancel has already ended the session.
void spawn_expiry(const BrokerPtr& broker, const SessionPtr& session) {
  rt::spawn([wb = std::weak_ptr<MediaBroker>(broker), ws = std::weak_ptr<PhotoSession>(session),
             watch = session->cancel_watch(), deadline = session->deadline,
             timing = broker->timing]() mutable -> rt::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    if (!watch.borrow()) {
      auto on_cancel = watch.changed();
      auto on_deadline = timing.source().sleep_until(deadline);
      // The || operator yields a variant whose index names the side that finished first; index 0
      // is the cancel watch.
      auto woke = co_await (std::move(on_cancel) || std::move(on_deadline));
      if (woke.index() == 0) co_return;
    } else {
      co_return;
    }
    auto b = wb.lock();
    auto s = ws.lock();
    if (b && s) finish_photo_session(b, s, PhotoPhase::Expired);
  });
}

using StepClaim = bridged::StepClaim<PhotoSession>;

// The command's claim of the session's step; busy while another holds it.
Result<StepClaim> claim_step(SessionPtr session) {
  // A second command on the same session gets Busy while this claim is held.
  auto claim = StepClaim::take(std::move(session));
  if (!claim) return std::unexpected(Code::Busy);
  return std::move(*claim);
}

Result<SessionPtr> find_photo_session(MediaBroker& broker, std::string_view operation_id,
                                      std::string_view generation) {
  // Both texts are parsed case-insensitively; a bad text or no live session with that key is
  // InvalidRequest.
  auto id = session_id(operation_id);
  auto gen = session_id(generation);
  if (!id || !gen) return std::unexpected(Code::InvalidRequest);
  auto session = bridged::live_session(broker.slot, *id, *gen);
  if (!session) return std::unexpected(Code::InvalidRequest);
  return session;
}

Result<Json> photo_session_receipt(PhotoSession& session) {
  auto key = read_live_key(session);
  if (!key) return std::unexpected(Code::InvalidRequest);
  auto state = session.state.lock();
  if (!state) return std::unexpected(Code::InvalidRequest);
  Json r = Json::object();
  r[ARG_OPERATION_ID] = key->operation_id.canonical();
  r[ARG_GENERATION] = key->generation.canonical();
  r["phase"] = std::string(phase_text((*state)->phase));
  Json files = Json::array();
  // Files are listed only at Ready; every other phase gives an empty array.
  if ((*state)->phase == PhotoPhase::Ready) {
    for (const auto& f : (*state)->files) files.push_back(photo_file_record(f));
  }
  r["files"] = std::move(files);
  return r;
}

// Unavailable maps to DrainerStopped; the other stops keep their names, and a value outside them
// falls through to DrainerStopped.
Code stop_code(mw::WaitStop stop) {
  switch (stop) {
    case mw::WaitStop::Busy:
      return Code::Busy;
    case mw::WaitStop::Cancelled:
      return Code::Cancelled;
    case mw::WaitStop::Expired:
      return Code::Expired;
    case mw::WaitStop::Unavailable:
      return Code::DrainerStopped;
  }
  return Code::DrainerStopped;
}

// A reply nobody will use: a reservation still names the session's key
// (so the one native cancel can reach it), then the session ends.
void drain_photo_reply(const std::weak_ptr<MediaBroker>& wb, const std::weak_ptr<PhotoSession>& ws,
                       StepOutput output) {
  if (output.timed_out) return;  // the command that gave up decides
  const PhotoOutcome& outcome = output.outcome;
  auto broker = wb.lock();
  auto session = ws.lock();
  if (!broker || !session) return;
  if (outcome) {
    if (const auto* reservation = std::get_if<PhotoReservation>(&*outcome)) {
      auto id = session_id(reservation->operation_id);
      auto gen = session_id(reservation->generation);
      // The key is recorded only when the session has none and the reply names this session's
      // operation, so the finish below can cancel a reservation made after the command stopped
      // waiting.
      if (id && gen && *id == session->operation_id) {
        if (auto key = session->live_key.lock(); key && !**key) **key = LiveKey{*id, *gen};
      }
    }
  }
  // Every reply that reaches here ends the session as Cancelled.
  finish_photo_session(broker, session, PhotoPhase::Cancelled);
}

// What the bridge answered, as the session may use it: a code or a phase
// the family does not name is no answer it can trust.
Result<PhotoReply> from_bridge(PhotoOutcome outcome) {
  if (!outcome) {
    const Code code = outcome.error().code;
    // Codes past ResultLost, the last row of kErrors, and phases past Failed, the last row of
    // kPhases, become InvalidResponse so later table lookups stay in range.
    if (code > Code::ResultLost) return std::unexpected(Code::InvalidResponse);
    return std::unexpected(code);
  }
  if (const auto* report = std::get_if<PhotoReport>(&*outcome);
      report && report->phase > PhotoPhase::Failed)
    return std::unexpected(Code::InvalidResponse);
  return std::move(*outcome);
}

// One request on the bridge, bounded by `bound` and the session's deadline.
rt::Task<Result<PhotoReply>> native_step(BrokerPtr broker, SessionPtr session, PhotoRequest request,
                                         rt::Clock::duration bound) {
  if (!photo_live_check(*broker, session)) {
    // A session found dead before the request is ended here as Expired.
    finish_photo_session(broker, session, PhotoPhase::Expired);
    co_return std::unexpected(Code::Expired);
  }
  auto bridge = bridge_handle(*broker);
  if (!bridge) co_return std::unexpected(bridge.error());
  // The earlier of the step bound and the session deadline: with a 30-second bound and 10 seconds
  // left, the step gets 10.
  const auto step_deadline = std::min(broker->now() + bound, session->deadline);
  auto live = live_check_for(broker, session);
  // A never-fired watch: this checks only the step deadline and liveness, a dead session reading
  // as Cancelled.
  if (auto c =
          mw::mobile_wait_check(fresh_cancel_watch(), step_deadline, live, broker->timing.source());
      !c) {
    co_return std::unexpected(stop_code(c.error()));
  }
  // Receives an output that arrives after the waiter stopped, through weak pointers, and drains
  // it.
  mw::LateOutputHandler<StepOutput> on_late =
      [wb = std::weak_ptr<MediaBroker>(broker), ws = std::weak_ptr<PhotoSession>(session)](
          StepOutput o) { drain_photo_reply(wb, ws, std::move(o)); };
  std::function<rt::Task<StepOutput>()> call = [bridge = *bridge, request = std::move(request)] {
    return outcome_of(bridge->call(request));
  };
  // Bounded: at the step deadline the step is released whatever the bridge
  // does, and a reply that comes later is drained.
  mw::NativeOperation<StepOutput> factory = [call, step_deadline, timing = broker->timing,
                                             on_late] {
    return mw::bounded_call<StepOutput>(call, step_deadline, timing, timed_out(), on_late);
  };
  auto rx = mw::launch_mobile_wait<StepOutput>(broker->busy, mw::InFlightFlag::Step, step_deadline,
                                               std::move(factory), session->cancel_watch(), live,
                                               on_late, broker->timing);
  // No receiver is answered as Busy. The Step flag lives in the broker's busy cell, shared by
  // every session of the broker.
  if (!rx) co_return std::unexpected(Code::Busy);
  // Tasks are named before they are awaited: g++ 12 destroys temporaries
  // of a co_await expression twice.
  auto waiting = mw::wait_delivery<StepOutput>(std::move(*rx), step_deadline,
                                               session->cancel_watch(), live, broker->timing);
  auto waited = co_await std::move(waiting);
  if (!waited) co_return std::unexpected(stop_code(waited.error()));
  // The bound ran out, not the bridge: reported as Expired without ending the session here.
  if (waited->timed_out) co_return std::unexpected(Code::Expired);
  if (!photo_live_check(*broker, session)) {
    // Not used, but not lost: a reservation in it still gets its cancel.
    drain_photo_reply(broker, session, std::move(*waited));
    co_return std::unexpected(Code::Cancelled);
  }
  co_return from_bridge(std::move(waited->outcome));
}

// Compares parsed UUIDs, so a difference in letter case still matches.
bool key_matches(std::string_view operation_id, std::string_view generation, const LiveKey& key) {
  auto id = session_id(operation_id);
  auto gen = session_id(generation);
  return id && gen && *id == key.operation_id && *gen == key.generation;
}

// Validates a report of the bridge and moves the session by it.
Result<Json> apply_photo_report(MediaBroker& broker, const SessionPtr& session,
                                const PhotoReport& report) {
  const PhotoKind kind = broker.kind;
  auto key = read_live_key(*session);
  if (!key) return std::unexpected(Code::InvalidRequest);
  // A report for another operation or generation is InvalidResponse, not a request error.
  if (!key_matches(report.operation_id, report.generation, *key))
    return std::unexpected(Code::InvalidResponse);
  if (!phase_allowed(kind, report.phase)) return std::unexpected(Code::InvalidResponse);
  const PhotoPhase next = report.phase;

  std::vector<PhotoFile> files;
  if (next == PhotoPhase::Ready) {
    // A ready report lists between one and max_pages files.
    if (report.files.empty() || report.files.size() > max_pages(kind))
      return std::unexpected(Code::InvalidResponse);
    std::set<std::string> tickets;
    std::uint64_t sum = 0;
    for (const auto& reported : report.files) {
      auto file = validate_photo_file(reported, kind);
      if (!file) return std::unexpected(file.error());
      // Duplicate tickets are rejected.
      if (!tickets.insert(file->ticket).second) return std::unexpected(Code::InvalidResponse);
      sum += file->byte_length;  // each at most 12 MiB, at most 20: no overflow
      // Checked after each file, so the total is refused as soon as it passes the budget.
      if (sum > batch_budget(kind)) return std::unexpected(Code::InvalidResponse);
      files.push_back(std::move(*file));
    }
  } else if (!report.files.empty()) {
    return std::unexpected(Code::InvalidResponse);
  }
  // Liveness is checked outside the state lock; active is re-read under it below because a cancel
  // or expiry may land in between.
  if (!photo_live_check(broker, session)) return std::unexpected(Code::Cancelled);

  bool now_terminal = false;
  {
    auto state = session->state.lock();
    if (!state) return std::unexpected(Code::InvalidRequest);
    auto& st = **state;
    // Ended meanwhile (a cancel, the expiry): the report comes too late.
    if (!session->active.load(std::memory_order_acquire)) return std::unexpected(Code::Cancelled);
    const PhotoPhase current = st.phase;
    // A report after the end is refused, and so is a lower rank; an equal rank, such as a repeated
    // Loading, passes.
    if (is_terminal(current)) return std::unexpected(Code::InvalidResponse);
    if (phase_rank(next) < phase_rank(current)) return std::unexpected(Code::InvalidResponse);
    // Consumed is accepted only once a file list was fixed and every file has been read out of it.
    if (next == PhotoPhase::Consumed && !(st.files_fixed && st.files.empty()))
      return std::unexpected(Code::InvalidResponse);
    if (next == PhotoPhase::Ready) {
      // The first Ready fixes the list, whose indexes must run 0, 1, 2 in order; any later Ready
      // must repeat the current list exactly.
      if (st.files_fixed) {
        if (files != st.files) return std::unexpected(Code::InvalidResponse);
      } else {
        for (std::size_t i = 0; i < files.size(); ++i) {
          if (files[i].index != i) return std::unexpected(Code::InvalidResponse);
        }
      }
    }
    if (next == PhotoPhase::Ready) st.files_fixed = true;
    st.phase = next;
    // For every phase but Ready this empties the files.
    st.files = std::move(files);
    now_terminal = is_terminal(next);
    // A terminal report clears active under the lock, which finish_photo_session also takes first,
    // so only one of them claims the ending; the wake-up comes after the lock is released.
    if (now_terminal) session->active.store(false, std::memory_order_release);
  }
  if (now_terminal) session->signal_cancel();
  return photo_session_receipt(*session);
}

// ----------------------------------------------------------- the commands

struct Call {
  // Answers the shell's resolver: fail rejects with a code and kind-specific message, fail_text
  // with a bare string for shell-level errors, ok resolves.
  Invoke inv;
  PhotoKind kind;
  void fail(Code code) const { inv.resolver->reject(photo_error_record(kind, code)); }
  void fail_text(const std::string& text) const { inv.resolver->reject(Json(text)); }
  void ok(Json value) const { inv.resolver->resolve(std::move(value)); }
};

template <class Broker>
std::expected<BrokerPtr, std::string> broker_of(const Invoke& inv) {
  // Reads the shell state named broker as Broker and returns its media broker.
  auto b = shell::read_state<Broker>(inv, "broker");
  if (!b) return std::unexpected(b.error());
  return (*b)->media;
}

// The shell-level reads (window, broker, arguments), then the main-window
// rule. Answers and returns nothing when one of them fails.
template <class Broker, std::size_t N>
std::optional<std::pair<BrokerPtr, std::array<std::string, N>>> prologue(
    const Call& call, const std::array<std::string_view, N>& keys) {
  // Read errors answer with their own text; the main-window rule is checked last and answers
  // InvalidRequest.
  auto window = shell::calling_window(call.inv);
  if (!window) {
    call.fail_text(window.error());
    return std::nullopt;
  }
  auto broker = broker_of<Broker>(call.inv);
  if (!broker) {
    call.fail_text(broker.error());
    return std::nullopt;
  }
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = shell::read_arg<std::string>(call.inv, keys[i]);
    if (!v) {
      call.fail_text(v.error());
      return std::nullopt;
    }
    values[i] = std::move(*v);
  }
  if ((*window)->label() != MAIN_WINDOW_LABEL) {
    call.fail(Code::InvalidRequest);
    return std::nullopt;
  }
  return std::pair{std::move(*broker), std::move(values)};
}

template <class Broker>
void capabilities(Invoke inv, PhotoKind kind) {
  Call call{std::move(inv), kind};
  auto p = prologue<Broker, 0>(call, {});
  if (!p) return;
  call.ok(capabilities_record(kind));
}

rt::Task<Result<Json>> begin_body(BrokerPtr broker, std::string operation_id_text) {
  auto bridge = enabled_check(*broker);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto operation_id = session_id(operation_id_text);
  if (!operation_id) co_return std::unexpected(Code::InvalidRequest);
  auto reading = broker->host_clock->monotonic_nanos();
  // Without a host clock reading no host deadline can be set; answered as DrainerStopped.
  if (!reading) co_return std::unexpected(Code::DrainerStopped);
  const auto host_deadline_after_ttl = host_deadline_after(*reading);
  if (!host_deadline_after_ttl) co_return std::unexpected(Code::InvalidRequest);
  const std::uint64_t host_deadline = *host_deadline_after_ttl;

  // Two deadlines: a local one OPERATION_TTL from now and the host one computed from the host
  // reading.
  auto session =
      std::make_shared<PhotoSession>(broker->now() + OPERATION_TTL, *operation_id, host_deadline);
  SessionPtr replaced;
  {
    auto slot = broker->slot.lock();
    if (!slot) co_return std::unexpected(Code::InvalidRequest);
    const SessionPtr& current = **slot;
    // A slot holding a session that is active and before its deadline, or any step in flight on
    // the broker, makes this Busy; otherwise the old session is swapped out.
    const bool current_live = current && current->active.load(std::memory_order_acquire) &&
                              broker->now() < current->deadline;
    if (current_live || mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
      co_return std::unexpected(Code::Busy);
    replaced = std::exchange(**slot, session);
  }
  // Finished only once the slot lock is released: finishing takes the old
  // session's own locks.
  if (replaced) finish_photo_session(broker, replaced, PhotoPhase::Expired);
  spawn_expiry(broker, session);

  const std::string host_deadline_text = decimal_text(host_deadline);
  // A fresh random generation goes with the request, but the key recorded below is the one the
  // reservation returns.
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
    if (*id != session->operation_id) return std::unexpected(Code::InvalidResponse);
    {
      // The key is stored before the remaining checks, so a failure after this still leaves
      // finish_photo_session a key to send the native cancel to.
      auto key = session->live_key.lock();
      if (!key) return std::unexpected(Code::InvalidRequest);
      **key = LiveKey{*id, *gen};
    }
    if (reservation->host_deadline != host_deadline_text)
      return std::unexpected(Code::InvalidResponse);
    if (reservation->max_pages != max_pages(broker->kind))
      return std::unexpected(Code::InvalidResponse);
    // Liveness and the host clock are read again after the reply, so a reservation that arrives
    // too late is Expired.
    if (!photo_live_check(*broker, session)) return std::unexpected(Code::Expired);
    auto last = broker->host_clock->monotonic_nanos();
    if (!last || *last >= host_deadline) return std::unexpected(Code::Expired);
    Json r = Json::object();
    r[ARG_OPERATION_ID] = id->canonical();
    r[ARG_GENERATION] = gen->canonical();
    r["maxPages"] = max_pages(broker->kind);
    r["remainingMs"] = remaining_ms(last, host_deadline, broker->now(), session->deadline);
    return r;
  }();
  // Any failure ends the session as Failed.
  if (!checked) finish_photo_session(broker, session, PhotoPhase::Failed);
  co_return checked;
}

template <class Broker>
rt::Task<void> begin(Invoke inv, PhotoKind kind) {
  Call call{std::move(inv), kind};
  auto p = prologue<Broker, 1>(call, {ARG_OPERATION_ID});
  if (!p) co_return;
  auto task = begin_body(std::move(p->first), std::move(p->second[0]));
  auto r = co_await std::move(task);
  if (!r) co_return call.fail(r.error());
  call.ok(std::move(*r));
}

rt::Task<Result<Json>> activate_body(BrokerPtr broker, std::string operation_id,
                                     std::string generation) {
  auto bridge = enabled_check(*broker);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto session = find_photo_session(*broker, operation_id, generation);
  if (!session) co_return std::unexpected(session.error());
  auto claim = claim_step(*session);
  if (!claim) co_return std::unexpected(claim.error());
  {
    auto state = (*session)->state.lock();
    if (!state) co_return std::unexpected(Code::InvalidRequest);
    // Activation is accepted only from Reserved.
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
    // A report that is still Reserved is refused.
    if (!report || report->phase == PhotoPhase::Reserved)
      return std::unexpected(Code::InvalidResponse);
    return apply_photo_report(*broker, *session, *report);
  }();
  // Busy means another step held the flag; the session is left as it is.
  if (!answered && answered.error() != Code::Busy)
    finish_photo_session(broker, *session, PhotoPhase::Failed);
  co_return answered;
}

rt::Task<Result<Json>> status_body(BrokerPtr broker, std::string operation_id,
                                   std::string generation) {
  auto session = find_photo_session(*broker, operation_id, generation);
  if (!session) co_return std::unexpected(session.error());
  auto claim = claim_step(*session);
  if (!claim) co_return std::unexpected(claim.error());
  // Status does not require the broker to be enabled: a disabled broker answers from the local
  // record without asking the bridge.
  if (photo_live_check(*broker, *session)) {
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
  if ((*session)->active.load(std::memory_order_acquire))
    finish_photo_session(broker, *session, PhotoPhase::Expired);
  co_return photo_session_receipt(**session);
}

// The checks of a read result; any failure loses the result.
bool read_result_sound(const PhotoReadResult& result, const LiveKey& key, const PhotoFile& kept,
                       PhotoKind kind, std::vector<std::uint8_t>& bytes) {
  if (!key_matches(result.operation_id, result.generation, key)) return false;
  auto file = validate_photo_file(result.file, kind);
  if (!file || *file != kept) return false;
  const std::string& text = result.content_base64;
  if (text.size() > MAX_READ_BASE64_CHARS) return false;
  // Padded base64 length: 4 times the byte count divided by 3, rounded up; 10 bytes need 4 × 4 =
  // 16 characters.
  if (text.size() != 4 * ((kept.byte_length + 2) / 3)) return false;
  auto decoded = support::base64_decode(text);
  if (!decoded || decoded->size() != kept.byte_length) return false;
  if (sha256_hex(*decoded) != kept.sha256) return false;
  if (kept.mime == MIME_PNG) {
    // The decoded bytes must begin with these eight bytes.
    static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (decoded->size() < sizeof kPng ||
        !std::equal(std::begin(kPng), std::end(kPng), decoded->begin()))
      return false;
  } else {
    const auto& d = *decoded;
    // Otherwise JPEG: at least four bytes, with fixed values in the first two and the last two.
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[d.size() - 2] != 0xFF ||
        d[d.size() - 1] != 0xD9)
      return false;
  }
  // bytes is written only when every check passed.
  bytes = std::move(*decoded);
  return true;
}

rt::Task<Result<Json>> read_body(BrokerPtr broker, std::string operation_id, std::string generation,
                                 std::string ticket_text) {
  auto bridge = enabled_check(*broker);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto session = find_photo_session(*broker, operation_id, generation);
  if (!session) co_return std::unexpected(session.error());
  auto claim = claim_step(*session);
  if (!claim) co_return std::unexpected(claim.error());
  if (!photo_live_check(*broker, *session)) {
    finish_photo_session(broker, *session, PhotoPhase::Expired);
    co_return std::unexpected(Code::Expired);
  }
  auto ticket = session_id(ticket_text);
  if (!ticket) co_return std::unexpected(Code::InvalidRequest);
  const std::string canonical_ticket = ticket->canonical();
  // Checked before the ticket is spent, so a Busy answer leaves the ticket readable.
  if (mw::is_in_flight(*broker->busy, mw::InFlightFlag::Step))
    co_return std::unexpected(Code::Busy);

  PhotoFile kept;
  bool dead = false;
  {
    auto state = (*session)->state.lock();
    if (!state) co_return std::unexpected(Code::InvalidRequest);
    auto& st = **state;
    // Each ticket is read once: it is recorded before the bridge call, so a read that fails still
    // spends it.
    if (st.phase != PhotoPhase::Ready || st.read_tickets.contains(canonical_ticket))
      co_return std::unexpected(Code::InvalidRequest);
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
  // Without a key the step stays an error and lost() returns below, so *key is reached only when
  // key is present.
  Result<PhotoReply> step = std::unexpected(Code::InvalidRequest);
  if (key) {
    auto stepping =
        native_step(broker, *session, PhotoRequest(ReadRequest{key_texts(*key), canonical_ticket}),
                    PHOTO_READ_BOUND);
    step = co_await std::move(stepping);
  }
  // Any failure from here loses the result: the session ends as Failed and the caller gets
  // ResultLost.
  auto lost = [&]() -> Result<Json> {
    finish_photo_session(broker, *session, PhotoPhase::Failed);
    return std::unexpected(Code::ResultLost);
  };
  if (!step) co_return lost();
  const auto* result = std::get_if<PhotoReadResult>(&*step);
  std::vector<std::uint8_t> bytes;
  if (!result || !read_result_sound(*result, *key, kept, broker->kind, bytes)) co_return lost();

  bool consumed = false;
  bool sound = false;
  {
    auto state = (*session)->state.lock();
    // Re-checked after the bridge call: the session must still be live, still Ready and still hold
    // this ticket.
    if (state && photo_live_check(*broker, *session)) {
      auto& st = **state;
      auto named = [&](const PhotoFile& f) { return f.ticket == canonical_ticket; };
      if (st.phase == PhotoPhase::Ready && std::any_of(st.files.begin(), st.files.end(), named)) {
        sound = true;
        std::erase_if(st.files, named);
        // Reading the last file consumes the session; the wake-up follows once the lock is
        // released.
        if (st.files.empty()) {
          st.phase = PhotoPhase::Consumed;
          (*session)->active.store(false, std::memory_order_release);
          consumed = true;
        }
      }
    }
  }
  if (!sound) co_return lost();
  if (consumed) (*session)->signal_cancel();
  Json r = Json::object();
  r[ARG_OPERATION_ID] = key->operation_id.canonical();
  r[ARG_GENERATION] = key->generation.canonical();
  r["file"] = photo_file_record(kept);
  // The content is returned as the bridge sent it; its decoded bytes were only checked.
  r["contentBase64"] = result->content_base64;
  co_return r;
}

rt::Task<Result<Json>> cancel_body(BrokerPtr broker, std::string operation_id,
                                   std::string generation) {
  // Ids are validated here too, so the answer echoes canonical ids even when no live session
  // matches, with cancelled false.
  auto id = session_id(operation_id);
  auto gen = session_id(generation);
  if (!id || !gen) co_return std::unexpected(Code::InvalidRequest);
  bool cancelled = false;
  if (auto session = find_photo_session(*broker, operation_id, generation)) {
    // Only the call that ended the session says it cancelled it.
    cancelled = finish_photo_session(broker, *session, PhotoPhase::Cancelled);
  }
  Json r = Json::object();
  r[ARG_OPERATION_ID] = id->canonical();
  r[ARG_GENERATION] = gen->canonical();
  r["cancelled"] = cancelled;
  co_return r;
}

// Shared shape of the two-argument commands: prologue, then body, then answer.
template <class Broker>
rt::Task<void> keyed(Invoke inv, PhotoKind kind,
                     rt::Task<Result<Json>> (*body)(BrokerPtr, std::string, std::string)) {
  Call call{std::move(inv), kind};
  auto p = prologue<Broker, 2>(call, {ARG_OPERATION_ID, ARG_GENERATION});
  if (!p) co_return;
  auto task = body(std::move(p->first), std::move(p->second[0]), std::move(p->second[1]));
  auto r = co_await std::move(task);
  if (!r) co_return call.fail(r.error());
  call.ok(std::move(*r));
}

template <class Broker>
rt::Task<void> read(Invoke inv, PhotoKind kind) {
  Call call{std::move(inv), kind};
  auto p = prologue<Broker, 3>(call, {ARG_OPERATION_ID, ARG_GENERATION, ARG_TICKET});
  if (!p) co_return;
  auto task = read_body(std::move(p->first), std::move(p->second[0]), std::move(p->second[1]),
                        std::move(p->second[2]));
  auto r = co_await std::move(task);
  if (!r) co_return call.fail(r.error());
  call.ok(std::move(*r));
}

constexpr PhotoKind kPhotos = PhotoKind::Photos;
constexpr PhotoKind kCamera = PhotoKind::Camera;

}  // namespace

// The photos and camera commands differ only in the broker state type read and the kind passed.
void native_photos_capabilities(Invoke inv) {
  capabilities<NativePhotosBroker>(std::move(inv), kPhotos);
}
rt::Task<void> native_photos_begin(Invoke inv) {
  return begin<NativePhotosBroker>(std::move(inv), kPhotos);
}
rt::Task<void> native_photos_activate(Invoke inv) {
  return keyed<NativePhotosBroker>(std::move(inv), kPhotos, activate_body);
}
rt::Task<void> native_photos_status(Invoke inv) {
  return keyed<NativePhotosBroker>(std::move(inv), kPhotos, status_body);
}
rt::Task<void> native_photos_read(Invoke inv) {
  return read<NativePhotosBroker>(std::move(inv), kPhotos);
}
rt::Task<void> native_photos_cancel(Invoke inv) {
  return keyed<NativePhotosBroker>(std::move(inv), kPhotos, cancel_body);
}

void native_camera_capabilities(Invoke inv) {
  capabilities<NativeCameraBroker>(std::move(inv), kCamera);
}
rt::Task<void> native_camera_begin(Invoke inv) {
  return begin<NativeCameraBroker>(std::move(inv), kCamera);
}
rt::Task<void> native_camera_activate(Invoke inv) {
  return keyed<NativeCameraBroker>(std::move(inv), kCamera, activate_body);
}
rt::Task<void> native_camera_status(Invoke inv) {
  return keyed<NativeCameraBroker>(std::move(inv), kCamera, status_body);
}
rt::Task<void> native_camera_read(Invoke inv) {
  return read<NativeCameraBroker>(std::move(inv), kCamera);
}
rt::Task<void> native_camera_cancel(Invoke inv) {
  return keyed<NativeCameraBroker>(std::move(inv), kCamera, cancel_body);
}

}  // namespace veltaro::core::native_photos
