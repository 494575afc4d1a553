#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro::support {

// Replaces every "{}" in order by the next argument; extra "{}" stay.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args);

std::string ascii_lower(std::string_view s);

// `s` without the leading characters found in `front` and the trailing
// characters found in `back`.
constexpr std::string_view trim(std::string_view s, std::string_view front, std::string_view back) {
  const auto b = s.find_first_not_of(front);
  if (b == std::string_view::npos) return {};
  s.remove_prefix(b);
  return s.substr(0, s.find_last_not_of(back) + 1);
}
constexpr std::string_view trim(std::string_view s, std::string_view chars) {
  return trim(s, chars, chars);
}
std::string hex_lower(const void* data, std::size_t size);

// Hex digits by value, 0 to 15.
inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The value of a hex digit of either case, or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One or more hex digits, all of them lowercase (a digest's text form).
constexpr bool is_lower_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An HTTP token (a header field name): one or more visible ASCII
// characters, none of them a separator.
bool is_http_token(std::string_view s);

// Decimal text of 1 to 20 ASCII digits that fits in 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);

}  // namespace veltaro::support
