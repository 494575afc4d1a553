#pragma once
// Photo-library and camera sessions. One session logic runs on two brokers
// of the same shape (photos, camera); they differ in their kind and in what
// follows from it: messages, capability values, file counts and budgets,
// file names and the phases the bridge may report.
//
// The page begins a session, activates it (the platform shows its picker or
// camera), polls its status until the photos are ready, reads each photo
// once by its ticket, and cancels or lets the session expire. Every step
// runs on the platform's `PhotoBridge` through the native wait. This
// desktop has no such bridge: begin, activate and read answer
// "unsupported", and no session is ever created.
//
// Locks: `slot`, `bridge`, a session's `live_key` and `state` are separate
// mutexes, never held across a wait or a bridge call. Where two are held at
// once the order is the session's `state`, then the broker's `slot`; the
// slot lock is innermost, so a session is never finished under it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltaro/build_config.hpp"
#include "veltaro/core/bridged_session.hpp"
#include "veltaro/core/host_clock.hpp"
#include "veltaro/core/native_mobile_wait.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/invoke.hpp"
#include "veltaro/support/uuid.hpp"

namespace veltaro::core::native_photos {

namespace mw = native_mobile_wait;

// ------------------------------------------------------------- constants

inline constexpr std::chrono::seconds PHOTO_STEP_BOUND{12};
inline constexpr std::chrono::seconds PHOTO_READ_BOUND{10};
inline constexpr std::chrono::seconds NATIVE_CANCEL_BOUND{5};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::uint8_t kCapabilitiesVersion = 1;
// The capability record names the platform the bridge would run on.
inline constexpr std::string_view kCapabilitiesPlatform = build::PLATFORM_NAME;
inline constexpr std::uint64_t kMaxOutputBytes = 12582912;  // one photo
inline constexpr std::uint64_t kPhotosMaxPages = 20;
inline constexpr std::uint64_t kCameraMaxPages = 1;
inline constexpr std::uint64_t kPhotosBatchBytes = 104857600;
inline constexpr std::uint64_t kCameraBatchBytes = 12582912;
inline constexpr std::uint64_t kMaxPixelSide = 8192;
inline constexpr std::uint64_t kMaxPixels = 16000000;
inline constexpr std::size_t kMaxReadBase64Chars = 16777216;

inline constexpr std::string_view kMimeJpeg = "image/jpeg";
inline constexpr std::string_view kMimePng = "image/png";

inline constexpr std::string_view kArgOperationId = "operationId";
inline constexpr std::string_view kArgGeneration = "generation";
inline constexpr std::string_view kArgTicket = "ticket";

// Keys of the records the family writes and reads; the argument keys
// above stand for themselves in records too.
inline constexpr std::string_view kKeyVersion = "version";
inline constexpr std::string_view kKeyPlatform = "platform";
inline constexpr std::string_view kKeyImplemented = "implemented";
inline constexpr std::string_view kKeySupported = "supported";
inline constexpr std::string_view kKeyHardwareValidated = "hardwareValidated";
inline constexpr std::string_view kKeyMaxPages = "maxPages";
inline constexpr std::string_view kKeyMaxOutputBytes = "maxOutputBytes";
inline constexpr std::string_view kKeyMaxBatchBytes = "maxBatchBytes";
inline constexpr std::string_view kKeyTtlMs = "ttlMs";
inline constexpr std::string_view kKeyRemainingMs = "remainingMs";
inline constexpr std::string_view kKeyPhase = "phase";
inline constexpr std::string_view kKeyFiles = "files";
inline constexpr std::string_view kKeyFile = "file";
inline constexpr std::string_view kKeyContentBase64 = "contentBase64";
inline constexpr std::string_view kKeyCancelled = "cancelled";
inline constexpr std::string_view kKeyCode = "code";
inline constexpr std::string_view kKeyMessage = "message";
inline constexpr std::string_view kKeyIndex = "index";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyMime = "mime";
inline constexpr std::string_view kKeyByteLength = "byteLength";
inline constexpr std::string_view kKeyWidth = "width";
inline constexpr std::string_view kKeyHeight = "height";
inline constexpr std::string_view kKeySha256 = "sha256";

// ----------------------------------------------------------------- kinds

enum class PhotoKind : std::uint8_t { Photos = 0, Camera = 1 };

std::uint64_t max_pages(PhotoKind kind);
std::uint64_t batch_budget(PhotoKind kind);

enum class PhotoPhase : std::uint8_t {
  Reserved = 0,
  Picking = 1,
  Loading = 2,
  Permission = 3,
  Preview = 4,
  Capturing = 5,
  Normalizing = 6,
  Ready = 7,
  Consumed = 8,
  Cancelled = 9,
  Expired = 10,
  Failed = 11,
};

std::string_view phase_text(PhotoPhase phase);
unsigned phase_rank(PhotoPhase phase);
bool is_terminal(PhotoPhase phase);
// Whether the bridge of this kind may report the phase.
bool phase_allowed(PhotoKind kind, PhotoPhase phase);

// ----------------------------------------------------------------- errors

enum class PhotoErrorCode : std::uint8_t {
  Unsupported = 0,
  InvalidRequest = 1,
  Busy = 2,
  Cancelled = 3,
  Expired = 4,
  InvalidResponse = 5,
  DrainerStopped = 6,
  ResultLost = 7,
};

std::string_view code_text(PhotoErrorCode code);
std::string_view photo_message(PhotoErrorCode code);
std::string_view camera_message(PhotoErrorCode code);
std::string_view message_for(PhotoKind kind, PhotoErrorCode code);

// An error as the bridge answers it. Only its code is used: the page gets
// the family's own text, never the platform's.
struct PhotoError {
  PhotoErrorCode code = PhotoErrorCode::InvalidResponse;
  std::string message;
};

// {"code", "message"} with the kind's fixed text.
shell::Json photo_error_record(PhotoKind kind, PhotoErrorCode code);

// ------------------------------------------------------------------ files

struct PhotoFile {
  std::string ticket;
  std::uint64_t index = 0;
  std::string name;
  std::string mime;
  std::uint64_t byte_length = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::string sha256;
  friend bool operator==(const PhotoFile&, const PhotoFile&) = default;
};

shell::Json photo_file_record(const PhotoFile& file);

// The checks every reported file must pass; the file with its ticket in
// canonical form, or "invalidResponse".
[[nodiscard]] std::expected<PhotoFile, PhotoErrorCode> validate_photo_file(const PhotoFile& file,
                                                                           PhotoKind kind);

// ------------------------------------------------------------ the bridge

// Texts of an operation's key on the bridge: canonical UUID texts.
struct KeyTexts {
  std::string operation_id;
  std::string generation;
};

struct BeginRequest {
  std::string operation_id;
  std::string proposed_generation;
  std::string host_deadline;  // decimal nanoseconds
};
struct ActivateRequest {
  KeyTexts key;
};
struct StatusRequest {
  KeyTexts key;
};
struct ReadRequest {
  KeyTexts key;
  std::string ticket;
};
struct CancelRequest {
  KeyTexts key;
};
using PhotoRequest =
    std::variant<BeginRequest, ActivateRequest, StatusRequest, ReadRequest, CancelRequest>;

struct PhotoReservation {
  std::string operation_id;
  std::string generation;
  std::string host_deadline;
  std::uint64_t max_pages = 0;
};
struct PhotoReport {
  std::string operation_id;
  std::string generation;
  std::vector<PhotoFile> files;
  PhotoPhase phase = PhotoPhase::Reserved;
};
struct PhotoReadResult {
  std::string operation_id;
  std::string generation;
  PhotoFile file;
  std::string content_base64;
};
using PhotoReply = std::variant<PhotoReservation, PhotoReport, PhotoReadResult>;
using PhotoOutcome = std::expected<PhotoReply, PhotoError>;

// The platform side. `call` runs on the async runtime and may never
// complete.
class PhotoBridge {
 public:
  virtual ~PhotoBridge() = default;
  virtual rt::Task<PhotoOutcome> call(PhotoRequest request) = 0;
};

// -------------------------------------------------------------- sessions

using bridged::LiveKey;

struct PhotoSessionState {
  std::vector<PhotoFile> files;
  std::set<std::string> read_tickets;
  bool files_fixed = false;
  PhotoPhase phase = PhotoPhase::Reserved;
};

struct PhotoSession {
  PhotoSession(rt::Clock::time_point deadline, support::Uuid operation_id,
               std::uint64_t host_deadline_ns);

