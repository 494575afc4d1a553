#pragma once
// A temporary sibling of the file being saved, mode 0600, in a folder
// handle: written, synced, then given its name without ever replacing an
// existing file. Where the file system allows it the file has no name at
// all until then (O_TMPFILE), so a process killed mid-save leaves nothing
// behind; elsewhere it is created exclusively under a random name, and
// unless it was moved into place dropping it removes the file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/files/fd.hpp"

namespace veltaro::files {

// Names are `prefix` ".tmp" and six characters of [A-Za-z0-9].
inline constexpr std::string_view kTempInfix = ".tmp";
inline constexpr std::size_t kTempRandomChars = 6;
inline constexpr unsigned kTempNameAttempts = 65536;

enum class MovePolicy {
  // renameat2 RENAME_NOREPLACE; when this file system refuses the flag
  // (EINVAL, ENOSYS) this one call uses linkat + unlink instead.
  automatic,
  // linkat + unlink only; selectable so that road is tested too.
  link_only,
};

enum class TempKind {
  // Unnamed (O_TMPFILE) where the file system supports it, else named.
  unnamed_if_supported,
  // Always the named road; selectable so that road is tested too.
  named,
};
// renamed, linked: a named temporary moved into place; linked_unnamed: an
// unnamed one given its first name.
enum class MoveMethod { renamed, linked, linked_unnamed };

class TempFile {
 public:
  // Creates the file in the folder (the handle is duplicated, not borrowed).
  [[nodiscard]] static std::expected<TempFile, SysError> create(
      int dirfd, std::string_view prefix, TempKind kind = TempKind::unnamed_if_supported);

  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Empty for an unnamed file.
  const std::string& name() const { return name_; }
  bool unnamed() const { return name_.empty(); }
  int fd() const { return fd_.get(); }
  bool committed() const { return committed_; }

  // Writes every byte (short writes and EINTR are resumed).
  [[nodiscard]] std::expected<void, SysError> write_all(std::span<const std::uint8_t> bytes);
  // Flushes the file's data and metadata to storage.
  [[nodiscard]] std::expected<void, SysError> sync();
  // Moves the file into place as `target` in the same folder (an unnamed
  // file is linked there, whatever the policy); an existing entry of that
  // name (a dangling link too) is never replaced: EEXIST. On success the
  // file is no longer removed on drop.
  [[nodiscard]] std::expected<MoveMethod, SysError> commit_as(
      std::string_view target, MovePolicy policy = MovePolicy::automatic);
  // Flushes the folder after the move.
  [[nodiscard]] std::expected<void, SysError> sync_folder();
  // Reads the file back from its start through the same descriptor and
  // answers whether it holds exactly `expected` (same length, same bytes).
  // Reads in small chunks into one reused buffer, never a second copy of
  // the whole document.
  [[nodiscard]] std::expected<bool, SysError> read_back_equals(
      std::span<const std::uint8_t> expected);

 private:
  TempFile(UniqueFd dir, UniqueFd fd, std::string name)
      : dir_(std::move(dir)), fd_(std::move(fd)), name_(std::move(name)) {}
  UniqueFd dir_;
  UniqueFd fd_;
  std::string name_;
  bool committed_ = false;
};

// Six characters drawn uniformly from [A-Za-z0-9] with the system's
// randomness (getrandom).
std::string random_name_suffix();

}  // namespace veltaro::files
