// Any response head a scanner may send: the header rules, the body-header
// rules and the job's Location answer a result or a refusal, never crash,
// and what they accept keeps their limits. Input: one byte of mode (bit 0:
// a page rather than capabilities; bit 1: port 8080 rather than 80), then
// the Location text, then one "name:value" header per line.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "veltaro/core/native_lan/scan.hpp"

using namespace veltaro::core::native_lan;

namespace {

constexpr std::string_view kAddress = "192.168.1.20";

bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A job id the Location gave must be one the id rule admits and must stand
// at the end of the Location's path.
void check_location(std::string_view location, std::uint16_t port) {
  std::string id;
  if (job_id_from_location_into(location, kAddress, port, id)) return;
  if (!is_valid_job_id(id)) std::abort();
  std::string_view path = location;
  if (path.ends_with('/')) path.remove_suffix(1);
  if (!path.ends_with(id) || path.size() == id.size() || path[path.size() - id.size() - 1] != '/')
    std::abort();
  if (location.starts_with("http://")) {
    const auto authority = location.substr(7, location.find('/', 7) - 7);
    const std::string with_port = std::string(kAddress) + ":" + std::to_string(port);
    if (authority != with_port && !(port == 80 && authority == kAddress)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool page = (data[0] & 1) != 0;
  const std::uint16_t port = (data[0] & 2) != 0 ? 8080 : 80;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto next_line = [&rest] {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
  };
  check_location(next_line(), port);

  HeaderList headers;
  while (!rest.empty()) {
    const auto line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      headers.emplace_back(std::string(line), std::string());
    } else {
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
  }
  HeaderMap map;
  if (validate_response_headers_into(headers, map)) return 0;
  // One entry per header: no name repeats, ignoring case.
  if (map.size() != headers.size() || headers.size() > kMaxResponseHeaders) std::abort();
  std::size_t total = 0;
  for (const auto& [name, value] : map) {
    if (name.empty() || name.size() > kMaxHeaderNameBytes ||
        !std::all_of(name.begin(), name.end(), token_char)) {
      std::abort();
    }
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
      std::abort();
    total += name.size() + value.size();
  }
  if (total > kMaxHeaderBytes) std::abort();
  if (const auto it = map.find("content-encoding"); it != map.end() && it->second != "identity")
    std::abort();
  if (map.contains("transfer-encoding") && map.contains("content-length")) std::abort();

  const std::size_t limit = page ? kPageByteLimit : kCapabilitiesByteLimit;
  std::optional<std::uint64_t> length;
  if (!check_body_headers_into(map, limit, page ? BodyKind::JpegPage : BodyKind::CapabilitiesXml,
                               length)) {
    if (length.has_value() != map.contains("content-length")) std::abort();
    if (length && *length > limit) std::abort();
  }
  if (const auto it = map.find("location"); it != map.end()) check_location(it->second, port);
  return 0;
}
