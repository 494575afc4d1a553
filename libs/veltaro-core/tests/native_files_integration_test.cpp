// Saving and picking on real folders, through the commands: create-only
// commits, full disks, size and encoding limits, folder swaps and races.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "native_files_harness.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace {

using namespace veltaro::testing;
namespace nf = veltaro::core::native_files;
using Reply = FakeFileDialogs::Reply;
namespace fs = std::filesystem;

// The three texts a successful selection yields. The ticket stays empty when the selection answer
// has no string ticket.
struct Selected {
  std::string id, generation, ticket;
};

// Begins a fresh operation, then selects with the dialog scripted to return the target path. The
// suggested filename is the target's last component.
Selected select_target(FileHarness& h, const fs::path& target, const std::string& kind) {
  Selected s{fresh_id(), "", ""};
  s.generation = h.begin(s.id);
  auto a = h.select(s.id, s.generation, target.filename().string(), kind, Reply::path(target));
  EXPECT_TRUE(a.ok && a.value["status"] == "selected") << a.value.dump();
  if (a.ok && a.value["ticket"].is_string()) s.ticket = a.value["ticket"];
  return s;
}

// Runs a selection and a commit back to back, answering with the commit's answer.
veltaro::shell::Answer save(FileHarness& h, const fs::path& target, const std::string& kind,
                            const std::string& content_base64) {
  auto s = select_target(h, target, kind);
  return h.commit(s.id, s.generation, s.ticket, content_base64);
}

// Repeats a row of multibyte UTF-8 text while it fits, then pads with 'x' to exactly n bytes, so
// the result is valid UTF-8 of the exact size. If n is smaller than one row, the whole text is
// 'x'.
std::string csv_of_size(std::size_t n) {
  std::string s;
  s.reserve(n);
  const std::string row = "学号,姓名,分数\n";
  while (s.size() + row.size() <= n) s += row;
  s.append(n - s.size(), 'x');
  return s;
}

// A minimal PDF header and end marker, followed by the given count of spaces after the marker.
std::string pdf_with_trailing(std::size_t trailing) {
  std::string s = "%PDF-1.7\n1 0 obj << >> endobj\n%%EOF";
  s.append(trailing, ' ');
  return s;
}

TEST(NativeFilesSaveFiles, SavedFileHasExactBytesMode0600AndAnHonestReceipt) {
  TempDir dir;
  // With umask 0277, a file created asking for 0600 would end up 0400 (0600 & ~0277), so the 0600
  // checked below shows the commit sets the mode itself.
  ScopedUmask um(0277);
  FileHarness h;
  const std::string content = pdf_with_trailing(1);
  auto s = select_target(h, dir / "报告.pdf", "pdf");
  auto a = h.commit(s.id, s.generation, s.ticket, b64(content));
  ASSERT_TRUE(a.ok) << a.value.dump();
  const auto on_disk = read_file(dir / "报告.pdf");
  EXPECT_EQ(on_disk, bytes_of(content));
  // The receipt is compared as exact text, fixing its field order and echoing the non-ASCII name
  // unescaped.
  EXPECT_EQ(a.value.dump(), R"({"status":"saved","operationId":")" + s.id +
                                R"(","name":"报告.pdf","byteLength":)" +
                                std::to_string(content.size()) + R"(,"sha256":")" +
                                veltaro::core::sha256_hex(on_disk) + R"("})");
  EXPECT_EQ(mode_of(dir / "报告.pdf"), 0600u);
  // The folder holds only the target, so no temporary file is left beside it.
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"报告.pdf"});
  EXPECT_FALSE(h.pending()) << "a commit ends its operation";
}

