#pragma once
// Who may call the system-http plugin and which requests the page may make;
// the plugin's records and its error codes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltaro/shell/invoke.hpp"
#include "veltaro/support/json.hpp"

namespace veltaro::plugins::system_http {

using Json = support::Json;

// ------------------------------------------------------------------ errors

// The plugin's one error family; each answers as its bare code text.
enum class SystemHttpError {
  InvalidRequest,
  Cancelled,
  Timeout,
  Network,
  Redirect,
  ImageTooLarge,
  InvalidResponse,
};

inline constexpr std::string_view kCodeInvalidRequest = "SYSTEM_HTTP_INVALID_REQUEST";
inline constexpr std::string_view kCodeCancelled = "SYSTEM_HTTP_CANCELLED";
inline constexpr std::string_view kCodeTimeout = "SYSTEM_HTTP_TIMEOUT";
inline constexpr std::string_view kCodeNetwork = "SYSTEM_HTTP_NETWORK";
inline constexpr std::string_view kCodeRedirect = "SYSTEM_HTTP_REDIRECT";
inline constexpr std::string_view kCodeImageTooLarge = "SYSTEM_HTTP_IMAGE_TOO_LARGE";
inline constexpr std::string_view kCodeInvalidResponse = "SYSTEM_HTTP_INVALID_RESPONSE";

std::string_view code_text(SystemHttpError error);

// The code a transport failure object {"error": code} stands for: the five
// codes the transport may legitimately report pass through; anything else
// (no member, not a text, another text, also the request refusal) is
// "SYSTEM_HTTP_NETWORK".
SystemHttpError system_http_error_code(const Json& value);

// -------------------------------------------------------------- JSON keys

namespace key {
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kMethod = "method";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kBodyBase64 = "bodyBase64";
inline constexpr std::string_view kTimeoutMs = "timeoutMs";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kStatusText = "statusText";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kDataBase64 = "dataBase64";
// Command arguments.
inline constexpr std::string_view kRequestArg = "request";
inline constexpr std::string_view kOnEventArg = "onEvent";
inline constexpr std::string_view kIdArg = "id";
}  // namespace key

// --------------------------------------------------------------- records

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The argument "request" of fetch and stream.
struct Request {
  std::string id;
  std::string url;
  std::string method;
  HeaderList headers;
  std::optional<std::string> body_base64;
  std::uint64_t timeout_ms = 0;
};

// Reads the record: exactly its fields ("bodyBase64" may be absent or
// null), each of its type. On failure a description for the shell's
// invalid-arguments text; it never echoes a value the page sent.
[[nodiscard]] std::expected<Request, std::string> read_request(const Json& value);

// The record as the transport reads it, fields in order, "bodyBase64" null
// when the page sent none.
Json write_request(const Request& request);

// The answer of fetch.
struct Response {
  std::uint16_t status = 0;
  std::string status_text;
  std::string url;
  HeaderList headers;
  std::string body_base64;
};

// The answer of stream: the response head.
struct StreamHead {
  std::uint16_t status = 0;
  std::string status_text;
  std::string url;
  HeaderList headers;
};

// Read from the transport's result and head JSON: an object with exactly
// the record's fields, or an array of them in order.
[[nodiscard]] std::optional<Response> read_response(const Json& value);
[[nodiscard]] std::optional<StreamHead> read_stream_head(const Json& value);
Json write_response(const Response& response);
Json write_stream_head(const StreamHead& head);

// ------------------------------------------------------------------ policy

// The plugin's edition table, keyed by the bundle identifier.
enum class Role { Teacher, Student, Parent, School };
std::string_view role_text(Role role);
[[nodiscard]] std::optional<Role> role_for_bundle_identifier(std::string_view bundle_identifier);

inline constexpr std::string_view kMainWindowLabel = "main";

// Largest "timeoutMs" per command.
inline constexpr std::uint64_t FETCH_MAX_TIMEOUT_MS = 15000;
inline constexpr std::uint64_t STREAM_MAX_TIMEOUT_MS = 90000;

// The caller gate of every command: the calling window must be "main" and
// the build's bundle identifier one of the four editions.
[[nodiscard]] std::expected<Role, SystemHttpError> system_http_caller_role(
    const shell::Window* window, std::string_view bundle_identifier);

// 36 characters, a hyphenated UUID of any version and letter case, not nil.
bool is_valid_request_id(std::string_view text);

// The request policy: id, time-out, method and URL (the transport alone
// checks headers and body). Pure.
[[nodiscard]] std::expected<void, SystemHttpError> check_system_http_request(
    const Request& request, Role role, std::uint64_t max_timeout_ms);

}  // namespace veltaro::plugins::system_http
