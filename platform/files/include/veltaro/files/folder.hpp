#pragma once
// A handle on a folder, opened without following any symbolic link on its
// path. Everything a commit does afterwards is relative to the handle, so a
// folder swapped for a link after the check cannot redirect the file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "veltaro/files/fd.hpp"

namespace veltaro::files {

enum class ResolveMode {
  // openat2 with RESOLVE_NO_SYMLINKS where the kernel has it, else the walk.
  automatic,
  // One openat per path component with O_NOFOLLOW|O_DIRECTORY. Used where
  // openat2 is missing; selectable so both roads are tested.
  walk_components,
};

// `folder` must be absolute and free of "." and ".." components (a canonical
// path). A symbolic link anywhere on the path answers ELOOP (or ENOTDIR).
[[nodiscard]] std::expected<UniqueFd, SysError> open_folder_nofollow(
    const std::filesystem::path& folder, ResolveMode mode = ResolveMode::automatic);

// Whether anything, a dangling symbolic link included, is named `name` in the
// folder. Errors other than "no such entry" are answered as errors.
[[nodiscard]] std::expected<bool, SysError> entry_exists(int dirfd, std::string_view name);

// A single path component: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_component(std::string_view name);

// Flushes the folder's entries to storage (after a file was moved into it).
[[nodiscard]] std::expected<void, SysError> sync_folder(int dirfd);

}  // namespace veltaro::files
