#pragma once
// The embedded front end: Brotli-compressed files keyed by path, and the
// script hashes the content-security policy admits.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::shell {

struct AssetEntry {
  std::string_view path;                 // starts with "/"
  std::span<const std::uint8_t> brotli;  // compressed bytes
};

class AssetTable {
 public:
  AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> global_script_hashes,
             std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes);

  // Exact, case-sensitive lookup; a fresh decompressed buffer per call, or
  // nothing when the path is unknown or its bytes fail to decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  const std::vector<std::string>& global_script_hashes() const { return global_; }
  std::vector<std::string> page_script_hashes(std::string_view page) const;
  const std::vector<AssetEntry>& entries() const { return entries_; }

 private:
  std::vector<AssetEntry> entries_;
  std::vector<std::string> global_;
  std::map<std::string, std::vector<std::string>, std::less<>> pages_;
};

std::optional<std::vector<std::uint8_t>> brotli_decompress(
    std::span<const std::uint8_t> compressed);

}  // namespace veltaro::shell
