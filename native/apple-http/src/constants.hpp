#pragma once
// Limits, codes, JSON keys and tables of the transport, each written once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "veltaro/apple_http/timing.hpp"

namespace veltaro::apple_http {

inline constexpr std::uint64_t FETCH_MAX_TIMEOUT_MS = 15000;
inline constexpr std::uint64_t STREAM_MAX_TIMEOUT_MS = 90000;
// Body limit of a buffered request whose "Accept" starts with "image/".
inline constexpr std::int64_t IMAGE_LIMIT = 20971520;
// Most body bytes any buffered response may hold: the largest body the
// transport hands over whole. Past it a non-image body fails.
inline constexpr std::int64_t kBufferedBodyLimit = IMAGE_LIMIT;
// The most a transfer's response heads (interim ones included) may hold:
// field lines, and bytes of head. Far above any real service's head and far
// below what would let a hostile one occupy the transfer thread; past
// either the response is refused as invalid.
inline constexpr std::size_t kMaxHeadFields = 2000;
inline constexpr std::size_t kMaxHeadBytes = 128 * 1024;
inline constexpr std::int64_t STREAM_BUDGET_SUCCESS = 4194304;
inline constexpr std::int64_t STREAM_BUDGET_OTHER = 262144;

// Results of the starting functions.
inline constexpr std::int32_t kStartOk = 0;
inline constexpr std::int32_t kStartInvalid = -1;
inline constexpr std::int32_t kStartNotReserved = -2;
inline constexpr std::int32_t kStartDeadlinePassed = -3;

// Stream event kinds (the position of the case).
inline constexpr std::int32_t kEventHead = 0;
inline constexpr std::int32_t kEventChunk = 1;
inline constexpr std::int32_t kEventDone = 2;

namespace code {
inline constexpr std::string_view kCancelled = "SYSTEM_HTTP_CANCELLED";
inline constexpr std::string_view kTimeout = "SYSTEM_HTTP_TIMEOUT";
inline constexpr std::string_view kRedirect = "SYSTEM_HTTP_REDIRECT";
inline constexpr std::string_view kImageTooLarge = "SYSTEM_HTTP_IMAGE_TOO_LARGE";
inline constexpr std::string_view kInvalidResponse = "SYSTEM_HTTP_INVALID_RESPONSE";
inline constexpr std::string_view kNetwork = "SYSTEM_HTTP_NETWORK";
}  // namespace code

// Sent when the result cannot be written.
inline constexpr std::string_view RESULT_FALLBACK = R"({"error":"SYSTEM_HTTP_NETWORK"})";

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
}  // namespace key

inline constexpr std::array<std::string_view, 7> METHODS = {"GET",   "HEAD",   "POST",   "PUT",
                                                            "PATCH", "DELETE", "OPTIONS"};
inline constexpr std::array<std::string_view, 2> NO_BODY_METHODS = {"GET", "HEAD"};
inline constexpr std::array<std::string_view, 4> ESCAPED_PATH_SEQUENCES = {"%2e", "%2f", "%5c",
                                                                           "%25"};
inline constexpr std::array<std::string_view, 4> FORBIDDEN_QUERY_NAMES = {
    "token", "access_token", "authorization", "password"};
inline constexpr std::array<std::string_view, 5> FORBIDDEN_HEADER_NAMES = {
    "cookie", "cookie2", "host", "referer", "proxy-authorization"};
// Headers that frame or route the message. The transport writes these
// itself from the true body, so the page's own are left out: one from the
// page could otherwise split or reroute the request.
inline constexpr std::array<std::string_view, 8> kFramingHeaderNames = {
    "content-length", "transfer-encoding", "connection", "upgrade", "te",
    "trailer",        "keep-alive",        "expect"};
inline constexpr std::string_view kProxyHeaderPrefix = "proxy-";
inline constexpr std::array<std::string_view, 3> IMAGE_TYPES = {"image/png", "image/jpeg",
                                                                "image/webp"};
inline constexpr std::string_view kImageAcceptPrefix = "image/";
inline constexpr std::string_view kAccept = "accept";
inline constexpr std::string_view kAcceptEncoding = "accept-encoding";
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kContentType = "content-type";
inline constexpr std::string_view kContentLength = "content-length";
inline constexpr std::string_view kApiPathPrefix = "/api/";
inline constexpr std::string_view kUploadsPathPrefix = "/uploads/";
inline constexpr std::string_view kHttpsScheme = "https";

// The TLS 1.2 suites offered: ECDHE key exchange with an AEAD cipher, in
// the order servers are commonly told to prefer them.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The transfer thread's name (at most 15 bytes on Linux).
inline constexpr const char* kTransferThreadName = "veltaro-http";

}  // namespace veltaro::apple_http
