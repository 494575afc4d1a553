/*
 * Turns an error code into the message shown to the user and packs both into the JSON that a
 * failed command rejects with. The lookup walks a fixed table of code and message rows and falls
 * back to the generic message for any code the table lacks, so an unknown code still gets readable
 * text.
 */
#include "veltaro/core/native_lan/errors.hpp"

namespace veltaro::core::native_lan {

std::string_view lan_error_message(std::string_view code) {
  struct Row {
    std::string_view code, message;
  };
  // Static constexpr, so the table is built once; each code should appear once, since the first
  // matching row wins.
  static constexpr Row kRows[] = {
      {kCodeUnsupportedPlatform, "此平台的原生局域网候选暂不可用或尚未启用；真实设备尚未验收"},
      {kCodeForegroundRequired, "请在 Veltaro 主窗口前台操作"},
      {kCodeInvalidAddress, "请输入同一局域网的 RFC1918 IPv4 地址，可附端口"},
      {kCodeNetworkUnavailable, "未找到可用的本地 IPv4 网络接口"},
      {kCodeNetworkChanged, "网络已变化，请重新发现设备"},
      {kCodeLocalNetworkDenied, "系统拒绝本地网络访问，请检查应用权限"},
      {kCodeBusy, "已有发现会话，请先取消"},
      {kCodeInvalidOperation, "发现会话无效或已过期，请重新发现"},
      {kCodeInvalidTicket, "设备票据无效、已使用或已过期，请重新发现"},
      {kCodeCancelled, "本地网络操作已取消"},
      {kCodeTimeout, "本地网络操作超时；未自动重试"},
      {kCodeInvalidCapabilities, "设备能力响应无效或超出大小限制"},
      {kCodeHttpRejected, "能力读取失败；重定向与非成功响应已拒绝"},
  };
  for (const auto& row : kRows) {
    if (row.code == code) return row.message;
  }
  return kMessageGeneric;
}

// The code is sent as well as its message, so the page can branch on the code while it shows the
// message.
support::Json lan_error_json(const LanError& e) {
  support::Json j = support::Json::object();
  j["code"] = std::string(e.code);
  j["message"] = std::string(lan_error_message(e.code));
  return j;
}

}  // namespace veltaro::core::native_lan