TEST(NativeFilesSaveFiles, SizeAndEncodingBoundaries) {
  struct Case {
    const char* what;
    std::string kind;
    std::string base64;
    std::optional<std::string_view> error;  // none: saved
  };
  // A CSV of exactly nf::kMaxFileBytes bytes, the largest accepted. One more byte is refused.
  const std::string max_csv = csv_of_size(nf::kMaxFileBytes);
  // An oversized Base64 text gets kErrTooLarge before decoding, unlike an oversized decoded size.
  // Unpadded, stray-bit and trailing-space encodings are refused. A BOM is accepted, while a zero
  // byte or invalid UTF-8 in a CSV is refused. A PDF may carry up to 2047 bytes after its end
  // marker.
  const std::vector<Case> cases = {
      {"1 byte", "csv", b64("x"), std::nullopt},
      {"32 MiB", "csv", b64(max_csv), std::nullopt},
      {"0 bytes", "csv", "", nf::kErrEmptyOrTooLarge},
      {"32 MiB + 1", "csv", b64(max_csv + "x"), nf::kErrEmptyOrTooLarge},
      {"Base64 too long", "csv", std::string(nf::kMaxContentBase64Chars + 1, 'A'),
       nf::kErrTooLarge},
      {"not Base64", "csv", "eA", nf::kErrEncoding},
      {"stray bits", "csv", "eB==", nf::kErrEncoding},
      {"whitespace", "csv", "eA== ", nf::kErrEncoding},
      {"UTF-8 with BOM", "csv", b64("\xEF\xBB\xBF姓名\n"), std::nullopt},
      {"zero byte", "csv", b64(std::string("a,\0b\n", 5)), nf::kErrContent},
      {"invalid UTF-8", "csv", b64("a,\xff\n"), nf::kErrContent},
      {"PDF", "pdf", b64(pdf_with_trailing(0)), std::nullopt},
      {"PDF 2047 trailing", "pdf", b64(pdf_with_trailing(2047)), std::nullopt},
      {"PDF 2048 trailing", "pdf", b64(pdf_with_trailing(2048)), nf::kErrContent},
      {"PDF without magic", "pdf", b64("%PDX-1.7\n%%EOF"), nf::kErrContent},
      {"CSV as PDF", "pdf", b64("a,b\n"), nf::kErrContent},
  };
  // One harness serves all cases, each in a new folder. No case may leave an operation pending.
  FileHarness h;
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir / ("out." + c.kind);
    auto a = save(h, target, c.kind, c.base64);
    if (c.error) {
      EXPECT_EQ(error_of(a), *c.error) << c.what;
      // A refused commit leaves nothing in the folder, not even a partial file.
      EXPECT_TRUE(list_names(dir.path()).empty()) << c.what << ": something was left";
    } else {
      ASSERT_TRUE(a.ok) << c.what << " " << a.value.dump();
      auto bytes = read_file(target);
      EXPECT_EQ(a.value["byteLength"], bytes.size()) << c.what;
      // Re-encoding the saved bytes must give back the exact input text, so only canonical Base64
      // is saved.
      EXPECT_EQ(veltaro::support::base64_encode(bytes), c.base64) << c.what;
      EXPECT_EQ(a.value["sha256"], veltaro::core::sha256_hex(bytes)) << c.what;
      EXPECT_EQ(list_names(dir.path()).size(), 1u) << c.what;
    }
    EXPECT_FALSE(h.pending()) << c.what;
  }
}

// Once a name is selected, any entry that appears there before the commit is left as it is. That
// covers a regular file here and a dangling symlink below.
TEST(NativeFilesSaveFiles, EntryCreatedAfterSelectionIsNeverReplaced) {
  FileHarness h;
  {
    TempDir dir;
    auto s = select_target(h, dir / "a.csv", "csv");
    write_file(dir / "a.csv", "theirs");
    EXPECT_EQ(error_of(h.commit(s.id, s.generation, s.ticket, b64("mine\n"))),
              nf::kErrTargetAppeared);
    EXPECT_EQ(read_file(dir / "a.csv"), bytes_of("theirs"));
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"a.csv"});
  }
  {
    TempDir dir;
    auto s = select_target(h, dir / "a.csv", "csv");
    ASSERT_EQ(::symlink((dir / "elsewhere.csv").c_str(), (dir / "a.csv").c_str()), 0);
    EXPECT_EQ(error_of(h.commit(s.id, s.generation, s.ticket, b64("mine\n"))),
              nf::kErrTargetAppeared);
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"a.csv"});
    // The commit did not write through the link, so the link's target was never created.
    EXPECT_FALSE(fs::exists(dir / "elsewhere.csv"));
  }
}

