#pragma once
// Desktop printing. This build offers no desktop print service: the
// capability record says so, selecting settings and committing a job are
// refused with the not-enabled message once the calling window is checked,
// and a cancel answers from the operation id alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "veltaro/build_config.hpp"
#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/invoke.hpp"

namespace veltaro::core::native_print {

// Texts, codes and keys of the family.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kErrNotMainWindow = "仅 Veltaro 主窗口可执行打印操作";
// The message names the platform, so it carries this build's platform name.
inline const std::string kErrNotEnabled =
    std::string(build::PLATFORM_NAME) + " 系统打印候选尚未完成原生面板拦截验收，暂未启用";
inline constexpr std::string_view kErrStateUnavailable = "打印会话状态不可用";
inline const std::string& kLimitationNotEnabled = kErrNotEnabled;
inline constexpr std::string_view kLimitationSystemPrintOnly =
    "只使用系统打印；系统接受不代表已经出纸，取消本地等待不撤销已提交作业";
inline constexpr std::string_view kCancelUnknown = "unknown";
inline constexpr std::string_view kCancelNotFound = "not_found";
inline constexpr std::uint64_t kMaxPdfBytes = 33554432;
inline constexpr std::uint64_t kMaxPages = 1000;

inline constexpr std::string_view kKeyPlatform = "platform";
inline constexpr std::string_view kKeySupported = "supported";
inline constexpr std::string_view kKeyMaxPdfBytes = "maxPdfBytes";
inline constexpr std::string_view kKeyMaxPages = "maxPages";
inline constexpr std::string_view kKeyLimitations = "limitations";

inline constexpr std::string_view kArgOperationId = "operationId";
inline constexpr std::string_view kArgTitle = "title";
inline constexpr std::string_view kArgContentBase64 = "contentBase64";
inline constexpr std::string_view kArgSha256 = "sha256";
inline constexpr std::string_view kArgTicket = "ticket";

// The desktop-print state. No command of this build starts a print
// operation or records a job, so it stays empty; the cancel still takes its
// lock, so a broken state is reported rather than ignored.
struct PrintSessions {};

class NativePrintBroker {
 public:
  rt::Guarded<PrintSessions>& sessions() { return sessions_; }

 private:
  rt::Guarded<PrintSessions> sessions_;
};

// The capability record (keys in order).
shell::Json print_capabilities_record();

// "unknown" for any text that parses as a version-4 id in any accepted
// form, "not_found" otherwise.
std::string_view cancel_answer_for(std::string_view operation_id);

// The commands (dispatcher rows 10 to 13).
void native_print_capabilities(shell::Invoke inv);
rt::Task<void> native_select_print_settings(shell::Invoke inv);
rt::Task<void> native_commit_print(shell::Invoke inv);
void native_cancel_print(shell::Invoke inv);

}  // namespace veltaro::core::native_print
