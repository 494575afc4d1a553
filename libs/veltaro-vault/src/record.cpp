#include "veltaro/vault/record.hpp"

#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltaro::vault {
namespace {

using keychain::WipingAllocator;

// A JSON document whose strings and nodes are wiped when freed, so the parse
// of a record leaves no copy of the token behind on the heap.
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretString, bool, std::int64_t, std::uint64_t,
                                        double, WipingAllocator>;

// Strict parse: the whole text, duplicate keys refused at any depth.
std::optional<SecretJson> parse_strict(std::span<const std::uint8_t> bytes) {
  // A byte order mark is not JSON (the parser would skip it silently).
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return std::nullopt;
  std::vector<std::set<SecretString>> open;
  bool duplicate = false;
  SecretJson::parser_callback_t cb = [&](int, SecretJson::parse_event_t event, SecretJson& parsed) {
    switch (event) {
      case SecretJson::parse_event_t::object_start:
        open.emplace_back();
        break;
      case SecretJson::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case SecretJson::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get_ref<const SecretString&>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  SecretJson value = SecretJson::parse(bytes.begin(), bytes.end(), cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> as_u64(const SecretJson& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool read_fields(const SecretJson& v, const SecretJson& token, const SecretJson& user_id, const SecretJson& school_id,
                 const SecretJson& saved_at, Record& out) {
  auto version = as_u64(v);
  auto saved = as_u64(saved_at);
  if (!version || *version > 0xFF || !saved) return false;
  if (!token.is_string() || !user_id.is_string() || !school_id.is_string()) return false;
  out.v = static_cast<std::uint8_t>(*version);
  out.token = token.get_ref<const SecretString&>();
  out.user_id.assign(user_id.get_ref<const SecretString&>());
  out.school_id.assign(school_id.get_ref<const SecretString&>());
  out.saved_at = *saved;
  return true;
}

void append_json_string(SecretBytes& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.insert(out.end(), {'\\', '"'}); break;
      case '\\': out.insert(out.end(), {'\\', '\\'}); break;
      case '\b': out.insert(out.end(), {'\\', 'b'}); break;
      case '\f': out.insert(out.end(), {'\\', 'f'}); break;
      case '\n': out.insert(out.end(), {'\\', 'n'}); break;
      case '\r': out.insert(out.end(), {'\\', 'r'}); break;
      case '\t': out.insert(out.end(), {'\\', 't'}); break;
      default:
        if (c < 0x20) {
          out.insert(out.end(), {'\\', 'u', '0', '0', static_cast<std::uint8_t>(kHex[c >> 4]),
                                 static_cast<std::uint8_t>(kHex[c & 0xF])});
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_text(SecretBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void append_key(SecretBytes& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

}  // namespace

bool is_valid_vault_id(std::string_view id) {
  std::size_t count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(id.data());
  const auto* end = p + id.size();
  while (p < end) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (*p < 0x80) {
      cp = *p;
      len = 1;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F;
      len = 2;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F;
      len = 3;
    } else if ((*p & 0xF8) == 0xF0) {
      cp = *p & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    p += len;
    if (++count > VAULT_ID_MAX_CHARS) return false;
  }
  return count >= 1;
}

SecretBytes write_record(const Record& r) {
  SecretBytes out;
  out.reserve(64 + r.token.size() + r.user_id.size() + r.school_id.size());
  out.push_back('{');
  append_key(out, RECORD_KEY_VERSION, true);
  append_text(out, std::to_string(r.v));
  append_key(out, RECORD_KEY_TOKEN, false);
  append_json_string(out, r.token);
  append_key(out, RECORD_KEY_USER_ID, false);
  append_json_string(out, r.user_id);
  append_key(out, RECORD_KEY_SCHOOL_ID, false);
  append_json_string(out, r.school_id);
  append_key(out, RECORD_KEY_SAVED_AT, false);
  append_text(out, std::to_string(r.saved_at));
  out.push_back('}');
  return out;
}

std::optional<Record> read_record(std::span<const std::uint8_t> bytes) {
  auto doc = parse_strict(bytes);
  if (!doc) return std::nullopt;
  Record out;
  if (doc->is_object()) {
    static const std::string_view kFields[] = {RECORD_KEY_VERSION, RECORD_KEY_TOKEN, RECORD_KEY_USER_ID,
                                               RECORD_KEY_SCHOOL_ID, RECORD_KEY_SAVED_AT};
    if (doc->size() != std::size(kFields)) return std::nullopt;
    std::vector<const SecretJson*> values;
    for (auto name : kFields) {
      auto it = doc->find(SecretString(name));
      if (it == doc->end()) return std::nullopt;
      values.push_back(&*it);
    }
    if (!read_fields(*values[0], *values[1], *values[2], *values[3], *values[4], out)) return std::nullopt;
    return out;
  }
  if (doc->is_array()) {
    const auto& a = *doc;
    if (a.size() != 5 || !read_fields(a[0], a[1], a[2], a[3], a[4], out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace veltaro::vault