TEST(NativeFilesSaveFiles, FullDiskFailsCleanly) {
  // A 1 MiB tmpfs. The test is skipped where it cannot be mounted.
  auto mount = SmallTmpfs::mount(1 << 20);
  if (!mount) GTEST_SKIP() << mount.error();
  const fs::path root = (*mount)->path();
  FileHarness h;
  // A 2 MiB save cannot fit. It must fail with kErrWrite and leave no partial file taking space.
  auto a = save(h, root / "big.csv", "csv", b64(csv_of_size(2 << 20)));
  EXPECT_EQ(error_of(a), nf::kErrWrite);
  EXPECT_TRUE(list_names(root).empty());
  // The disk is usable again: a small file fits.
  auto b = save(h, root / "small.csv", "csv", b64("a,b\n"));
  EXPECT_TRUE(b.ok) << b.value.dump();
  EXPECT_EQ(list_names(root), std::vector<std::string>{"small.csv"});
}

// Between selection and commit, the chosen folder or one of its parents is moved aside and
// replaced by a symlink.
TEST(NativeFilesSaveFiles, FolderSwappedForLinkBetweenSelectionAndCommit) {
  struct Case {
    const char* what;
    fs::path chosen;   // relative to the test folder
    fs::path swapped;  // the path component replaced by a link
  };
  const Case cases[] = {
      {"the folder", "chosen", "chosen"},
      {"a parent folder", "parent/chosen", "parent"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / c.chosen);
    fs::create_directories(dir / "elsewhere" / c.chosen.filename());
    FileHarness h;
    auto s = select_target(h, dir.path() / c.chosen / "a.csv", "csv");
    fs::rename(dir.path() / c.swapped, dir.path() / (c.swapped.string() + ".moved"));
    // The link points so that the chosen path resolves to elsewhere/chosen either way, which would
    // let a commit through the link land there.
    const fs::path link_target =
        c.swapped == c.chosen ? dir / "elsewhere/chosen" : dir / "elsewhere";
    ASSERT_EQ(::symlink(link_target.c_str(), (dir.path() / c.swapped).c_str()), 0);
    EXPECT_EQ(error_of(h.commit(s.id, s.generation, s.ticket, b64("a\n"))), nf::kErrFolderChanged)
        << c.what;
    // Nothing may be written through the swapped path.
    EXPECT_TRUE(list_names(dir / "elsewhere/chosen").empty()) << c.what;
  }
  // A folder removed after the selection.
  TempDir dir;
  fs::create_directory(dir / "gone");
  FileHarness h;
  auto s = select_target(h, dir / "gone/a.csv", "csv");
  // A folder removed outright after selection gives the same error as a swapped one.
  fs::remove(dir / "gone");
  EXPECT_EQ(error_of(h.commit(s.id, s.generation, s.ticket, b64("a\n"))), nf::kErrFolderChanged);
}

// Another program creates the target while the commit runs: whoever comes
// first keeps the name, and the other file is never touched.
TEST(NativeFilesSaveFiles, TargetCreatedDuringTheCommitIsNeverReplaced) {
  // A 4 MiB payload makes a commit last long enough to be raced.
  const std::string mine = csv_of_size(4 << 20);
  const std::string mine64 = b64(mine);
  // How long one commit takes here, so the other writer's start spreads
  // over the whole commit.
  std::chrono::microseconds span;
  {
    TempDir dir;
    FileHarness h;
    auto s = select_target(h, dir / "warm.csv", "csv");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.commit(s.id, s.generation, s.ticket, mine64).ok);
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 t0);
  }
  // A fixed seed keeps the delays the same on every run.
  std::mt19937 rng(7);
  int saved = 0, refused = 0;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    FileHarness h;
    auto s = select_target(h, dir / "race.csv", "csv");
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, span.count() * 3 / 2)(rng));
    std::atomic<bool> theirs_created{false};
    std::thread other([&] {
      std::this_thread::sleep_for(delay);
      // O_CREAT | O_EXCL makes the other writer create the file only if the name is still free,
      // the same create-only rule the commit is held to.
      int fd = ::open((dir / "race.csv").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        theirs_created = true;
        EXPECT_EQ(::write(fd, "theirs", 6), 6);
        ::close(fd);
      }
    });
    auto a = h.commit(s.id, s.generation, s.ticket, mine64);
    other.join();
    // Exactly one side owns the name. If ours was saved, the other writer never created the file.
    // If ours was refused, theirs exists with its own bytes intact.
    if (a.ok) {
      ++saved;
      EXPECT_FALSE(theirs_created.load());
      EXPECT_EQ(read_file(dir / "race.csv"), bytes_of(mine));
    } else {
      ++refused;
      const std::string e = error_of(a);
      EXPECT_TRUE(e == nf::kErrTargetAppeared || e == nf::kErrCommit) << e;
      EXPECT_TRUE(theirs_created.load());
      EXPECT_EQ(read_file(dir / "race.csv"), bytes_of("theirs"));
    }
    // Each round ends with the single name and no leftover temporary entries.
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"race.csv"}) << "round " << round;
  }
  EXPECT_EQ(saved + refused, kRounds);
}

