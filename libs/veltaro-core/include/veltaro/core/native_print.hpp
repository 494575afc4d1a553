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
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view ERR_NOT_MAIN_WINDOW = "仅 Veltaro 主窗口可执行打印操作";
// The message names the platform, so it carries this build's platform name.
inline const std::string ERR_NOT_ENABLED =
    std::string(build::PLATFORM_NAME) + " 系统打印候选尚未完成原生面板拦截验收，暂未启用";
inline constexpr std::string_view ERR_STATE_UNAVAILABLE = "打印会话状态不可用";
inline const std::string& LIMITATION_NOT_ENABLED = ERR_NOT_ENABLED;
inline constexpr std::string_view LIMITATION_SYSTEM_PRINT_ONLY =
    "只使用系统打印；系统接受不代表已经出纸，取消本地等待不撤销已提交作业";
inline constexpr std::string_view CANCEL_UNKNOWN = "unknown";
inline constexpr std::string_view CANCEL_NOT_FOUND = "not_found";
inline constexpr std::uint64_t MAX_PDF_BYTES = 33554432;
inline constexpr std::uint64_t MAX_PAGES = 1000;

inline constexpr std::string_view KEY_PLATFORM = "platform";
inline constexpr std::string_view KEY_SUPPORTED = "supported";
inline constexpr std::string_view KEY_MAX_PDF_BYTES = "maxPdfBytes";
inline constexpr std::string_view KEY_MAX_PAGES = "maxPages";
inline constexpr std::string_view KEY_LIMITATIONS = "limitations";

inline constexpr std::string_view ARG_OPERATION_ID = "operationId";
inline constexpr std::string_view ARG_TITLE = "title";
inline constexpr std::string_view ARG_CONTENT_BASE64 = "contentBase64";
inline constexpr std::string_view ARG_SHA256 = "sha256";
inline constexpr std::string_view ARG_TICKET = "ticket";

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
