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
std::string hex_lower(const void* data, std::size_t size);

// An HTTP token (a header field name): one or more visible ASCII
// characters, none of them a separator.
bool is_http_token(std::string_view s);

// Decimal text of 1 to 20 ASCII digits that fits in 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);

}  // namespace veltaro::support
