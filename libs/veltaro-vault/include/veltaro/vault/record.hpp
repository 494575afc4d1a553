#pragma once
// The stored login record: compact UTF-8 JSON
// {"v":1,"token":…,"user_id":…,"school_id":…,"saved_at":…}, 1 to 16384 bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltaro/keychain/secret_bytes.hpp"

namespace veltaro::vault {

using keychain::SecretBytes;
using keychain::SecretString;

inline constexpr std::size_t kVaultRecordMaxBytes = 16384;
inline constexpr std::uint8_t kVaultRecordVersion = 1;
inline constexpr std::size_t kVaultIdMaxChars = 128;

inline constexpr std::string_view kRecordKeyVersion = "v";
inline constexpr std::string_view kRecordKeyToken = "token";
inline constexpr std::string_view kRecordKeyUserId = "user_id";
inline constexpr std::string_view kRecordKeySchoolId = "school_id";
inline constexpr std::string_view kRecordKeySavedAt = "saved_at";

struct Record {
  std::uint8_t v = kVaultRecordVersion;
  SecretString token;
  std::string user_id;
  std::string school_id;
  std::uint64_t saved_at = 0;

  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  Record(Record&&) = default;
  Record& operator=(Record&&) = default;
  ~Record() { keychain::wipe_string(token); }
};

// 1 to 128 Unicode scalar values of valid UTF-8, none of them U+0000 to
// U+001F or U+007F to U+009F.
bool is_valid_vault_id(std::string_view id);

// The record as compact JSON, fields in order. Any size: the caller checks
// the limit.
SecretBytes write_record(const Record& record);

// Reads stored bytes as a record: the object with exactly the five fields
// (each once, of its type) or the array of the five values in order. Nothing
// when unreadable; the version and the ids are not checked here. Bytes
// another program may have written: nothing nests (a nested value is
// unreadable at its first byte), and every buffer that held a text of it is
// wiped when freed.
[[nodiscard]] std::optional<Record> read_record(std::span<const std::uint8_t> bytes);

// Reads call arguments: a JSON object with exactly the named text fields,
// each once, in any order (none named: exactly an empty object). The texts
// are decoded straight into `out`, and no other copy of them is left.
inline constexpr std::size_t kMaxTextFields = 4;
bool read_text_fields(std::span<const std::uint8_t> bytes, std::span<const std::string_view> names,
                      std::span<SecretString* const> out);

}  // namespace veltaro::vault