// Two instances of the program save to the same new name at once.
TEST(NativeFilesSaveFiles, ConcurrentCommitsToOneNameHaveOneWinner) {
  // Two harnesses mean two separate brokers, like two program instances selecting the same new
  // name.
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    FileHarness first, second;
    auto s1 = select_target(first, dir / "same.csv", "csv");
    auto s2 = select_target(second, dir / "same.csv", "csv");
    // The payload sizes differ by one byte, so the winner's content shows which commit won.
    const std::string c1 = csv_of_size(1 << 20), c2 = csv_of_size((1 << 20) + 1);
    auto f1 = first.start(nf::native_commit_save, Json{{"operationId", s1.id},
                                                       {"generation", s1.generation},
                                                       {"ticket", s1.ticket},
                                                       {"contentBase64", b64(c1)}});
    auto f2 = second.start(nf::native_commit_save, Json{{"operationId", s2.id},
                                                        {"generation", s2.generation},
                                                        {"ticket", s2.ticket},
                                                        {"contentBase64", b64(c2)}});
    auto a1 = FileHarness::wait(f1), a2 = FileHarness::wait(f2);
    // Exactly one of the two commits succeeds.
    ASSERT_NE(a1.ok, a2.ok) << a1.value.dump() << " / " << a2.value.dump();
    const auto& loser = a1.ok ? a2 : a1;
    const std::string e = error_of(loser);
    EXPECT_TRUE(e == nf::kErrTargetAppeared || e == nf::kErrCommit) << e;
    EXPECT_EQ(read_file(dir / "same.csv"), bytes_of(a1.ok ? c1 : c2));
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"same.csv"});
  }
}

TEST(NativeFilesPickFiles, BatchLimitsOnRealFiles) {
  TempDir dir;
  // A 5 MiB file whose first three bytes are replaced by a fixed prefix, and a copy one byte
  // longer.
  std::string five(5 << 20, 'j');
  five.replace(0, 3, "\xff\xd8\xff");
  write_file(dir / "five.jpg", five);
  write_file(dir / "five-plus.jpg", five + "x");
  FileHarness h;
  {
    // 20 files of 5 MiB: exactly 100 MiB, accepted.
    const std::string id = fresh_id();
    const std::string g = h.begin(id);
    // 20 times 5 MiB is exactly 100 MiB. Reading the last file's ticket returns the full file, and
    // cancel then ends the operation.
    auto a = h.pick(id, g, Reply::files(std::vector<fs::path>(20, dir / "five.jpg")));
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_EQ(a.value["files"].size(), 20u);
    auto r = h.read(id, g, a.value["files"][19]["ticket"]);
    ASSERT_TRUE(r.bytes);
    EXPECT_EQ(r.bytes->size(), five.size());
    EXPECT_TRUE(h.cancel(id, g));
  }
  {
    const std::string id = fresh_id();
    // 19 times 5 MiB plus (5 MiB + 1) is 100 MiB + 1 byte. The whole batch is refused and no
    // operation stays pending.
    std::vector<fs::path> over(19, dir / "five.jpg");
    over.push_back(dir / "five-plus.jpg");
    EXPECT_EQ(error_of(h.pick(id, h.begin(id), Reply::files(over))), nf::kErrBatchTooLarge);
    EXPECT_FALSE(h.pending());
  }
}

}  // namespace
