// The rules of what a file operation reads and writes: save names, document content,
// picked images' types and display names.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "veltaro/core/native_files_content.hpp"
#include "veltaro/core/native_files_texts.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/utf8.hpp"

namespace veltaro::core::native_files {
namespace {

// Decodes one code point at `i`, advancing it; nullopt on malformed input
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  char32_t cp;
  const std::size_t len = support::decode_utf8(p + i, p + s.size(), cp);
  if (len == 0) return std::nullopt;
  i += len;
  return cp;
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = next_code_point(s, i);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_reserved(char32_t c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '<':
    case '>':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_reserved_device_name(std::string_view base) {
  const std::string up = ascii_upper(base);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return support::is_valid_utf8(text); }

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return support::is_valid_utf8(bytes.data(), bytes.size());
}

std::expected<void, FileError> validate_save_file_name(std::string_view name, SaveKind kind) {
  const auto refuse = std::unexpected(kErrInvalidSaveName);
  if (name.size() > kMaxSaveNameBytes) return refuse;
  if (name.size() < 2 || name.find('.', 1) == std::string_view::npos) return refuse;
  if (name.front() == '.') return refuse;
  if (name.back() == '.' || name.back() == ' ') return refuse;
  const std::string_view stem = name.substr(0, name.rfind('.'));
  if (is_reserved_device_name(stem.substr(0, stem.find('.')))) return refuse;
  auto chars = decode_utf8(name);
  if (!chars) return refuse;
  for (char32_t c : *chars) {
    if (is_control(c) || is_reserved(c)) return refuse;
  }
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string suffix = "." + std::string(save_kind_text(kind));
  if (!lower.ends_with(suffix)) return refuse;
  return {};
}

bool document_content_is_valid(std::span<const std::uint8_t> content, SaveKind kind) {
  if (kind == SaveKind::csv) {
    if (std::find(content.begin(), content.end(), std::uint8_t{0}) != content.end()) return false;
    return is_valid_utf8(content);
  }
  // Not the print and export rule (pdf_tail.hpp), and not to be merged with
  // it: a saved file may end in up to kPdfEofWindow - 1 bytes of anything
  // after its marker, where print and export allow only white space within
  // their last 1024 bytes. Saving keeps its own, looser acceptance.
  static constexpr char kHead[] = "%PDF-";
  static constexpr char kEof[] = "%%EOF";
  constexpr std::size_t kMarker = 5;
  if (content.size() < kMarker || std::memcmp(content.data(), kHead, kMarker) != 0) return false;
  for (std::size_t trailing = 0; trailing < kPdfEofWindow; ++trailing) {
    if (content.size() < trailing + kMarker) break;
    const std::size_t end = content.size() - trailing;
    if (std::memcmp(content.data() + end - kMarker, kEof, kMarker) == 0) return true;
  }
  return false;
}

std::optional<ImageType> sniff_image_type(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageType{kMimePng, kExtPng};
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    return ImageType{kMimeJpeg, kExtJpg};
  }
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return ImageType{kMimeWebp, kExtWebp};
  }
  return std::nullopt;
}

std::string display_stem(std::string_view file_name) {
  std::string stem = std::filesystem::path(std::string(file_name)).stem().native();
  if (!is_valid_utf8(stem)) return std::string(kFallbackImageStem);
  return stem;
}

std::string picked_image_name(std::string_view stem, std::string_view extension,
                              std::size_t position) {
  std::string kept;
  std::size_t count = 0;
  if (auto chars = decode_utf8(stem)) {
    for (char32_t c : *chars) {
      if (count == kMaxImageNameChars) break;
      if (is_control(c) || is_reserved(c)) continue;
      support::append_utf8(kept, c);
      ++count;
    }
  }
  if (count == 0) {
    return std::string(kUnnamedImagePrefix) + std::to_string(position) + "." +
           std::string(extension);
  }
  return std::string(support::trim(kept, ". ")) + "." + std::string(extension);
}

}  // namespace veltaro::core::native_files
