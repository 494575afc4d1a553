/*
 * Chooses an eSCL scan profile from parsed capabilities and checks what a scanner sends back.
 * choose_scan_profile picks a resolution and colour mode that some JPEG-capable profile offers,
 * within page-size limits, as close as possible to a target. The *_into checks fill caller-owned
 * outputs and return an error kind on failure; the std::expected wrappers build on them.
 * build_scan_settings turns a chosen Profile into the ScanSettings XML for a job request.
 */
#include "veltaro/core/native_lan/scan.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "veltaro/support/text.hpp"

namespace veltaro::core::native_lan {
namespace {

// Order of preference among colour modes: an earlier entry wins a tie between pairs that offer the
// same resolution.
constexpr std::array<std::string_view, 3> kModePreference{"RGB24", "Grayscale8", "BlackAndWhite1"};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Sizes are in 300ths of an inch, so each side in pixels is ceil(d * size / 300). For example, at
// 300 dpi a width of 2550 gives 2550 pixels, and at 150 dpi 1275. The 64-bit arithmetic keeps the
// products from overflowing.
bool within_pixel_limits(std::uint32_t d, std::uint32_t max_w, std::uint32_t max_h) {
  const std::uint64_t w = (std::uint64_t{d} * max_w + 299) / 300;
  const std::uint64_t h = (std::uint64_t{d} * max_h + 299) / 300;
  return w >= 1 && w <= kMaxPageSide && h >= 1 && h <= kMaxPageSide && w * h <= kMaxPagePixels;
}

// The page grows with the resolution, so the usable ones are kMinDpi up to
// a largest one; 0 when none is.
std::uint32_t highest_usable_dpi(std::uint32_t max_w, std::uint32_t max_h) {
  // Binary search, which relies on pixel counts growing with d. If even kMinDpi is too large, the
  // result is 0 and no resolution is usable.
  std::uint32_t lo = kMinDpi, hi = kMaxDpi;
  if (!within_pixel_limits(lo, max_w, max_h)) return 0;
  while (lo < hi) {
    // Rounding mid upwards makes lo move on every success, so the loop cannot stall when hi equals
    // lo + 1.
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (within_pixel_limits(mid, max_w, max_h))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// The square resolutions up to `highest` that a profile offers, one bit each.
class OfferedDpis {
 public:
  OfferedDpis(const CapabilityProfile& p, std::uint32_t highest) {
    for (const auto& [x, y] : p.discreteResolutions) {
      if (x == y && x <= highest) set(x);
    }
    for (const auto& r : p.resolutionRanges) add_range(r, highest);
  }
  OfferedDpis() = default;
  // One bit per resolution from 0 to kMaxDpi; d must not exceed kMaxDpi.
  bool has(std::uint32_t d) const { return (words_[d / 64] >> (d % 64)) & 1; }
  OfferedDpis& operator|=(const OfferedDpis& o) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] |= o.words_[w];
    return *this;
  }

 private:
  void set(std::uint32_t d) { words_[d / 64] |= std::uint64_t{1} << (d % 64); }
  // Sets single bits up to the next multiple of 64, whole words in between, then single bits to
  // the end. For 60 to 200: 60 to 63 one by one, then the words for 64 to 127 and 128 to 191, then
  // 192 to 200 one by one.
  void set_run(std::uint64_t lo, std::uint64_t hi) {
    for (; lo <= hi && lo % 64 != 0; ++lo) set(static_cast<std::uint32_t>(lo));
    for (; lo + 63 <= hi; lo += 64) words_[lo / 64] = ~std::uint64_t{0};
    for (; lo <= hi; ++lo) set(static_cast<std::uint32_t>(lo));
  }

  // Both axes offer d: d lies in both bounds and on both step progressions,
  // which meet every lcm(x.step, y.step) once they meet at all.
  void add_range(const ResolutionSpan& r, std::uint32_t highest) {
    // The shared range is capped at highest; an empty intersection adds nothing.
    const std::uint64_t lo = std::max(r.x.min, r.y.min);
    const std::uint64_t hi = std::min({r.x.max, r.y.max, highest});
    if (lo > hi) return;
    // Rounds lo up onto the x progression. With x.min 75, step 50 and lo 100, this gives 75 +
    // ceil(25/50) * 50 = 125.
    std::uint64_t d = r.x.min + (lo - r.x.min + r.x.step - 1) / r.x.step * r.x.step;
    // The x progression's remainders modulo y.step repeat within y.step steps.
    for (std::uint32_t n = 0; n < r.y.step && d <= hi; ++n, d += r.x.step) {
      // d >= lo >= y.min, so this subtraction cannot underflow.
      if ((d - r.y.min) % r.y.step != 0) continue;
      // From the first common value onwards, both axes meet every lcm of the steps. With steps 50
      // and 75, the stride is 150.
      const std::uint64_t stride = std::lcm(std::uint64_t{r.x.step}, std::uint64_t{r.y.step});
      // When both steps are 1, every value from d to hi is offered, so whole words are filled at
      // once.
      if (stride == 1) return set_run(d, hi);
      for (; d <= hi; d += stride) set(static_cast<std::uint32_t>(d));
      return;
    }
  }

  // kMaxDpi / 64 + 1 words, enough for bit kMaxDpi itself.
  std::array<std::uint64_t, kMaxDpi / 64 + 1> words_{};
};

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Indexed by the enum's value, so this table must list codes in exactly the enumerators' order.
std::string_view scan_error_code(ScanErrorKind kind) {
  static constexpr std::array<std::string_view, 15> kCodes{"UNSUPPORTED",
                                                           "INVALID_OPERATION",
                                                           "INVALID_ENDPOINT",
                                                           "INVALID_CAPABILITIES",
                                                           "UNSUPPORTED_PROFILE",
                                                           "INVALID_DPI",
                                                           "INVALID_IMAGE",
                                                           "INVALID_RESPONSE",
                                                           "RESPONSE_TOO_LARGE",
                                                           "CAPABILITIES_CHANGED",
                                                           "CANCELLED",
                                                           "TIMEOUT",
                                                           "TRANSPORT",
                                                           "UNKNOWN",
                                                           "BUSY"};
  return kCodes[static_cast<std::size_t>(kind)];
}

ScanErrorKind scan_error_kind(EsclErrorKind kind) {
  switch (kind) {
    case EsclErrorKind::InvalidCapabilities:
      return ScanErrorKind::InvalidCapabilities;
    case EsclErrorKind::ResponseTooLarge:
      return ScanErrorKind::ResponseTooLarge;
    case EsclErrorKind::UnsupportedProfile:
      return ScanErrorKind::UnsupportedProfile;
    case EsclErrorKind::InvalidDpi:
      return ScanErrorKind::InvalidDpi;
    case EsclErrorKind::InvalidImage:
      return ScanErrorKind::InvalidImage;
  }
  // Values outside the listed cases fall back to invalid capabilities.
  return ScanErrorKind::InvalidCapabilities;
}

std::optional<Profile> choose_scan_profile(const EsclCapabilities& caps, std::uint32_t target) {
  // If highest is 0, try_d rejects every resolution and no profile is returned.
  const std::uint32_t highest = highest_usable_dpi(caps.maxWidth, caps.maxHeight);
  // The usable resolutions each JPEG profile offers, worked out once.
  std::vector<std::optional<OfferedDpis>> offered(caps.profiles.size());
  for (std::size_t i = 0; i < caps.profiles.size(); ++i) {
    if (contains(caps.profiles[i].documentFormats, "image/jpeg"))
      offered[i].emplace(caps.profiles[i], highest);
  }
  // The (profile, colour) pairs that can carry a JPEG page, in tie-break
  // order: lower colour position first, then lower profile index.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t m = 0; m < kModePreference.size(); ++m) {
    for (std::size_t i = 0; i < caps.profiles.size(); ++i) {
      if (offered[i] && contains(caps.profiles[i].colorModes, kModePreference[m]))
        pairs.emplace_back(m, i);
    }
  }
  // The union lets try_d skip a resolution that no pair offers without scanning every pair.
  OfferedDpis any;
  for (const auto& pr : pairs) any |= *offered[pr.second];
  // Resolutions by growing distance from the target, the lower one first:
  // the first usable candidate met is the best.
  auto try_d = [&](std::uint32_t d) -> std::optional<std::pair<std::size_t, std::size_t>> {
    if (d < kMinDpi || d > highest || !any.has(d)) return std::nullopt;
    for (const auto& pr : pairs) {
      if (offered[pr.second]->has(d)) return pr;
    }
    return std::nullopt;
  };
  if (pairs.empty()) return std::nullopt;
  // Searches outward from the target, testing target - k before target + k, so the lower
  // resolution wins a tie. With target 310 and only 300 and 320 offered, k = 10 reaches 300 first.
  for (std::uint32_t k = 0; k <= kMaxDpi; ++k) {
    for (const auto d : {std::int64_t{target} - k, std::int64_t{target} + k}) {
      // At k = 0 both candidates equal the target, so one of them is skipped.
      if (k == 0 && d != target) continue;
      if (d < kMinDpi || d > kMaxDpi) continue;
      const auto hit = try_d(static_cast<std::uint32_t>(d));
      if (!hit) continue;
      Profile out;
      out.dpi = static_cast<std::uint32_t>(d);
      out.colorMode = std::string(kModePreference[hit->first]);
      out.documentFormatExt = caps.profiles[hit->second].jpegInFormatExt;
      // The page is always the scanner's full maximum area; only resolution and colour are chosen.
      out.width = caps.maxWidth;
      out.height = caps.maxHeight;
      out.targetDpi = target;
      out.reason = out.dpi == target ? "exact" : "nearest-supported";
      out.profileIndex = hit->second;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<ScanErrorKind> validate_response_headers_into(const HeaderList& headers,
                                                            HeaderMap& map) {
  const std::optional bad = ScanErrorKind::InvalidResponse;
  // The count limit is checked before the map is cleared, so a refusal here leaves map as it was.
  if (headers.size() > kMaxResponseHeaders) return bad;
  map.clear();
  std::size_t total = 0;
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.size() > kMaxHeaderNameBytes) return bad;
    total += name.size() + value.size();
    if (total > kMaxHeaderBytes) return bad;
    // Names may contain only letters, digits and '-', and values only printable ASCII; control
    // characters and bytes above 0x7E are refused.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return bad;
    for (unsigned char c : value) {
      if (c < 0x20 || c > 0x7E) return bad;
    }
    // Names are stored in lower case, so a repeated header in any mix of case is refused as a
    // duplicate.
    if (!map.emplace(support::ascii_lower(name), value).second) return bad;
  }
  if (auto it = map.find("content-encoding"); it != map.end() && it->second != "identity") {
    return bad;
  }
  // A response declaring both a transfer encoding and a length is refused rather than read either
  // way.
  if (map.contains("transfer-encoding") && map.contains("content-length")) return bad;
  return std::nullopt;
}

// length comes back empty when no Content-Length is present. A missing Content-Type is accepted; a
// present one must match the body kind.
std::optional<ScanErrorKind> check_body_headers_into(const HeaderMap& headers,
                                                     std::size_t byte_limit, BodyKind kind,
                                                     std::optional<std::uint64_t>& length) {
  length.reset();
  if (auto it = headers.find("content-length"); it != headers.end()) {
    length = support::parse_decimal_u64(it->second);
    if (!length) return ScanErrorKind::InvalidResponse;
    if (*length > byte_limit) return ScanErrorKind::ResponseTooLarge;
  }
  if (auto it = headers.find("content-type"); it != headers.end()) {
    std::string_view v = it->second;
    // Parameters after ';' and surrounding blanks are dropped before comparing, so "Image/JPEG;
    // q=1" passes as image/jpeg.
    v = support::trim(v.substr(0, v.find(';')), " \t");
    const auto type = support::ascii_lower(v);
    const bool ok = kind == BodyKind::JpegPage ? type == "image/jpeg"
                                               : (type == "application/xml" || type == "text/xml");
    if (!ok) return ScanErrorKind::InvalidResponse;
  }
  return std::nullopt;
}

bool is_valid_job_id(std::string_view id) {
  // One to 128 characters from a fixed set, excluding "." and "..", so the id can be placed in a
  // URL path as it is.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

std::optional<ScanErrorKind> job_id_from_location_into(std::string_view location,
                                                       std::string_view address, std::uint16_t port,
                                                       std::string& job_id) {
  const std::optional bad = ScanErrorKind::InvalidResponse;
  if (location.empty() || location.size() > 512) return bad;
  for (unsigned char c : location) {
    // Only printable ASCII is allowed, with no '#', '%', '?' or '\', so a fragment, query or
    // escaped character never reaches the id.
    if (c < 0x21 || c > 0x7E || c == '#' || c == '%' || c == '?' || c == '\\') return bad;
  }
  std::string path;
  if (location.starts_with("http://")) {
    const auto rest = location.substr(7);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return bad;
    const auto authority = rest.substr(0, slash);
    const std::string with_port = std::string(address) + ":" + std::to_string(port);
    if (authority != with_port && !(port == 80 && authority == address)) return bad;
    path = std::string(rest.substr(slash));
  } else {
    path = std::string(location);
  }
  std::string_view id = path;
  // Either the absolute eSCL jobs path or a relative "ScanJobs/" form is accepted.
  if (id.starts_with("/eSCL/ScanJobs/")) {
    id.remove_prefix(15);
  } else if (id.starts_with("ScanJobs/")) {
    id.remove_prefix(9);
  } else {
    return bad;
  }
  // One trailing slash is dropped: "/eSCL/ScanJobs/abc-1/" gives "abc-1".
  if (id.ends_with('/')) id.remove_suffix(1);
  if (!is_valid_job_id(id)) return bad;
  job_id = std::string(id);
  return std::nullopt;
}

#if defined(__cpp_lib_expected)
// Thin std::expected forms of the *_into checks, built only where the library provides
// std::expected.
std::expected<HeaderMap, ScanErrorKind> validate_response_headers(const HeaderList& headers) {
  HeaderMap map;
  if (auto f = validate_response_headers_into(headers, map)) return std::unexpected(*f);
  return map;
}

std::expected<std::optional<std::uint64_t>, ScanErrorKind> check_body_headers(
    const HeaderMap& headers, std::size_t byte_limit, BodyKind kind) {
  std::optional<std::uint64_t> length;
  if (auto f = check_body_headers_into(headers, byte_limit, kind, length)) {
    return std::unexpected(*f);
  }
  return length;
}

std::expected<std::string, ScanErrorKind> job_id_from_location(std::string_view location,
                                                               std::string_view address,
                                                               std::uint16_t port) {
  std::string job_id;
  if (auto f = job_id_from_location_into(location, address, port, job_id)) {
    return std::unexpected(*f);
  }
  return job_id;
}
#endif

// Width and height are written in 300ths of an inch, matching the declared ContentRegionUnits.
// colorMode goes into the XML unescaped; from choose_scan_profile it is always one of the three
// preference names.
std::string build_scan_settings(const Profile& p) {
  std::string s;
  s.reserve(1024);
  s += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  s += R"(<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03")";
  s += R"( xmlns:escl="http://schemas.hp.com/imaging/escl/2011/05/03")";
  s += R"( xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">)";
  s += "<pwg:Version>2.0</pwg:Version><scan:Intent>Document</scan:Intent>";
  s += "<pwg:ScanRegions><pwg:ScanRegion>";
  s += "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>";
  s += "<pwg:Height>" + std::to_string(p.height) + "</pwg:Height>";
  s += "<pwg:Width>" + std::to_string(p.width) + "</pwg:Width>";
  s += "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>";
  s += "</pwg:ScanRegion></pwg:ScanRegions>";
  s += "<pwg:InputSource>Platen</pwg:InputSource>";
  s += "<scan:ColorMode>" + p.colorMode + "</scan:ColorMode>";
  s += "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>";
  // The extension element is added only when the chosen profile carried one in its capabilities.
  if (p.documentFormatExt) s += "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>";
  s += "<scan:XResolution>" + std::to_string(p.dpi) + "</scan:XResolution>";
  s += "<scan:YResolution>" + std::to_string(p.dpi) + "</scan:YResolution>";
  s += "</scan:ScanSettings>";
  return s;
}

}  // namespace veltaro::core::native_lan
