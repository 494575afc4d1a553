// Create-only commits and picked-file opens on real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <set>
#include <thread>

#include "veltaro/files/folder.hpp"
#include "veltaro/files/picked_file.hpp"
#include "veltaro/files/temp_file.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace vf = veltaro::files;
using veltaro::testing::bytes_of;
using veltaro::testing::list_names;
using veltaro::testing::mode_of;
using veltaro::testing::read_file;
using veltaro::testing::TempDir;
using veltaro::testing::write_file;

namespace {

// Every temporary in these tests uses this prefix; a named temporary must start with the prefix
// followed by ".tmp".
constexpr std::string_view kPrefix = ".veltaro-test";

// On failure this records a non-fatal expectation with the error code and returns a default
// UniqueFd, so the test goes on and later calls on that handle fail where the cause shows.
vf::UniqueFd open_dir(const std::filesystem::path& p) {
  auto fd = vf::open_folder_nofollow(p);
  EXPECT_TRUE(fd.has_value()) << (fd ? 0 : fd.error().code);
  return fd ? std::move(*fd) : vf::UniqueFd();
}

// The three roads to a saved file: an unnamed temporary linked into place,
// and a named one renamed or linked.
struct Road {
  // How TempFile::create makes the temporary.
  vf::TempKind kind;
  // Passed to commit_as.
  vf::MovePolicy policy;
  // What commit_as must report on success for this road.
  vf::MoveMethod method;
};

// create and commit read GetParam, so each test body runs once per Road in the instantiation
// below.
class MovePolicies : public ::testing::TestWithParam<Road> {
 protected:
  static std::expected<vf::TempFile, vf::SysError> create(int dirfd) {
    return vf::TempFile::create(dirfd, kPrefix, GetParam().kind);
  }
  static std::expected<vf::MoveMethod, vf::SysError> commit(vf::TempFile& tmp,
                                                            std::string_view name) {
    return tmp.commit_as(name, GetParam().policy);
  }
};

// Keeps only the permission bits: a regular file with st_mode 0100600 gives 0600.
mode_t fd_mode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_mode & 07777;
}

TEST_P(MovePolicies, CommitWritesMode0600WhateverTheUmaskAndLeavesNoTemporary) {
  // With umask 0277 a mode of 0600 that passed through the umask would come out 0400, so finding
  // 0600 under all three masks shows the mode is set regardless of the umask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    TempDir dir;
    veltaro::testing::ScopedUmask um(mask);
    auto d = open_dir(dir.path());
    auto content = bytes_of("%PDF-1.7\nhello\n%%EOF\n");
    auto tmp = create(d.get());
    ASSERT_TRUE(tmp);
    // tmpfs and the usual disk file systems have unnamed files.
    EXPECT_EQ(tmp->unnamed(), GetParam().kind == vf::TempKind::unnamed_if_supported);
    if (!tmp->unnamed()) {
      EXPECT_TRUE(tmp->name().starts_with(std::string(kPrefix) + ".tmp"));
    }
    // An unnamed temporary has no entry in the folder; a named one adds exactly one.
    EXPECT_EQ(list_names(dir.path()).size(), tmp->unnamed() ? 0u : 1u);
    EXPECT_EQ(fd_mode(tmp->fd()), 0600u) << "umask " << mask;
    ASSERT_TRUE(tmp->write_all(content));
    ASSERT_TRUE(tmp->sync());
    auto moved = commit(*tmp, "report.pdf");
    ASSERT_TRUE(moved) << moved.error().code;
    EXPECT_EQ(*moved, GetParam().method);
    ASSERT_TRUE(tmp->sync_folder());
    // The next three checks show the comparison covers length and bytes: one byte more, one byte
    // fewer and one flipped bit all compare unequal.
    EXPECT_EQ(tmp->read_back_equals(content), true);
    auto longer = content;
    longer.push_back('x');
    EXPECT_EQ(tmp->read_back_equals(longer), false);
    EXPECT_EQ(tmp->read_back_equals(std::span(content).first(content.size() - 1)), false);
    auto changed = content;
    // Flips the lowest bit of the fourth byte, keeping the length the same.
    changed[3] ^= 1;
    EXPECT_EQ(tmp->read_back_equals(changed), false);
    { auto gone = std::move(*tmp); }
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(read_file(dir / "report.pdf"), content);
    EXPECT_EQ(mode_of(dir / "report.pdf"), 0600u) << "umask " << mask;
  }
}

