/*
 * Opens folder handles without following any symbolic link, plus small helpers for names, entry
 * tests and folder syncing. openat2 with RESOLVE_NO_SYMLINKS is tried first, and a
 * component-by-component openat walk from "/" is the other road. open_folder_nofollow checks the
 * path before either road, so both see the same plain components.
 */
#include "veltaro/files/folder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace veltaro::files {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::expected<UniqueFd, SysError> open_with_openat2(const std::string& path) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(SysError{errno});
  }
#else
  (void)path;
  // Builds without the system call number answer ENOSYS, which open_folder_nofollow takes as the
  // cue to walk.
  return std::unexpected(SysError{ENOSYS});
#endif
}

std::expected<UniqueFd, SysError> open_by_walking(const std::filesystem::path& folder) {
  UniqueFd dir;
  for (;;) {
    int fd = ::open("/", kFolderFlags);
    if (fd >= 0) {
      dir.reset(fd);
      break;
    }
    if (errno != EINTR) return std::unexpected(SysError{errno});
  }
  // relative_path drops the root: "/home/a/" yields "home", "a" and an empty last part.
  for (const auto& part : folder.relative_path()) {
    const std::string name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (!is_plain_component(name)) return std::unexpected(SysError{EINVAL});
    int fd;
    do {
      // O_NOFOLLOW makes a link answer ELOOP; O_DIRECTORY makes a file answer ENOTDIR.
      fd = ::openat(dir.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(SysError{errno});
    // Each reset closes the parent's handle, so only the deepest folder stays open.
    dir.reset(fd);
  }
  return dir;
}

}  // namespace

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<UniqueFd, SysError> open_folder_nofollow(const std::filesystem::path& folder,
                                                       ResolveMode mode) {
  if (!folder.is_absolute()) return std::unexpected(SysError{EINVAL});
  for (const auto& part : folder.relative_path()) {
    if (!part.empty() && !is_plain_component(part.native()))
      return std::unexpected(SysError{EINVAL});
  }
  if (mode == ResolveMode::automatic) {
    auto r = open_with_openat2(folder.native());
    // Kernels without openat2, or sandboxes that filter it, use the walk.
    if (r || (r.error().code != ENOSYS && r.error().code != EPERM)) return r;
  }
  return open_by_walking(folder);
}

std::expected<bool, SysError> entry_exists(int dirfd, std::string_view name) {
  if (!is_plain_component(name)) return std::unexpected(SysError{EINVAL});
  const std::string n(name);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a dangling link count as an existing entry.
  if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(SysError{errno});
}

std::expected<void, SysError> sync_folder(int dirfd) {
  for (;;) {
    if (::fsync(dirfd) == 0) return {};
    if (errno != EINTR) return std::unexpected(SysError{errno});
  }
}

}  // namespace veltaro::files