  const rt::Clock::time_point deadline;
  const support::Uuid operation_id;
  const std::uint64_t host_deadline_ns;
  rt::Guarded<std::optional<LiveKey>> live_key;
  rt::Guarded<PhotoSessionState> state;
  bridged::SessionFlags flags;
};

// The shared record behind both brokers.
struct MediaBroker {
  MediaBroker(PhotoKind kind, std::shared_ptr<const HostClock> host_clock);

  const PhotoKind kind;
  std::atomic<bool> enabled{false};
  rt::Guarded<std::shared_ptr<PhotoBridge>> bridge;
  const std::shared_ptr<const HostClock> host_clock;
  rt::Guarded<std::shared_ptr<PhotoSession>> slot;
  const std::shared_ptr<mw::BridgeBusyCell> busy;
  // The product's clock; tests inject their own.
  mw::WaitTiming timing;

  rt::Clock::time_point now() const { return timing.source().now(); }
};

// Both brokers are built here, empty and not enabled, around the host
// clock stub of the platform.
std::shared_ptr<MediaBroker> new_media_broker(std::shared_ptr<const HostClock> host_clock,
                                              PhotoKind kind);

// The managed states: handles to one shared record each.
struct NativePhotosBroker {
  std::shared_ptr<MediaBroker> media;
};
struct NativeCameraBroker {
  std::shared_ptr<MediaBroker> media;
};

// The fixed capability record of the kind.
shell::Json capabilities_record(PhotoKind kind);

// ---------------------------------------------------------------- commands

void native_photos_capabilities(shell::Invoke inv);
rt::Task<void> native_photos_begin(shell::Invoke inv);
rt::Task<void> native_photos_activate(shell::Invoke inv);
rt::Task<void> native_photos_status(shell::Invoke inv);
rt::Task<void> native_photos_read(shell::Invoke inv);
rt::Task<void> native_photos_cancel(shell::Invoke inv);

void native_camera_capabilities(shell::Invoke inv);
rt::Task<void> native_camera_begin(shell::Invoke inv);
rt::Task<void> native_camera_activate(shell::Invoke inv);
rt::Task<void> native_camera_status(shell::Invoke inv);
rt::Task<void> native_camera_read(shell::Invoke inv);
rt::Task<void> native_camera_cancel(shell::Invoke inv);

#ifdef VELTARO_TEST_SEAMS
// Test builds only: a broker with a bridge, a host clock and a clock of
// the test's choosing. Release builds have no way to install a bridge.
namespace test {
std::shared_ptr<MediaBroker> make_media_broker(PhotoKind kind, std::shared_ptr<PhotoBridge> bridge,
                                               std::shared_ptr<const HostClock> host_clock,
                                               mw::WaitTiming timing, bool enabled);
}  // namespace test
#endif

}  // namespace veltaro::core::native_photos