// Each case makes an entry named t.csv of a different kind; a commit to that name must fail with
// EEXIST and leave the folder as it was.
TEST_P(MovePolicies, ExistingEntryIsNeverReplaced) {
  struct Case {
    const char* what;
    void (*make)(const TempDir&);
  };
  const Case cases[] = {
      {"regular file", [](const TempDir& d) { write_file(d / "t.csv", "keep me"); }},
      {"dangling link",
       [](const TempDir& d) { ASSERT_EQ(::symlink("missing-target", (d / "t.csv").c_str()), 0); }},
      {"folder", [](const TempDir& d) { std::filesystem::create_directory(d / "t.csv"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir);
    auto before = list_names(dir.path());
    auto d = open_dir(dir.path());
    // A dangling link counts as an existing entry here too, so the existence check does not follow
    // the link.
    EXPECT_EQ(vf::entry_exists(d.get(), "t.csv"), true) << c.what;
    {
      // The temporary lives in this inner scope so it is destroyed before the listing below, which
      // then shows the failed commit removed it.
      auto tmp = create(d.get());
      ASSERT_TRUE(tmp);
      ASSERT_TRUE(tmp->write_all(bytes_of("new,content\n")));
      ASSERT_TRUE(tmp->sync());
      auto moved = commit(*tmp, "t.csv");
      ASSERT_FALSE(moved) << c.what;
      EXPECT_EQ(moved.error().code, EEXIST) << c.what;
      EXPECT_FALSE(tmp->committed());
    }
    EXPECT_EQ(list_names(dir.path()), before) << c.what << ": temporary left behind";
    // Only the regular file has content to compare; the link and the folder are checked through
    // the listing.
    if (std::string_view(c.what) == "regular file") {
      EXPECT_EQ(read_file(dir / "t.csv"), bytes_of("keep me"));
    }
  }
}

// Eight threads commit to one name at once; each fills 64 KiB with its own letter ('a' + i, so
// thread 2 writes 'c'), which lets the final content identify the single winner.
TEST_P(MovePolicies, ConcurrentCommitsToOneNameHaveExactlyOneWinner) {
  TempDir dir;
  auto d = open_dir(dir.path());
  constexpr int kWriters = 8;
  // winner_id stays -1 until some commit succeeds.
  std::atomic<int> winners{0}, refused{0}, winner_id{-1};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::uint8_t> content(64 * 1024, static_cast<std::uint8_t>('a' + i));
      auto tmp = create(d.get());
      ASSERT_TRUE(tmp);
      ASSERT_TRUE(tmp->write_all(content));
      ASSERT_TRUE(tmp->sync());
      while (!go.load()) std::this_thread::yield();
      auto moved = commit(*tmp, "same.csv");
      if (moved) {
        ++winners;
        winner_id = i;
      } else {
        EXPECT_EQ(moved.error().code, EEXIST);
        ++refused;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Exactly one success and seven EEXIST refusals, one entry left, and its content is the winner's
  // buffer.
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"same.csv"});
  EXPECT_EQ(
      read_file(dir / "same.csv"),
      std::vector<std::uint8_t>(64 * 1024, static_cast<std::uint8_t>('a' + winner_id.load())));
}

// Named temporaries under automatic are expected to be renamed, and under link_only to be linked.
INSTANTIATE_TEST_SUITE_P(
    Files, MovePolicies,
    ::testing::Values(Road{vf::TempKind::unnamed_if_supported, vf::MovePolicy::automatic,
                           vf::MoveMethod::linked_unnamed},
                      Road{vf::TempKind::named, vf::MovePolicy::automatic, vf::MoveMethod::renamed},
                      Road{vf::TempKind::named, vf::MovePolicy::link_only,
                           vf::MoveMethod::linked}));

// The child writes 4 << 20 bytes (4 MiB) into a temporary and kills itself with no chance of
// cleanup; the folder must still end up empty.
TEST(FilesCommit, ProcessKilledMidSaveLeavesNothing) {
  TempDir dir;
  auto d = open_dir(dir.path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the child of a threaded process.
    auto tmp = vf::TempFile::create(d.get(), kPrefix);
    std::vector<std::uint8_t> content(4 << 20, 'x');
    if (tmp) (void)tmp->write_all(content);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have died of SIGKILL; _exit(1) is only reached if the kill fails, and that
  // fails this assertion.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(list_names(dir.path()).empty());
}

TEST(FilesCommit, FullDiskFailsCleanly) {
  // A 1 << 20 byte (1 MiB) tmpfs; the test is skipped where one cannot be mounted.
  auto fs = veltaro::testing::SmallTmpfs::mount(1 << 20);
  if (!fs) GTEST_SKIP() << fs.error();
  auto d = open_dir((*fs)->path());
  {
    auto tmp = vf::TempFile::create(d.get(), kPrefix);
    ASSERT_TRUE(tmp);
    // 2 << 20 bytes, twice the size of the file system, so write_all must stop with ENOSPC.
    std::vector<std::uint8_t> big(2 << 20, 'x');
    auto w = tmp->write_all(big);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, ENOSPC);
  }
  // The failed temporary was destroyed at the brace above, and nothing of it may remain.
  EXPECT_TRUE(list_names((*fs)->path()).empty());
}

// Runs each test below once for each resolve mode.
class ResolveModes : public ::testing::TestWithParam<vf::ResolveMode> {};

// A link is refused both as the folder itself and as a component on the way to it, with ELOOP or
// ENOTDIR; relative paths and paths containing ".." are refused too.
TEST_P(ResolveModes, LinkOnTheFolderPathIsRefused) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real/inner");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // The same folder opens when reached without a link.
  EXPECT_TRUE(vf::open_folder_nofollow(dir / "real/inner", GetParam()));
  for (const char* via : {"link", "link/inner"}) {
    auto fd = vf::open_folder_nofollow(dir / via, GetParam());
    ASSERT_FALSE(fd) << via;
    EXPECT_TRUE(fd.error().code == ELOOP || fd.error().code == ENOTDIR) << fd.error().code;
  }
  EXPECT_FALSE(vf::open_folder_nofollow("relative/path", GetParam()));
  EXPECT_FALSE(vf::open_folder_nofollow(dir / "real/../real", GetParam()));
}

