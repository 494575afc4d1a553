#pragma once
// Sign-in with the platform account. This build configures no sign-in
// service: the capability record says so and a valid authorization request
// is refused with "APPLE_SIGN_IN_NOT_CONFIGURED". What stands is the guard in
// front of the service: which editions, which window and which page origin
// may ask, and the exact form of a request's nonce and state.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/invoke.hpp"

namespace veltaro::sign_in {

inline constexpr std::string_view kCmdCapabilities = "native_apple_sign_in_capabilities";
inline constexpr std::string_view kCmdAuthorize = "native_apple_sign_in_authorize";

// Editions admitted to sign in (exact, case-sensitive).
inline constexpr std::array<std::string_view, 2> kSignInEditions = {"com.kestrix.veltaro.teacher",
                                                                    "com.kestrix.veltaro.student"};
inline constexpr std::string_view kSignInWindowLabel = "main";
inline constexpr std::string_view kSignInPageHost = "localhost";

inline constexpr std::string_view kErrInvalidWindow = "APPLE_SIGN_IN_INVALID_WINDOW";
inline constexpr std::string_view kErrInvalidRequest = "APPLE_SIGN_IN_INVALID_REQUEST";
inline constexpr std::string_view kErrNotConfigured = "APPLE_SIGN_IN_NOT_CONFIGURED";

inline constexpr std::string_view kArgRequest = "request";
inline constexpr std::string_view kFieldNonce = "nonce";
inline constexpr std::string_view kFieldState = "state";

inline constexpr std::string_view kKeySupported = "supported";
inline constexpr std::string_view kKeyAvailable = "available";
inline constexpr std::string_view kKeyReason = "reason";
inline constexpr std::string_view kKeyBundleId = "bundleId";
inline constexpr std::string_view kReasonNotConfigured = "notConfigured";

inline constexpr std::size_t kNonceLength = 64;
inline constexpr std::size_t kStateMinLength = 32;
inline constexpr std::size_t kStateMaxLength = 128;

// The application's bundle identifier as managed state: the commands read
// it from here (the application registers it from its context).
struct BundleIdentity {
  std::string bundle_id;
};

struct AuthorizeRequest {
  std::string nonce;
  std::string state;
};

// Reads the "request" object: exactly "nonce" and "state", both texts.
// The error is the reader's description for the shell's argument text.
[[nodiscard]] std::expected<AuthorizeRequest, std::string> read_authorize_request(
    const shell::Json& value);

bool is_sign_in_edition(std::string_view bundle_id);
// The app's own page: the app scheme, host "localhost", no credentials, no
// port. Anything that does not read as such an address fails.
bool is_app_page_url(std::string_view url);
// 64 lower-case hexadecimal digits.
bool is_valid_nonce(std::string_view nonce);
// 32 to 128 of A-Z, a-z, 0-9, "-" and "_".
bool is_valid_state(std::string_view state);

// The caller check without the address query: edition, window label and
// the address the window reported (an error when it reported none).
[[nodiscard]] std::expected<std::string, std::string_view> check_sign_in_caller_with(
    std::string_view bundle_id, std::string_view window_label,
    const std::expected<std::string, std::string>& url);

// Asks the window for its address (answered at once, from any thread) and
// applies the checks above.
[[nodiscard]] std::expected<std::string, std::string_view> check_sign_in_caller(
    const shell::Window& window, std::string_view bundle_id);

shell::Json capabilities_record(std::string_view bundle_id);

// The commands (dispatcher rows 1 and 2), each run as its own task.
rt::Task<void> native_apple_sign_in_capabilities(shell::Invoke inv);
rt::Task<void> native_apple_sign_in_authorize(shell::Invoke inv);

}  // namespace veltaro::sign_in
