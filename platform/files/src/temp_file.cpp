#include "veltaro/files/temp_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "veltaro/files/folder.hpp"
#include "veltaro/support/random.hpp"

namespace veltaro::files {
namespace {

constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kAlphabetSize = 62;
// Bytes at or above 248 (= 4 * 62) are dropped so every character is
// equally likely.
constexpr unsigned kUnbiasedLimit = 248;

void fill_random(std::uint8_t* out, std::size_t n) {
  // The kernel's randomness is always there on supported systems; a failure
  // here is a broken platform invariant.
  if (!support::fill_random({out, n}))
    throw std::system_error(errno, std::generic_category(), "getrandom");
}

}  // namespace

std::string random_name_suffix() {
  std::string out;
  out.reserve(kTempRandomChars);
  std::array<std::uint8_t, 16> pool{};
  while (out.size() < kTempRandomChars) {
    fill_random(pool.data(), pool.size());
    for (std::uint8_t b : pool) {
      if (b >= kUnbiasedLimit) continue;
      out.push_back(kNameAlphabet[b % kAlphabetSize]);
      if (out.size() == kTempRandomChars) break;
    }
  }
  return out;
}

std::expected<TempFile, SysError> TempFile::create(int dirfd, std::string_view prefix,
                                                   TempKind kind) {
  int dup;
  do {
    dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  } while (dup < 0 && errno == EINTR);
  if (dup < 0) return std::unexpected(SysError{errno});
  UniqueFd dir(dup);
  if (kind == TempKind::unnamed_if_supported) {
    int fd;
    do {
      fd = ::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      TempFile file(std::move(dir), UniqueFd(fd), std::string());
      // The umask may have taken bits away (see below).
      if (::fchmod(file.fd(), S_IRUSR | S_IWUSR) != 0) return std::unexpected(SysError{errno});
      return file;
    }
    // A kernel or file system without unnamed files takes the named road;
    // any other failure would hit that road too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
      return std::unexpected(SysError{errno});
  }

  SysError last{EEXIST};
  for (unsigned attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = std::string(prefix) + std::string(kTempInfix) + random_name_suffix();
    if (!is_plain_component(name)) return std::unexpected(SysError{EINVAL});
    int fd = ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) {
        last = SysError{errno};
        continue;
      }
      return std::unexpected(SysError{errno});
    }
    TempFile file(std::move(dir), UniqueFd(fd), std::move(name));
    // The umask may have taken bits away; the saved file is the owner's to
    // read and write, and no one else's, whatever the umask.
    if (::fchmod(file.fd(), S_IRUSR | S_IWUSR) != 0) return std::unexpected(SysError{errno});
    return file;
  }
  return std::unexpected(last);
}

TempFile::TempFile(TempFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      fd_(std::move(o.fd_)),
      name_(std::move(o.name_)),
      committed_(std::exchange(o.committed_, true)) {}

TempFile::~TempFile() {
  if (!committed_ && dir_ && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

std::expected<void, SysError> TempFile::write_all(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError{errno});
    }
    if (n == 0) return std::unexpected(SysError{EIO});
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, SysError> TempFile::sync() {
  for (;;) {
    if (::fsync(fd_.get()) == 0) return {};
    if (errno != EINTR) return std::unexpected(SysError{errno});
  }
}

std::expected<MoveMethod, SysError> TempFile::commit_as(std::string_view target,
                                                        MovePolicy policy) {
  if (committed_) return std::unexpected(SysError{EALREADY});
  if (!is_plain_component(target)) return std::unexpected(SysError{EINVAL});
  const std::string to(target);
  if (unnamed()) {
    // linkat never replaces an existing entry (EEXIST). Linking the
    // descriptor itself needs a capability most users lack; the /proc name
    // of the descriptor does not.
    if (::linkat(fd_.get(), "", dir_.get(), to.c_str(), AT_EMPTY_PATH) != 0) {
      if (errno != ENOENT && errno != EPERM) return std::unexpected(SysError{errno});
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), to.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::unexpected(SysError{errno});
    }
    committed_ = true;
    return MoveMethod::linked_unnamed;
  }
  if (policy == MovePolicy::automatic) {
    if (::renameat2(dir_.get(), name_.c_str(), dir_.get(), to.c_str(), RENAME_NOREPLACE) == 0) {
      committed_ = true;
      return MoveMethod::renamed;
    }
    // Only a file system that does not know the flag falls back, and only
    // for this call: the next save may go to a different file system.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(SysError{errno});
  }
  // linkat never replaces an existing entry (EEXIST).
  if (::linkat(dir_.get(), name_.c_str(), dir_.get(), to.c_str(), 0) != 0) {
    return std::unexpected(SysError{errno});
  }
  committed_ = true;
  // The file is in place under its name; a leftover second name would only
  // be a further link to the same complete file.
  ::unlinkat(dir_.get(), name_.c_str(), 0);
  return MoveMethod::linked;
}

std::expected<void, SysError> TempFile::sync_folder() { return files::sync_folder(dir_.get()); }

std::expected<bool, SysError> TempFile::read_back_equals(std::span<const std::uint8_t> expected) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t at = 0;
  for (;;) {
    // One byte past the expected end shows a longer file.
    const std::size_t want = std::min(kChunk, expected.size() - at + 1);
    ssize_t n = ::pread(fd_.get(), buf.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError{errno});
    }
    const auto got = static_cast<std::size_t>(n);
    if (got == 0) return at == expected.size();
    if (got > expected.size() - at) return false;
    if (std::memcmp(buf.data(), expected.data() + at, got) != 0) return false;
    at += got;
  }
}

}  // namespace veltaro::files
