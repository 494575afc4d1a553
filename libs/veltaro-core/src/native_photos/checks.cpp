// The checks of what the bridge answers: session ids, file records, keys
// and read results.
#include <algorithm>
#include <string>

#include "internal.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/text.hpp"

namespace veltaro::core::native_photos {

using namespace detail;

// ------------------------------------------------------------ identifiers

namespace detail {

// 36 characters, a non-nil UUID, equal to its canonical text once ASCII
// letters are lower-cased.
std::optional<Uuid> session_id(std::string_view text) {
  // The text must first pass the id check in the case it was written, and only then is it parsed;
  // if either step fails, there is no id.
  if (!support::is_session_id_case_insensitive(text)) return std::nullopt;
  return support::parse_uuid(text);
}

}  // namespace detail

namespace {

// Builds the only name a file may carry. Camera files are always named camera-001 whatever their
// index. Photo files take index plus one, padded to three digits: index 4 with "jpg" gives
// "photo-005.jpg", and index 999 with "png" gives "photo-1000.png".
std::string expected_name(PhotoKind kind, std::uint64_t index, std::string_view extension) {
  if (kind == PhotoKind::Camera) return "camera-001." + std::string(extension);
  std::string number = std::to_string(index + 1);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  return "photo-" + number + "." + std::string(extension);
}

}  // namespace

std::expected<PhotoFile, Code> validate_photo_file(const PhotoFile& file, PhotoKind kind) {
  // The ticket may arrive in either letter case. The returned copy carries its canonical text, so
  // later comparisons with stored files and tickets match by exact string.
  auto ticket = session_id(file.ticket);
  if (!ticket) return std::unexpected(Code::InvalidResponse);
  std::string_view extension;
  if (file.mime == kMimeJpeg) {
    extension = "jpg";
  } else if (file.mime == kMimePng) {
    extension = "png";
  } else {
    return std::unexpected(Code::InvalidResponse);
  }
  // The index is zero-based and must stay below the kind's page limit, so the name built next
  // always uses an index the kind allows.
  if (file.index >= max_pages(kind)) return std::unexpected(Code::InvalidResponse);
  if (file.name != expected_name(kind, file.index, extension))
    return std::unexpected(Code::InvalidResponse);
  if (file.byte_length < 1 || file.byte_length > kMaxOutputBytes)
    return std::unexpected(Code::InvalidResponse);
  // Dividing instead of multiplying keeps width times height from overflowing. A width w passes
  // for height h only when w <= kMaxPixels / h, which with integer division holds exactly when w *
  // h <= kMaxPixels.
  if (file.width < 1 || file.width > kMaxPixelSide || file.height < 1 ||
      file.height > kMaxPixelSide || file.width > kMaxPixels / file.height) {
    return std::unexpected(Code::InvalidResponse);
  }
  // The digest must be exactly 64 lower-case hex characters, the form that sha256_hex output is
  // compared with when a read is checked.
  if (file.sha256.size() != 64 || !support::is_lower_hex(file.sha256))
    return std::unexpected(Code::InvalidResponse);
  PhotoFile out = file;
  out.ticket = ticket->canonical();
  return out;
}

namespace detail {

// Both texts must parse as session ids and equal the stored key's ids. A failed parse on either
// side gives false.
bool key_matches(std::string_view operation_id, std::string_view generation, const LiveKey& key) {
  auto id = session_id(operation_id);
  auto gen = session_id(generation);
  return id && gen && *id == key.operation_id && *gen == key.generation;
}

// The checks of a read result; any failure loses the result.
bool read_result_sound(const PhotoReadResult& result, const LiveKey& key, const PhotoFile& kept,
                       PhotoKind kind, std::vector<std::uint8_t>& bytes) {
  if (!key_matches(result.operation_id, result.generation, key)) return false;
  auto file = validate_photo_file(result.file, kind);
  // The file inside the result is validated afresh and must then equal the record kept from the
  // session, canonical ticket included.
  if (!file || *file != kept) return false;
  const std::string& text = result.content_base64;
  // The text is bounded before decoding, so an oversized text is refused without decoding it.
  // Padded base64 takes 4 characters for each started group of 3 bytes, so a 10-byte file needs 4
  // * (12 / 3) = 16 characters.
  if (text.size() > kMaxReadBase64Chars) return false;
  if (text.size() != 4 * ((kept.byte_length + 2) / 3)) return false;
  auto decoded = support::base64_decode(text);
  if (!decoded || decoded->size() != kept.byte_length) return false;
  // The decoded bytes must hash to the digest the file record announced.
  if (sha256_hex(*decoded) != kept.sha256) return false;
  if (kept.mime == kMimePng) {
    // A result of that mime type must begin with the eight bytes held in kPng.
    static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (decoded->size() < sizeof kPng ||
        !std::equal(std::begin(kPng), std::end(kPng), decoded->begin()))
      return false;
  } else {
    // Validation admits only the two mime types, so this branch handles the JPEG type. The data
    // must have at least four bytes, start with 0xFF 0xD8 and end with 0xFF 0xD9.
    const auto& d = *decoded;
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[d.size() - 2] != 0xFF ||
        d[d.size() - 1] != 0xD9)
      return false;
  }
  // bytes is written only after every check has passed; on false it keeps whatever it held.
  bytes = std::move(*decoded);
  return true;
}

}  // namespace detail

}  // namespace veltaro::core::native_photos
