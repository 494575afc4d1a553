// The scan family's records.
#include "veltaro/core/native_lan/scan_wire.hpp"

#include "keys.hpp"
#include "veltaro/build_config.hpp"

namespace veltaro::core::native_lan {

using detail::kKeyGeneration;
using detail::kKeyHardwareValidated;
using detail::kKeyHeight;
using detail::kKeyLimitations;
using detail::kKeyOperationId;
using detail::kKeyPlatform;
using detail::kKeyWidth;
using support::Json;

namespace {

// These keys are local to the scan records. The shared keys come from detail.
constexpr std::string_view kKeyCode = "code";
constexpr std::string_view kKeyJobMayHaveStarted = "jobMayHaveStarted";
constexpr std::string_view kKeyStatus = "status";
constexpr std::string_view kKeyDpi = "dpi";
constexpr std::string_view kKeyColorMode = "colorMode";
constexpr std::string_view kKeyDocumentFormatExt = "documentFormatExt";
constexpr std::string_view kKeyTargetDpi = "targetDpi";
constexpr std::string_view kKeyReason = "reason";
constexpr std::string_view kKeyProfileIndex = "profileIndex";
constexpr std::string_view kKeyPrepareImplemented = "prepareImplemented";
constexpr std::string_view kKeySupported = "supported";

// These fixed limitation texts are published, in this order, by scan_capabilities_json.
constexpr std::string_view kLimitations[] = {
    "单页 Platen/JPEG 候选；真实扫描提交保持关闭",
    "不支持 ADF、双面、TLS、IPv6 或自动重试",
    "不会上传、注册学校设备或声称取消了硬件作业",
};

}  // namespace

std::string_view scan_status_text(ScanStatus status) {
  // The status value is used directly as an index, so these ten texts must follow ScanStatus's
  // enumerator order.
  static constexpr std::string_view kTexts[] = {"new",     "preparing", "prepared",  "revalidating",
                                                "posting", "reading",   "completed", "cancelled",
                                                "failed",  "unknown"};
  return kTexts[static_cast<std::size_t>(status)];
}

// An error record carries only the error code and whether a job may have started, with no
// operation ids.
Json scan_error_json(const ScanError& e) {
  Json j = Json::object();
  j[kKeyCode] = scan_error_code(e.kind);
  j[kKeyJobMayHaveStarted] = e.job_may_have_started;
  return j;
}

// The receipt reports its status as one of the lowercase texts above, not as a number.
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

// The scan capabilities are fixed: prepare is implemented, while supported and hardwareValidated
// are both false whatever the platform. Only the platform name comes from the build.
Json scan_capabilities_json() {
  Json j = Json::object();
  j[kKeyPlatform] = build::PLATFORM_NAME;
  j[kKeyPrepareImplemented] = true;
  j[kKeySupported] = false;
  j[kKeyHardwareValidated] = false;
  j[kKeyLimitations] = Json::array();
  for (auto t : kLimitations) j[kKeyLimitations].push_back(t);
  return j;
}

}  // namespace veltaro::core::native_lan
