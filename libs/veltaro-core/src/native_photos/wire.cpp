// The photo and camera tables (phases, error codes and messages) and the
// records the page reads.
#include <string>

#include "internal.hpp"

namespace veltaro::core::native_photos {

using namespace detail;

// ---------------------------------------------------------------- tables

std::uint64_t max_pages(PhotoKind kind) {
  // Camera gets the camera limit; any other kind, Photos included, gets the photos limit.
  // batch_budget below picks its byte budget the same way.
  return kind == PhotoKind::Camera ? kCameraMaxPages : kPhotosMaxPages;
}
std::uint64_t batch_budget(PhotoKind kind) {
  return kind == PhotoKind::Camera ? kCameraBatchBytes : kPhotosBatchBytes;
}

namespace {
// A phase's wire text and its rank. Ranks are not unique: picking and permission share 1, loading
// and preview share 2, and the three failure endings share 7. Only their order matters.
struct PhaseRow {
  std::string_view text;
  unsigned rank;
};
// Indexed by the PhotoPhase value, with no bounds check, so rows must stay in enum order. A phase
// added to the enum needs a row here at the same place.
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
// Indexed by the Code value, so rows must follow Code's order. from_bridge in session.cpp turns
// any code above ResultLost into InvalidResponse, which keeps bridge codes within these eight
// rows.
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
// Used to refuse backward moves. For example, loading (2) after picking (1) passes, and picking
// after loading is refused by apply_photo_report.
unsigned phase_rank(PhotoPhase phase) { return kPhases[static_cast<std::size_t>(phase)].rank; }
// Relies on consumed, cancelled, expired and failed being the last enum values, as the table order
// shows.
bool is_terminal(PhotoPhase phase) { return phase >= PhotoPhase::Consumed; }

// Picking and loading belong only to Photos. Permission, preview and capturing belong only to
// Camera. Reserved, normalizing, ready and the endings are open to both kinds.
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
  r[kKeyCode] = std::string(code_text(code));
  r[kKeyMessage] = std::string(message_for(kind, code));
  return r;
}

Json photo_file_record(const PhotoFile& f) {
  Json r = Json::object();
  r[kArgTicket] = f.ticket;
  r[kKeyIndex] = f.index;
  r[kKeyName] = f.name;
  r[kKeyMime] = f.mime;
  r[kKeyByteLength] = f.byte_length;
  r[kKeyWidth] = f.width;
  r[kKeyHeight] = f.height;
  r[kKeySha256] = f.sha256;
  return r;
}

// implemented and supported are fixed false here. ttlMs is OPERATION_TTL converted to whole
// milliseconds.
Json capabilities_record(PhotoKind kind) {
  Json r = Json::object();
  r[kKeyVersion] = kCapabilitiesVersion;
  r[kKeyPlatform] = std::string(kCapabilitiesPlatform);
  r[kKeyImplemented] = false;
  r[kKeySupported] = false;
  r[kKeyHardwareValidated] = false;
  r[kKeyMaxPages] = max_pages(kind);
  r[kKeyMaxOutputBytes] = kMaxOutputBytes;
  r[kKeyMaxBatchBytes] = batch_budget(kind);
  r[kKeyTtlMs] = static_cast<std::uint64_t>(std::chrono::milliseconds(OPERATION_TTL).count());
  return r;
}

}  // namespace veltaro::core::native_photos
