#pragma once
// Universally unique identifiers and the id rules the command families use.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro::support {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The version nibble (4 for random ids).
  int version() const { return bytes[6] >> 4; }
  bool is_nil() const;
  // 36 characters, lower-case, hyphenated.
  std::string canonical() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Parses the simple (32 hex digits), hyphenated, braced ("{...}") and URN
// ("urn:uuid:...") forms, hexadecimal digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);

// A fresh version-4 id from the operating system's randomness.
Uuid new_v4();

// The id rules. Each names the families that use it.

// LAN and scan: a version-4 id written exactly in its canonical text.
bool is_canonical_v4(std::string_view text);

// File commands and the desktop-print cancel: any text that parses as a
// version-4 id, in any of the accepted forms and either case.
std::optional<Uuid> parse_v4_any_form(std::string_view text);

// Photo, camera, export and share: 36 characters that parse, not nil, equal
// to the canonical text once ASCII letters are lower-cased (any version).
bool is_session_id_case_insensitive(std::string_view text);

// Print session: as above, but compared byte for byte (upper case refused).
bool is_session_id_exact(std::string_view text);

// System HTTP request ids: 36 characters that parse and are not nil.
bool is_request_id(std::string_view text);

}  // namespace veltaro::support
