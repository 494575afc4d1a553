#pragma once
// eSCL capabilities documents and scanned pages: a strict, bounded reader of
// the XML a scanner serves at /eSCL/ScannerCapabilities, and the structural
// check of the JPEG page it returns. Both are pure functions of their bytes
// (no I/O, no clock, no shared state), safe on any thread.
//
// The core entry points report failures without std::expected so that the
// fuzzing harnesses, built with a compiler whose library lacks it, link the
// very same code; the std::expected forms below are the ones callers use.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#if __has_include(<expected>)
#include <expected>
#endif

namespace veltaro::core::native_lan {

// The failure kinds of the capabilities reader and the page check, in the
// order escl_error_code maps them.
enum class EsclErrorKind : std::uint8_t {
  InvalidCapabilities,
  ResponseTooLarge,
  UnsupportedProfile,
  InvalidDpi,
  InvalidImage,
};

// "INVALID_CAPABILITIES", "RESPONSE_TOO_LARGE", "UNSUPPORTED_PROFILE",
// "INVALID_DPI", "INVALID_IMAGE".
std::string_view escl_error_code(EsclErrorKind kind);

inline constexpr std::size_t kCapabilitiesByteLimit = 1'048'576;
inline constexpr std::size_t kMaxElements = 10'000;
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxAttributes = 64;
inline constexpr std::size_t kMaxAttributeValueBytes = 8'192;
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxValueTextBytes = 128;
inline constexpr std::size_t kMaxCollectedValues = 32;
inline constexpr std::size_t kMaxDiscreteResolutions = 9'600;
inline constexpr std::size_t kMaxResolutionRanges = 32;
inline constexpr std::size_t kMaxProfiles = 64;
inline constexpr std::uint32_t kMinDpi = 25;
inline constexpr std::uint32_t kMaxDpi = 9'600;

struct AxisRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::uint32_t step = 1;
  friend bool operator==(const AxisRange&, const AxisRange&) = default;
};

struct ResolutionSpan {
  AxisRange x;
  AxisRange y;
  friend bool operator==(const ResolutionSpan&, const ResolutionSpan&) = default;
};

struct CapabilityProfile {
  std::vector<std::string> colorModes;
  std::vector<std::string> documentFormats;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> discreteResolutions;
  std::vector<ResolutionSpan> resolutionRanges;
  bool jpegInFormatExt = false;
  friend bool operator==(const CapabilityProfile&, const CapabilityProfile&) = default;
};

struct EsclCapabilities {
  std::vector<CapabilityProfile> profiles;
  std::uint32_t maxWidth = 0;
  std::uint32_t maxHeight = 0;
  friend bool operator==(const EsclCapabilities&, const EsclCapabilities&) = default;
};

// The Char production of XML 1.0.
bool is_xml_char(std::uint32_t code_point);
// One part, or two parts around one colon; each part starts with an ASCII
// letter or "_" and goes on with letters, digits, "-", "." or "_"; at most
// 256 bytes in all.
bool check_xml_name(std::string_view name);

// Fills `out` and answers nothing, or answers the failure (out is then left
// in an unspecified state and must not be used).
std::optional<EsclErrorKind> parse_scanner_capabilities_into(std::span<const std::uint8_t> document,
                                                             EsclCapabilities& out);

struct JpegSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t kMaxPageSide = 8'192;
inline constexpr std::uint64_t kMaxPagePixels = 16'000'000;
inline constexpr std::size_t kMaxJpegScans = 256;

// Walks the page's markers without decoding it; answers the frame size, or
// nothing when the page is not an acceptable JPEG.
std::optional<JpegSize> check_jpeg_page_size(std::span<const std::uint8_t> page);

#if defined(__cpp_lib_expected)
[[nodiscard]] std::expected<EsclCapabilities, EsclErrorKind> parse_scanner_capabilities(
    std::span<const std::uint8_t> document);
// InvalidImage for every violation.
[[nodiscard]] std::expected<JpegSize, EsclErrorKind> check_jpeg_page(
    std::span<const std::uint8_t> page);
#endif

}  // namespace veltaro::core::native_lan
