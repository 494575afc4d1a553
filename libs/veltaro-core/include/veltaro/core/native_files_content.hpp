#pragma once
// The pure rules of saving and picking: file names, document content, image
// types and display names.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltaro/core/native_files_state.hpp"

namespace veltaro::core::native_files {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

// A plain PDF or CSV file name of the kind; else kErrInvalidSaveName.
[[nodiscard]] std::expected<void, FileError> validate_save_file_name(std::string_view name,
                                                                     SaveKind kind);

// "pdf": "%PDF-" at the start and "%%EOF" followed by at most 2047 bytes;
// "csv": no zero byte and valid UTF-8.
bool document_content_is_valid(std::span<const std::uint8_t> content, SaveKind kind);

struct ImageType {
  std::string_view mime;
  std::string_view extension;
};
// By content alone: PNG signature, JPEG SOI marker, RIFF....WEBP.
std::optional<ImageType> sniff_image_type(std::span<const std::uint8_t> bytes);

// The file stem (last component without its last extension) when it is
// valid UTF-8, else kFallbackImageStem.
std::string display_stem(std::string_view file_name);

// The name a picked image is shown under: the stem without control and
// reserved characters, at most 64 characters, trimmed of dots and spaces,
// with the detected type's extension; "Veltaro-<position>.<ext>" when
// nothing is left. `position` counts from 1.
std::string picked_image_name(std::string_view stem, std::string_view extension,
                              std::size_t position);

}  // namespace veltaro::core::native_files