// The folder is swapped for a link to another folder after the handle was
// opened: the file still lands in the folder that was checked.
TEST_P(ResolveModes, FolderSwappedForLinkAfterOpenCannotRedirectTheFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "chosen");
  std::filesystem::create_directory(dir / "elsewhere");
  auto d = vf::open_folder_nofollow(dir / "chosen", GetParam());
  ASSERT_TRUE(d);
  // After the handle is open, the folder's name is moved away and replaced by a link to another
  // folder.
  std::filesystem::rename(dir / "chosen", dir / "chosen.moved");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "chosen").c_str()), 0);
  auto tmp = vf::TempFile::create(d->get(), kPrefix);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->write_all(bytes_of("a,b\n")));
  // The commit goes through the handle opened earlier, not through the path, which now leads
  // elsewhere.
  ASSERT_TRUE(tmp->commit_as("out.csv"));
  { auto gone = std::move(*tmp); }
  // The file landed in the renamed original folder and nothing went through the link.
  EXPECT_TRUE(list_names(dir / "elsewhere").empty());
  EXPECT_EQ(list_names(dir / "chosen.moved"), std::vector<std::string>{"out.csv"});
  // Opening the swapped path again is refused.
  EXPECT_FALSE(vf::open_folder_nofollow(dir / "chosen", GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Files, ResolveModes,
                         ::testing::Values(vf::ResolveMode::automatic,
                                           vf::ResolveMode::walk_components));

// 200 suffixes of six alphanumeric characters; more than 195 distinct ones allows at most four
// repeats.
TEST(FilesTempName, SuffixIsSixAlphanumericsAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto s = vf::random_name_suffix();
    ASSERT_EQ(s.size(), 6u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  EXPECT_GT(seen.size(), 195u);
}

// Only a regular file reached without a link opens: the link and the missing name give
// cannot_open, the fifo and the folder give not_regular.
TEST(FilesPicked, OpenTable) {
  TempDir dir;
  write_file(dir / "ok.png", "\x89PNG\r\n\x1a\n....");
  ASSERT_EQ(::symlink((dir / "ok.png").c_str(), (dir / "link.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.png");
  struct Case {
    const char* name;
    std::optional<vf::PickedOpenFault> fault;
  };
  const Case cases[] = {
      {"ok.png", std::nullopt},
      {"link.png", vf::PickedOpenFault::cannot_open},
      {"fifo.png", vf::PickedOpenFault::not_regular},  // must not hang
      {"folder.png", vf::PickedOpenFault::not_regular},
      {"missing.png", vf::PickedOpenFault::cannot_open},
  };
  for (const auto& c : cases) {
    auto r = vf::open_picked_file(dir / c.name);
    if (!c.fault) {
      ASSERT_TRUE(r) << c.name;
      // The file is longer than five bytes, so reading at most five must return exactly five.
      auto bytes = vf::read_at_most(r->get(), 5);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), 5u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.fault) << c.name;
    }
  }
  // The check looks at the entry itself: the link is reported as a link, and a missing entry is
  // not.
  EXPECT_TRUE(vf::is_symbolic_link(dir / "link.png"));
  EXPECT_FALSE(vf::is_symbolic_link(dir / "ok.png"));
  EXPECT_FALSE(vf::is_symbolic_link(dir / "missing.png"));
  // A device is refused as well.
  EXPECT_FALSE(vf::open_picked_file("/dev/zero"));
}

}  // namespace
