/*
 * Byte-wise text helpers with no locale: placeholder filling, ASCII lower-casing, lower-case hex,
 * percent decoding, HTTP token checks and strict unsigned decimal parsing.
 */
#include "veltaro/support/text.hpp"

namespace veltaro::support {

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  // "{}" is replaced in order while arguments last. A later "{}" stays as written, and surplus
  // arguments are dropped.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next != args.end()) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string hex_lower(const void* data, std::size_t size) {
  auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    const auto digits = hex_byte(p[i]);
    out[2 * i] = digits[0];
    out[2 * i + 1] = digits[1];
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two hex characters after '%'; otherwise the '%' is copied as is, so "%4g" stays and
    // "%%41" gives "%A". Escapes are decoded once, so "%252F" gives "%2F".
    const int high = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(s[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_http_token(std::string_view s) {
  static constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  // Only visible ASCII outside the separator set is allowed; space, DEL and non-ASCII bytes are
  // refused.
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

// 20 is the digit count of UINT64_MAX, so longer text is refused before scanning.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10. For 18446744073709551616 the last
    // step has v = 1844674407370955161, d = 6 and a bound of 1844674407370955160, so it is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace veltaro::support
