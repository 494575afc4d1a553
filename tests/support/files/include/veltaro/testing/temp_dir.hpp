#pragma once
// Temporary folders and small mounts for tests on real files.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::testing {

// A fresh folder under $TMPDIR (else /tmp), removed with its content when
// dropped.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "veltaro");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A tmpfs of a fixed size mounted on a fresh folder (needs root or
// CAP_SYS_ADMIN); unmounted and removed when dropped.
class SmallTmpfs {
 public:
  // The error says why mounting was impossible (for GTEST_SKIP).
  [[nodiscard]] static std::expected<std::unique_ptr<SmallTmpfs>, std::string> mount(
      std::size_t bytes);
  ~SmallTmpfs();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit SmallTmpfs(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Sets the process umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();

 private:
  mode_t old_;
};

std::vector<std::uint8_t> bytes_of(std::string_view text);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& content);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> list_names(const std::filesystem::path& folder);
// Permission bits (st_mode & 07777) of the entry, not following a link.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace veltaro::testing
