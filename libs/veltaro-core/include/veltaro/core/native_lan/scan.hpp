#pragma once
// The scan exchanges' own rules: choosing a scan profile from parsed
// capabilities, the checks every scanner response's headers and body must
// pass, the job's ScanSettings document, and reading the job's Location.
// Pure functions; the session-bound waits live with the scan broker.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#if __has_include(<expected>)
#include <expected>
#endif

#include "veltaro/core/native_lan/escl.hpp"

namespace veltaro::core::native_lan {

// ScanError codes, in their fixed order.
enum class ScanErrorKind : std::uint8_t {
  Unsupported,
  InvalidOperation,
  InvalidEndpoint,
  InvalidCapabilities,
  UnsupportedProfile,
  InvalidDpi,
  InvalidImage,
  InvalidResponse,
  ResponseTooLarge,
  CapabilitiesChanged,
  Cancelled,
  Timeout,
  Transport,
  Unknown,
  Busy,
};

std::string_view scan_error_code(ScanErrorKind kind);
ScanErrorKind scan_error_kind(EsclErrorKind kind);

struct Profile {
  std::uint32_t dpi = 0;
  std::string colorMode;
  bool documentFormatExt = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t targetDpi = 0;
  std::string reason;  // "exact" or "nearest-supported"
  std::uint64_t profileIndex = 0;
  friend bool operator==(const Profile&, const Profile&) = default;
};

inline constexpr std::uint32_t kDefaultTargetDpi = 300;

// The best (profile, colour mode, resolution) for `target` within the page
// pixel limits, or nothing when no candidate is usable.
std::optional<Profile> choose_scan_profile(const EsclCapabilities& caps, std::uint32_t target);

// ---------------------------------------------------------------- responses

inline constexpr std::size_t kMaxResponseHeaders = 64;
inline constexpr std::size_t kMaxHeaderNameBytes = 128;
inline constexpr std::size_t kMaxHeaderBytes = 8'192;
inline constexpr std::size_t kPageByteLimit = 12'582'912;

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Lower-cased name to value.
using HeaderMap = std::map<std::string, std::string, std::less<>>;

// The response checks come in two forms: a core one that fills its last
// argument and answers nothing, or answers the failure (the argument is then
// unspecified), which the fuzzing harnesses link without std::expected; and
// the std::expected form callers use.

// Count, name, value, duplicate and size rules, then the content-encoding
// and transfer-encoding rules; InvalidResponse on any violation.
std::optional<ScanErrorKind> validate_response_headers_into(const HeaderList& headers,
                                                            HeaderMap& map);

enum class BodyKind : std::uint8_t { CapabilitiesXml, JpegPage };

// The checks made on a validated header map before any body byte is read:
// answers the declared Content-Length, if any.
std::optional<ScanErrorKind> check_body_headers_into(const HeaderMap& headers,
                                                     std::size_t byte_limit, BodyKind kind,
                                                     std::optional<std::uint64_t>& length);

// ---------------------------------------------------------------- the job

// 1 to 128 of ASCII letters, digits, "-", ".", "_", "~"; never "." or "..".
bool is_valid_job_id(std::string_view id);

// The job id a Location header names, relative or absolute to the scanner at
// `address` (dotted quad) and `port`; InvalidResponse otherwise. The page is
// always fetched from the scanner itself, whatever host a Location names.
std::optional<ScanErrorKind> job_id_from_location_into(std::string_view location,
                                                       std::string_view address, std::uint16_t port,
                                                       std::string& job_id);

#if defined(__cpp_lib_expected)
[[nodiscard]] std::expected<HeaderMap, ScanErrorKind> validate_response_headers(
    const HeaderList& headers);
[[nodiscard]] std::expected<std::optional<std::uint64_t>, ScanErrorKind> check_body_headers(
    const HeaderMap& headers, std::size_t byte_limit, BodyKind kind);
[[nodiscard]] std::expected<std::string, ScanErrorKind> job_id_from_location(
    std::string_view location, std::string_view address, std::uint16_t port);
#endif

// The ScanSettings body of the job for one platen page as JPEG.
std::string build_scan_settings(const Profile& profile);

}  // namespace veltaro::core::native_lan
