/*
 * Turns UUIDs written in four text forms into 16 bytes, writes them back in canonical lower-case
 * form, and makes random version-4 ids. The id rules are built from these pieces. Each rule calls
 * parse_uuid, then narrows the result by length, version, nil, or by comparing the text with
 * canonical().
 */
#include "veltaro/support/uuid.hpp"

#include <cstdlib>

#include "veltaro/support/random.hpp"
#include "veltaro/support/text.hpp"

namespace veltaro::support {
namespace {

// 32 hex digits, or 36 characters with hyphens at 8, 13, 18 and 23.
std::optional<Uuid> parse_plain(std::string_view s) {
  Uuid u;
  std::size_t digit = 0;
  // Hyphen positions are checked before any digit and then skipped. Every other character must be
  // a hex digit of either case.
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  } else if (s.size() != 32) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // Even digits fill a byte's high nibble and odd ones its low nibble, so "0f" gives 0x0f.
    if (digit % 2 == 0) {
      u.bytes[digit / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      u.bytes[digit / 2] |= static_cast<std::uint8_t>(v);
    }
    ++digit;
  }
  return u;
}

}  // namespace

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string Uuid::canonical() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, matching
    // parse_plain.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto digits = hex_byte(bytes[i]);
    out.append(digits.data(), digits.size());
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    auto inner = text.substr(1, 36);
    if (inner.size() != 36) return std::nullopt;
    return parse_plain(inner);
  }
  if (text.size() == 45) {
    // Only the prefix is case-folded, so "URN:UUID:" is accepted. 45 = 9 + 36, so the rest must be
    // the hyphenated form.
    auto prefix = ascii_lower(text.substr(0, 9));
    if (prefix != "urn:uuid:") return std::nullopt;
    return parse_plain(text.substr(9));
  }
  return parse_plain(text);
}

Uuid new_v4() {
  Uuid u;
  // No randomness from the kernel: no safe id can be made.
  if (!fill_random(u.bytes)) std::abort();
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10; the other 122 bits stay
  // random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

bool is_canonical_v4(std::string_view text) {
  auto u = parse_uuid(text);
  // An exact match with the lower-case canonical text refuses upper case, braces, the URN form and
  // the 32-digit form.
  return u && u->version() == 4 && u->canonical() == text;
}

std::optional<Uuid> parse_v4_any_form(std::string_view text) {
  auto u = parse_uuid(text);
  if (!u || u->version() != 4) return std::nullopt;
  return u;
}

bool is_session_id_case_insensitive(std::string_view text) {
  if (text.size() != 36) return false;
  auto u = parse_uuid(text);
  // Any version passes, so a version-1 id is accepted; only the nil id is refused.
  return u && !u->is_nil() && u->canonical() == ascii_lower(text);
}

bool is_session_id_exact(std::string_view text) {
  if (text.size() != 36) return false;
  auto u = parse_uuid(text);
  return u && !u->is_nil() && u->canonical() == text;
}

bool is_request_id(std::string_view text) {
  if (text.size() != 36) return false;
  auto u = parse_uuid(text);
  return u && !u->is_nil();
}

}  // namespace veltaro::support
