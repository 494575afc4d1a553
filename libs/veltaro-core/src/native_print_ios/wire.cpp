// The print error table and the error record the page reads.
#include <string>

#include "internal.hpp"

namespace veltaro::core::native_print_ios {

using namespace detail;

// Relies on PrintPhase's numeric order: every phase whose value is 4 or more counts as terminal,
// and any phase below 4 does not.
bool is_terminal(PrintPhase phase) { return static_cast<std::uint8_t>(phase) >= 4; }

namespace {
struct ErrorRow {
  std::string_view code;
  std::string_view message;
};
// code_text and message_text index this table by a Code's numeric value, so row i must hold the
// code and message for the Code whose value is i.
constexpr ErrorRow kErrors[] = {
    {"unsupported", "当前设备的系统打印尚未启用"},
    {"invalidRequest", "本次打印操作无效或已失效"},
    {"invalidResponse", "无法验证系统打印回执，请核对打印状态"},
    {"busy", "原打印操作仍在处理中，请稍后核对状态"},
    {"expired", "本次打印已过期；可能提交的作业不能据此撤回"},
    {"cancelled", "已停止本地打印操作；不撤回可能已提交的作业"},
    {"unavailable", "系统打印服务当前不可用"},
};
}  // namespace

std::string_view code_text(Code code) { return kErrors[static_cast<std::size_t>(code)].code; }
std::string_view message_text(Code code) { return kErrors[static_cast<std::size_t>(code)].message; }

// The message is looked up by code in the table; the only other thing taken from the error is its
// may-have-submitted flag.
Json print_error_record(const PrintError& error) {
  Json r = Json::object();
  r[kKeyCode] = std::string(code_text(error.code));
  r[kKeyMessage] = std::string(message_text(error.code));
  r[kKeyMayHaveSubmitted] = error.may_have_submitted;
  return r;
}

}  // namespace veltaro::core::native_print_ios
