#pragma once
// The error value of every LAN command: a code and the fixed message chosen
// from the code alone.
#include <string>
#include <string_view>

#include "veltaro/support/json.hpp"

namespace veltaro::core::native_lan {

inline constexpr std::string_view kCodeUnsupportedPlatform = "UNSUPPORTED_PLATFORM";
inline constexpr std::string_view kCodeForegroundRequired = "FOREGROUND_REQUIRED";
inline constexpr std::string_view kCodeInvalidAddress = "INVALID_ADDRESS";
inline constexpr std::string_view kCodeNetworkUnavailable = "NETWORK_UNAVAILABLE";
inline constexpr std::string_view kCodeNetworkChanged = "NETWORK_CHANGED";
inline constexpr std::string_view kCodeLocalNetworkDenied = "LOCAL_NETWORK_DENIED";
inline constexpr std::string_view kCodeBusy = "BUSY";
inline constexpr std::string_view kCodeInvalidOperation = "INVALID_OPERATION";
inline constexpr std::string_view kCodeInvalidTicket = "INVALID_TICKET";
inline constexpr std::string_view kCodeCancelled = "CANCELLED";
inline constexpr std::string_view kCodeTimeout = "TIMEOUT";
inline constexpr std::string_view kCodeInvalidCapabilities = "INVALID_CAPABILITIES";
inline constexpr std::string_view kCodeHttpRejected = "HTTP_REJECTED";
inline constexpr std::string_view kCodeDiscoveryFailed = "DISCOVERY_FAILED";
inline constexpr std::string_view kCodeTransportFailed = "TRANSPORT_FAILED";
inline constexpr std::string_view kCodeStateUnavailable = "STATE_UNAVAILABLE";

// The message every code outside the table carries.
inline constexpr std::string_view kMessageGeneric = "本地设备操作失败；未自动重试";

struct LanError {
  std::string_view code;
  friend bool operator==(const LanError&, const LanError&) = default;
};

// The error of a code (the message follows from the code).
inline LanError lan_error(std::string_view code) { return LanError{code}; }
std::string_view lan_error_message(std::string_view code);
// {"code", "message"} in this order.
support::Json lan_error_json(const LanError& e);

}  // namespace veltaro::core::native_lan
