#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro::support {

// Replaces every "{}" in order by the next argument; extra "{}" stay.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args);

std::string ascii_lower(std::string_view s);

// Equal but for the case of the ASCII letters (header names, charset
// labels); other bytes compare exactly.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
// Hex digits by value, 0 to 15.
inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

enum class HexCase { Lower, Upper };

// A byte as two hex digits, the high one first: hex_byte(0xA5) is "a5",
// hex_byte(0xA5, HexCase::Upper) is "A5".
constexpr std::array<char, 2> hex_byte(std::uint8_t b, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Upper ? kHexDigitsUpper : kHexDigitsLower;
  return {digits[b >> 4], digits[b & 0x0F]};
}

// The bytes as lowercase hex, two digits a byte.
std::string hex_lower(const void* data, std::size_t size);

// The value of a hex digit of either case, or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" followed by two hex digits becomes the byte they write; any
// other "%" and every other character stay as they are.
// percent_decode("a%2Fb%zz%4") is "a/b%zz%4".
std::string percent_decode(std::string_view s);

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
