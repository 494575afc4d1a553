/*
 * Holds the assets as Brotli-compressed entries, with the script hashes used for content policies,
 * global and per page. get finds an entry by linear scan on the exact path and decompresses it on
 * each call; a path listed twice is served from its first entry.
 */
#include "veltaro/shell/assets.hpp"

#include <brotli/decode.h>

namespace veltaro::shell {

AssetTable::AssetTable(
    std::vector<AssetEntry> entries, std::vector<std::string> global_script_hashes,
    std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes)
    : entries_(std::move(entries)),
      global_(std::move(global_script_hashes)),
      pages_(std::move(page_script_hashes)) {}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  for (const auto& e : entries_)
    if (e.path == path) return brotli_decompress(e.brotli);
  return std::nullopt;
}

std::vector<std::string> AssetTable::page_script_hashes(std::string_view page) const {
  auto it = pages_.find(page);
  if (it == pages_.end()) return {};
  return it->second;
}

// Streams through a 64 KiB stack buffer while the decoder wants more output. Truncated input, a
// decoder error, bytes left after the stream's end or a failed decoder allocation give nullopt.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[64 * 1024];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
  }
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(s);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace veltaro::shell
