/*
 * Helpers for tests on real files. TempDir and SmallTmpfs both create their folder through
 * make_temp_folder and remove it in their destructors; SmallTmpfs also mounts a size-limited tmpfs
 * there. ScopedUmask swaps the process umask for a scope. The free functions read, write, list and
 * stat files, and throw on failure.
 */
#include "veltaro/testing/temp_dir.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace veltaro::testing {
namespace {

std::filesystem::path make_temp_folder(std::string_view tag) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. For example, tag "veltaro" gives
  // "/tmp/veltaro-XXXXXX", and mkdtemp replaces the six X's.
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/" + std::string(tag) + "-XXXXXX";
  // mkdtemp rewrites its argument in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  // Canonical, so tests can compare paths with what the product resolves.
  return std::filesystem::canonical(buf.data());
}

}  // namespace

TempDir::TempDir(std::string_view tag) : path_(make_temp_folder(tag)) {}

TempDir::~TempDir() {
  // The error_code overload keeps removal failures from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::expected<std::unique_ptr<SmallTmpfs>, std::string> SmallTmpfs::mount(std::size_t bytes) {
  std::filesystem::path where;
  // make_temp_folder throws; mount turns that into the expected error instead.
  try {
    where = make_temp_folder("veltaro-tmpfs");
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot create a mount point: ") + e.what());
  }
  // For example, bytes = 1048576 gives "size=1048576,mode=0755".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("veltaro-test", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    // errno is saved before rmdir can overwrite it.
    const int err = errno;
    ::rmdir(where.c_str());
    return std::unexpected("mounting a tmpfs is impossible here (" +
                           std::string(std::strerror(err)) +
                           "); the test needs root or CAP_SYS_ADMIN");
  }
  return std::unique_ptr<SmallTmpfs>(new SmallTmpfs(where));
}

// MNT_DETACH detaches the mount even while files in it are still open, so rmdir can follow.
// Failures of both calls are ignored.
SmallTmpfs::~SmallTmpfs() {
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

// umask returns the previous mask, which the destructor restores.
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // istreambuf_iterator reads raw bytes, skipping nothing, until end of file.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Checked after the write, so both an open failure and a write failure throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& content) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::vector<std::string> list_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Throws when the folder cannot be opened.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "lstat");
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return st.st_mode & 07777;
}

}  // namespace veltaro::testing
