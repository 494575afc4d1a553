// The file broker's rules: names, content, generations, ids, tickets,
// expiry, panels and the pick table.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "native_files_harness.hpp"
#include "veltaro/core/native_files_content.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace {

using namespace veltaro::testing;
namespace nf = veltaro::core::native_files;
namespace rt = veltaro::rt;
using Reply = FakeFileDialogs::Reply;
using namespace std::chrono_literals;

// The product's lifetimes scaled down so that `ttl` stands for 180 s.
nf::FileTiming short_life(std::chrono::milliseconds ttl) {
  auto t = nf::FileTiming::scaled(std::chrono::duration<double>(ttl) / nf::OPERATION_TTL);
  const double ms = std::chrono::duration<double, std::milli>(t.operation_ttl).count();
  // The scale factor goes through floating point, so the round trip back to milliseconds is
  // checked to within 1 ms rather than exactly.
  EXPECT_NEAR(ms, static_cast<double>(ttl.count()), 1.0);
  return t;
}

// ------------------------------------------------------------ pure rules

TEST(NativeFilesRules, SaveFileNameTable) {
  // One row per name: the kind it is checked against and whether it must pass.
  struct Case {
    std::string name;
    nf::SaveKind kind;
    bool valid;
  };
  // Boundaries shown here: the whole name may be 120 bytes but not 121, the extension's case is
  // ignored, and it must match the kind. Reserved device names are refused by the part before the
  // first dot ("con.txt.pdf", "COM3.report.pdf"), while "COM0" and "COM10" pass. Trailing spaces
  // and dots, a bare extension, path and wildcard characters, and C0 or C1 control characters are
  // refused. Non-ASCII text is allowed.
  const std::vector<Case> cases = {
      {"report.PDF", nf::SaveKind::pdf, true},
      {"report.pdf", nf::SaveKind::pdf, true},
      {"COM0.pdf", nf::SaveKind::pdf, true},
      {"COM10.pdf", nf::SaveKind::pdf, true},
      {"成绩单 2024.csv", nf::SaveKind::csv, true},
      {"con.txt.pdf", nf::SaveKind::pdf, false},
      {std::string(116, 'a') + ".pdf", nf::SaveKind::pdf, true},   // 120 bytes
      {std::string(117, 'a') + ".pdf", nf::SaveKind::pdf, false},  // 121 bytes
      {"report.pdf ", nf::SaveKind::pdf, false},
      {"report.", nf::SaveKind::pdf, false},
      {".pdf", nf::SaveKind::pdf, false},
      {"report", nf::SaveKind::pdf, false},
      {"con.pdf", nf::SaveKind::pdf, false},
      {"NUL.pdf", nf::SaveKind::pdf, false},
      {"COM3.report.pdf", nf::SaveKind::pdf, false},
      {"lpt9.csv", nf::SaveKind::csv, false},
      {"a:b.pdf", nf::SaveKind::pdf, false},
      {"a/b.pdf", nf::SaveKind::pdf, false},
      {"a*b.pdf", nf::SaveKind::pdf, false},
      {"tab\there.pdf", nf::SaveKind::pdf, false},
      {"c1\xc2\x85.pdf", nf::SaveKind::pdf, false},  // U+0085
      {"report.pdf", nf::SaveKind::csv, false},
      {"report.csv", nf::SaveKind::pdf, false},
  };
  // Every refusal carries the same error code, so the table checks only that code, not a reason
  // per row.
  for (const auto& c : cases) {
    auto r = nf::validate_save_file_name(c.name, c.kind);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), nf::kErrInvalidSaveName);
    }
  }
}

TEST(NativeFilesRules, DocumentContent) {
  // A minimal PDF with its header and end marker, followed by `trailing` newlines.
  auto pdf = [](std::size_t trailing) {
    std::string s = "%PDF-1.7\nbody\n%%EOF";
    s.append(trailing, '\n');
    return bytes_of(s);
  };
  EXPECT_TRUE(nf::document_content_is_valid(pdf(0), nf::SaveKind::pdf));
  // The end marker need not be last: 2047 trailing newlines still pass, but 2048 fail, so the
  // marker is only looked for near the end.
  EXPECT_TRUE(nf::document_content_is_valid(pdf(2047), nf::SaveKind::pdf));
  EXPECT_FALSE(nf::document_content_is_valid(pdf(2048), nf::SaveKind::pdf));
  // The header alone has no end marker, and a changed header byte fails even when the end marker
  // is present.
  EXPECT_FALSE(nf::document_content_is_valid(bytes_of("%PDF-"), nf::SaveKind::pdf));
  EXPECT_FALSE(nf::document_content_is_valid(bytes_of("%PDX-1.7 %%EOF"), nf::SaveKind::pdf));
  EXPECT_FALSE(nf::document_content_is_valid(bytes_of("a,b\n"), nf::SaveKind::pdf));

  // Any non-empty UTF-8 text passes as CSV, including a leading byte-order mark and a single
  // character. An embedded NUL byte is refused.
  EXPECT_TRUE(nf::document_content_is_valid(bytes_of("a,b\n"), nf::SaveKind::csv));
  EXPECT_TRUE(
      nf::document_content_is_valid(bytes_of("\xEF\xBB\xBF姓名,分数\n"), nf::SaveKind::csv));
  EXPECT_TRUE(nf::document_content_is_valid(bytes_of("x"), nf::SaveKind::csv));
  EXPECT_FALSE(nf::document_content_is_valid(bytes_of(std::string("a\0b", 3)), nf::SaveKind::csv));
  // Each of these byte strings is refused as CSV. The string is streamed into the failure message
  // so the failing row is visible.
  for (const char* bad :
       {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8"}) {
    EXPECT_FALSE(nf::document_content_is_valid(bytes_of(bad), nf::SaveKind::csv)) << bad;
  }
}

TEST(NativeFilesRules, ImageTypesAndNames) {
  // The type comes from the leading bytes, not from any file name, and the result carries both a
  // MIME type and an extension.
  EXPECT_EQ(nf::sniff_image_type(bytes_of("\x89PNG\r\n\x1a\nrest"))->mime, nf::kMimePng);
  EXPECT_EQ(nf::sniff_image_type(bytes_of("\xff\xd8\xff\xe0"))->extension, nf::kExtJpg);
  EXPECT_EQ(nf::sniff_image_type(bytes_of(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)))->mime,
            nf::kMimeWebp);
  // A WebP signature cut short at 11 bytes and an HEIC-style header both give an empty optional,
  // not an error.
  EXPECT_FALSE(nf::sniff_image_type(bytes_of(std::string("RIFF\x10\0\0\0WEB", 11))));
  EXPECT_FALSE(
      nf::sniff_image_type(bytes_of(std::string("\0\0\0\x18"
                                                "ftypheic",
                                                12))));

  // The result is the stem, a dot and the extension. The last argument is the number used only
  // when the stem cleans to nothing.
  EXPECT_EQ(nf::picked_image_name("page 1", "png", 1), "page 1.png");
  // Every character here is removed, so the fallback stem with the number 3 is used.
  EXPECT_EQ(nf::picked_image_name("/:*?", "png", 3), "Veltaro-3.png");
  // Surrounding spaces and dots are trimmed.
  EXPECT_EQ(nf::picked_image_name(" .作业. ", "jpg", 1), "作业.jpg");
  // A stem of dots only trims to nothing, and, as asserted, it gets no numbered fallback, unlike
  // the case above.
  EXPECT_EQ(nf::picked_image_name("...", "webp", 1), ".webp");
  // C0 and C1 control characters are dropped from inside the stem.
  EXPECT_EQ(nf::picked_image_name("a\x01"
                                  "b\xc2\x9f"
                                  "c",
                                  "png", 1),
            "abc.png");
  // The stem is cut to 64 characters. The cut is applied after cleaning, so 70 'x' and a '?' give
  // 64 'x'.
  EXPECT_EQ(nf::picked_image_name(std::string(100, 'x'), "png", 1), std::string(64, 'x') + ".png");
  EXPECT_EQ(nf::picked_image_name(std::string(70, 'x') + "?", "png", 1),
            std::string(64, 'x') + ".png");
  // The 64 limit counts characters, not bytes: 70 three-byte UTF-8 characters become 64 characters
  // (192 bytes).
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "页";
  std::string expect;
  for (int i = 0; i < 64; ++i) expect += "页";
  EXPECT_EQ(nf::picked_image_name(wide, "png", 1), expect + ".png");

  // Only the last extension is removed. A name that is not valid UTF-8 gets the fixed fallback
  // stem.
  EXPECT_EQ(nf::display_stem("scan.final.jpg"), "scan.final");
  EXPECT_EQ(nf::display_stem("bad\xff.png"), nf::kFallbackImageStem);
}

TEST(NativeFilesRules, GenerationTextTable) {
  // A generation is canonical decimal text for a nonzero 64-bit value, and its maximum,
  // UINT64_MAX, is accepted.
  EXPECT_EQ(nf::parse_generation("1"), 1u);
  EXPECT_EQ(nf::parse_generation("18446744073709551615"), UINT64_MAX);
  // These are refused: leading zeros, signs, whitespace, zero, empty text, and values one past
  // UINT64_MAX or beyond. All give the same error code.
  for (const char* bad :
       {"", "0", "01", "007", "+1", "-1", "1 ", " 1", "1a", "18446744073709551616",
        "99999999999999999999", "100000000000000000000"}) {
    auto r = nf::parse_generation(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), nf::kErrInvalidGeneration);
  }
}

// ------------------------------------------------------------- lifecycle

TEST(NativeFilesLifecycle, CapabilitiesRecord) {
  FileHarness h;
  auto a = h.sync(nf::native_file_capabilities, Json::object());
  ASSERT_TRUE(a.ok);
  // Compared as dumped text, so key order, the exact limits (32 MiB per file, 20 MiB per image,
  // 100 MiB per batch) and the limitation strings are all fixed.
  EXPECT_EQ(
      a.value.dump(),
      R"({"platform":"linux","fileSave":true,"imageSelection":true,"sharing":false,"camera":false,)"
      R"("heicConversion":false,"maxFileBytes":33554432,"maxImageBytes":20971520,)"
      R"("maxBatchBytes":104857600,"maxPages":20,"limitations":["仅用户明确选择的文件/保存目标；)"
      R"(JPEG/PNG/WebP，不支持相机、HEIC 转换或系统分享","保存仅创建新文件，不覆盖已有文件；)"
      R"(实际设备权限与硬件仍需验收"]})");
}

TEST(NativeFilesLifecycle, BeginGenerationsAndIdForms) {
  FileHarness h;
  const std::string id = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
  auto a = h.sync(nf::native_begin_file_operation, Json{{"operationId", id}});
  ASSERT_TRUE(a.ok);
  // Generations are sent and returned as decimal strings, and the first begin in a fresh harness
  // gets "1".
  EXPECT_EQ(a.value.dump(), R"({"operationId":")" + id + R"(","generation":"1"})");
  // Pending: refused even with its own id.
  EXPECT_EQ(error_of(h.sync(nf::native_begin_file_operation, Json{{"operationId", id}})),
            nf::kErrOperationPending);
  // Cancelling frees the single pending slot so the next begin can succeed.
  EXPECT_TRUE(h.cancel(id, "1"));

  // Other textual forms are their own ids and are echoed as sent.
  const std::string forms[] = {
      "3F2B8C1E-4D5A-4B6C-8D7E-9F0A1B2C3D4E", "{3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e}",
      "urn:uuid:3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e", "3f2b8c1e4d5a4b6c8d7e9f0a1b2c3d4e"};
  // The counter keeps rising across operations, so the four forms get generations 2 to 5.
  int generation = 2;
  for (const auto& f : forms) {
    auto b = h.sync(nf::native_begin_file_operation, Json{{"operationId", f}});
    ASSERT_TRUE(b.ok) << f << " " << b.value.dump();
    EXPECT_EQ(b.value["operationId"], f);
    EXPECT_EQ(b.value["generation"], std::to_string(generation));
    // Later calls must repeat exactly that text.
    EXPECT_FALSE(h.cancel(id, std::to_string(generation)));
    EXPECT_TRUE(h.cancel(f, std::to_string(generation)));
    ++generation;
  }
  // Refused ids: empty, non-UUID text, a version-1 UUID and the all-zero UUID.
  for (const char* bad : {"", "not-a-uuid", "3f2b8c1e-4d5a-1b6c-8d7e-9f0a1b2c3d4e",  // version 1
                          "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_EQ(error_of(h.sync(nf::native_begin_file_operation, Json{{"operationId", bad}})),
              nf::kErrInvalidOperationId)
        << bad;
  }
  // A missing key is the shell's argument error and changes nothing.
  EXPECT_EQ(error_of(h.sync(nf::native_begin_file_operation, Json::object())),
            "invalid args `operationId` for command `sync`: command sync missing required key "
            "operationId");
  // The refused begins above used no generation: after 2 to 5 the next one is "6".
  EXPECT_EQ(h.begin(fresh_id()), std::to_string(generation));
}

TEST(NativeFilesLifecycle, IdHistoryRefusesReuseFor128Begins) {
  FileHarness h;
  const std::string first = fresh_id();
  // `first` gets generation 1, and once cancelled its id may not be begun again.
  ASSERT_TRUE(h.cancel(first, h.begin(first)));
  EXPECT_EQ(error_of(h.sync(nf::native_begin_file_operation, Json{{"operationId", first}})),
            nf::kErrOperationIdReused);
  // 127 further begins (generations 2 to 128) still keep `first` in the history.
  for (int i = 0; i < 127; ++i) {
    auto id = fresh_id();
    ASSERT_TRUE(h.cancel(id, h.begin(id)));
  }
  EXPECT_EQ(error_of(h.sync(nf::native_begin_file_operation, Json{{"operationId", first}})),
            nf::kErrOperationIdReused);
  auto id = fresh_id();
  ASSERT_TRUE(h.cancel(id, h.begin(id)));  // the 128th later begin drops `first`
  // The 128th later begin (generation 129) pushed `first` out, so it is accepted again, as
  // generation 130. The two refused begins of `first` used no generation.
  EXPECT_EQ(h.begin(first), "130");
}

TEST(NativeFilesLifecycle, GenerationExhaustion) {
  FileHarness h;
  {
    // Sets the counter directly under the broker's lock. The scope releases the lock before any
    // command needs it.
    auto lock = h.broker->guarded().lock();
    ASSERT_TRUE(lock);
    (*lock)->generation_counter = UINT64_MAX - 1;
  }
  const std::string id = fresh_id();
  // Begin increments and then hands out the value, so a counter at UINT64_MAX - 1 yields
  // UINT64_MAX.
  EXPECT_EQ(h.begin(id), "18446744073709551615");
  ASSERT_TRUE(h.cancel(id, "18446744073709551615"));
  const std::string next = fresh_id();
  // At UINT64_MAX the counter does not wrap; begin is refused instead.
  EXPECT_EQ(error_of(h.sync(nf::native_begin_file_operation, Json{{"operationId", next}})),
            nf::kErrGenerationExhausted);
  // A refused begin records nothing.
  auto lock = h.broker->guarded().lock();
  EXPECT_FALSE((*lock)->id_history.contains(next));
}

TEST(NativeFilesLifecycle, CancelAnswers) {
  FileHarness h;
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  // A wrong but well-formed generation answers false and leaves the operation. A second cancel of
  // the same operation also answers false.
  EXPECT_FALSE(h.cancel(id, "2"));
  EXPECT_TRUE(h.cancel(id, g));
  EXPECT_FALSE(h.cancel(id, g));
  // A malformed generation is an error, not a false answer.
  EXPECT_EQ(error_of(h.sync(nf::native_cancel_file_operation,
                            Json{{"operationId", id}, {"generation", "01"}})),
            nf::kErrInvalidGeneration);
}

TEST(NativeFilesLifecycle, MalformedGenerationForEveryCommand) {
  FileHarness h;
  const std::string id = fresh_id();
  h.begin(id);
  // Each malformed form must be refused by every command before any state or panel is touched.
  for (const char* g : {"0", "01", "+1", "1 ", "123456789012345678901", "18446744073709551616"}) {
    EXPECT_EQ(error_of(h.sync(nf::native_cancel_file_operation,
                              Json{{"operationId", id}, {"generation", g}})),
              nf::kErrInvalidGeneration);
    EXPECT_EQ(error_of(h.read(id, g, fresh_id())), nf::kErrInvalidGeneration);
    EXPECT_EQ(error_of(h.select(id, g, "a.pdf", "pdf", Reply::dismiss())),
              nf::kErrInvalidGeneration);
    EXPECT_EQ(error_of(h.pick(id, g, Reply::dismiss())), nf::kErrInvalidGeneration);
    EXPECT_EQ(error_of(h.commit(id, g, fresh_id(), b64("a"))), nf::kErrInvalidGeneration);
  }
  // The operation is still pending, and no panel request was made, after all these refusals.
  EXPECT_TRUE(h.pending());  // nothing above touched the operation
  EXPECT_TRUE(h.dialogs->save_requests().empty());
  EXPECT_TRUE(h.dialogs->open_requests().empty());
}

TEST(NativeFilesLifecycle, OnlyTheMainWindow) {
  FileHarness h;
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  const Json op{{"operationId", id}, {"generation", g}};
  // The last argument names the calling window. Each command refuses any window other than the
  // main one, begin and capabilities included, and the pending operation stays.
  EXPECT_EQ(error_of(h.sync(nf::native_file_capabilities, Json::object(), "other")),
            nf::kErrNotMainWindow);
  EXPECT_EQ(
      error_of(h.sync(nf::native_begin_file_operation, Json{{"operationId", fresh_id()}}, "other")),
      nf::kErrNotMainWindow);
  EXPECT_EQ(error_of(h.sync(nf::native_cancel_file_operation, op, "other")), nf::kErrNotMainWindow);
  Json read = op;
  read["ticket"] = fresh_id();
  EXPECT_EQ(error_of(h.sync(nf::native_read_selected_image, read, "other")), nf::kErrNotMainWindow);
  Json sel = op;
  sel["filename"] = "a.pdf";
  sel["kind"] = "pdf";
  EXPECT_EQ(error_of(h.run(nf::native_select_save_target, sel, "other")), nf::kErrNotMainWindow);
  EXPECT_EQ(error_of(h.run(nf::native_pick_images, op, "other")), nf::kErrNotMainWindow);
  Json com = op;
  com["ticket"] = fresh_id();
  com["contentBase64"] = b64("a");
  EXPECT_EQ(error_of(h.run(nf::native_commit_save, com, "other")), nf::kErrNotMainWindow);
  EXPECT_TRUE(h.pending());
  // "kind" outside the two values is the shell's argument error.
  sel["kind"] = "PDF";
  EXPECT_EQ(error_of(h.run(nf::native_select_save_target, sel)),
            "invalid args `kind` for command `async`: unknown variant, expected `pdf` or `csv`");
}

TEST(NativeFilesLifecycle, BrokenLockAnswersStateUnavailable) {
  FileHarness h;
  {
    // Poisoning the lock makes later lock attempts fail. Begin, cancel and commit then report
    // state unavailable rather than act.
    auto lock = h.broker->guarded().lock();
    lock->poison();
  }
  EXPECT_EQ(error_of(h.sync(nf::native_begin_file_operation, Json{{"operationId", fresh_id()}})),
            nf::kErrStateUnavailable);
  EXPECT_EQ(error_of(h.sync(nf::native_cancel_file_operation,
                            Json{{"operationId", fresh_id()}, {"generation", "1"}})),
            nf::kErrStateUnavailable);
  EXPECT_EQ(error_of(h.commit(fresh_id(), "1", fresh_id(), b64("a"))), nf::kErrStateUnavailable);
}

// A commit holds the gate and the broker's mutex for its whole write; the
// file tasks queued behind it must not hold the runtime's workers meanwhile.
TEST(NativeFilesLifecycle, TasksWaitingBehindACommitLeaveTheWorkersFree) {
  FileHarness h;
  // Stand in for a long commit: the gate, then the mutex, held by this thread.
  std::promise<void> entered;
  std::promise<void> leave;
  auto leave_signal = leave.get_future().share();
  // The holder thread takes the gate through a coroutine on the runtime, because entry is awaited.
  // It keeps the pass and the lock until `leave` is set.
  std::thread holder([&] {
    std::promise<nf::FileBrokerGate::Pass> got;
    auto fut = got.get_future();
    rt::spawn_detached(
        [](nf::NativeFileBroker& b, std::promise<nf::FileBrokerGate::Pass>& p) -> rt::Task<void> {
          p.set_value(co_await b.gate().enter());
        }(*h.broker, got));
    // The pass lives in this thread until it exits, so the gate stays held for the whole test.
    auto pass = fut.get();
    auto lock = h.broker->guarded().lock();
    entered.set_value();
    leave_signal.wait();
  });
  entered.get_future().wait();

  // More file tasks than workers, each needing the broker.
  const unsigned n = rt::Runtime::global().workers() + 2;
  std::vector<std::future<veltaro::shell::Answer>> picks;
  for (unsigned i = 0; i < n; ++i)
    picks.push_back(
        h.start(nf::native_pick_images, Json{{"operationId", fresh_id()}, {"generation", "1"}}));
  // With every worker parked on the mutex this would not run until the end.
  std::promise<void> ran;
  auto ran_fut = ran.get_future();
  // A probe task that only signals. If it runs, at least one worker is free while the picks wait.
  rt::spawn_detached([](std::promise<void>& p) -> rt::Task<void> {
    p.set_value();
    co_return;
  }(ran));
  EXPECT_EQ(ran_fut.wait_for(60s), std::future_status::ready) << "the workers are blocked";
  // None of the picks may have answered while the gate and mutex are still held.
  for (auto& p : picks)
    EXPECT_EQ(p.wait_for(0s), std::future_status::timeout) << "answered past the commit";

  leave.set_value();
  holder.join();
  // Once released, each pick finds no operation begun for its fresh id and generation "1".
  for (auto& p : picks) EXPECT_EQ(error_of(FileHarness::wait(p)), nf::kErrNoCurrentOperation);
}

TEST(NativeFilesLifecycle, ExpiryReleasesWithoutFurtherCalls) {
  // Lifetime scaled to 200 ms. The loop polls for up to 5 s with no command call, so only the
  // expiry task can end the operation.
  FileHarness h(short_life(200ms));
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  EXPECT_TRUE(h.pending());
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (h.pending() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h.pending()) << "the expiry task did not release the operation";
  // After expiry, a cancel with the old generation answers false.
  EXPECT_FALSE(h.cancel(id, g));
  // An operation cancelled early: its expiry task must not touch the next one.
  const std::string second = fresh_id();
  ASSERT_TRUE(h.cancel(second, h.begin(second)));
  const std::string third = fresh_id();
  const std::string g3 = h.begin(third);
  // 100 ms is half the third operation's 200 ms lifetime, so it must still be pending and
  // cancellable.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.pending());
  EXPECT_TRUE(h.cancel(third, g3));
}

TEST(NativeFilesLifecycle, StaleOperationIsReleasedByTheNextAccess) {
  // The expiry task cannot take the lock while it is held here, so the
  // release comes from the access itself.
  FileHarness h(short_life(100ms));
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  // 150 ms is past the 100 ms lifetime. The cancel answers false, and the next begin gets "2",
  // showing that the old slot was released.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(h.cancel(id, g));
  EXPECT_EQ(h.begin(fresh_id()), "2");
}

// ------------------------------------------------------------------ save

class NativeFilesSave : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, so file listings start empty.
  TempDir dir{"veltaro-save"};
};

TEST_F(NativeFilesSave, PanelRequestAndSelection) {
  FileHarness h;
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  auto a = h.select(id, g, "成绩.csv", "csv", Reply::path(dir / "成绩.csv"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The answer's keys must come in the order status, operationId, ticket, name, and the ticket
  // must be a canonical version-4 UUID.
  EXPECT_EQ(a.value["status"], "selected");
  EXPECT_EQ(a.value["operationId"], id);
  EXPECT_EQ(a.value["name"], "成绩.csv");
  EXPECT_TRUE(veltaro::support::is_canonical_v4(a.value["ticket"].get<std::string>()));
  EXPECT_EQ(std::vector<std::string>({"status", "operationId", "ticket", "name"}), [&] {
    std::vector<std::string> keys;
    for (auto& [k, v] : a.value.items()) keys.push_back(k);
    return keys;
  }());
  auto reqs = h.dialogs->save_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The panel gets the fixed title, the requested name, a filter named after the kind and the main
  // window as parent.
  EXPECT_EQ(reqs[0].title, nf::kSavePanelTitle);
  EXPECT_EQ(reqs[0].suggested_name, "成绩.csv");
  EXPECT_EQ(reqs[0].filter.name, "csv");
  EXPECT_EQ(reqs[0].filter.extensions, std::vector<std::string>{"csv"});
  ASSERT_TRUE(reqs[0].parent);
  EXPECT_EQ(reqs[0].parent->label(), "main");
  // Selecting a target does not end the operation; the commit does.
  EXPECT_TRUE(h.pending());
  // One operation opens one panel.
  EXPECT_EQ(error_of(h.select(id, g, "b.csv", "csv", Reply::dismiss())), nf::kErrAlreadyClaimed);
  EXPECT_EQ(error_of(h.pick(id, g, Reply::dismiss())), nf::kErrAlreadyClaimed);
  EXPECT_EQ(h.dialogs->save_requests().size(), 1u);
  // Choosing a target alone creates no file.
  EXPECT_TRUE(list_names(dir.path()).empty());
}

TEST_F(NativeFilesSave, PanelOutcomesThatEndTheOperation) {
  // A case with no error expects a "cancelled" answer whose ticket and name are null.
  struct Case {
    const char* what;
    Reply reply;
    std::optional<std::string_view> error;  // none: a "cancelled" selection
  };
  const Case cases[] = {
      {"dismissed", Reply::dismiss(), std::nullopt},
      {"no answer", Reply::no_answer(), nf::kErrPanelNoAnswer},
      {"relative path", Reply::path("relative/a.pdf"), nf::kErrNotLocalFile},
      {"no local path", Reply::path(""), nf::kErrNotLocalFile},
      {"existing file", Reply::path(dir / "exists.pdf"), nf::kErrTargetExistsChoose},
      {"dangling link", Reply::path(dir / "dangling.pdf"), nf::kErrTargetExistsChoose},
      {"no extension", Reply::path(dir / "report"), nf::kErrInvalidSaveName},
      {"other kind", Reply::path(dir / "report.csv"), nf::kErrInvalidSaveName},
      {"reserved name", Reply::path(dir / "aux.pdf"), nf::kErrInvalidSaveName},
      {"invalid UTF-8", Reply::path(dir / "bad\xff.pdf"), nf::kErrChosenNameInvalid},
      {"folder missing", Reply::path(dir / "missing/a.pdf"), nf::kErrFolderInaccessible},
      {"parent is a file", Reply::path(dir / "exists.pdf/a.pdf"), nf::kErrNotAFolder},
      {"root", Reply::path("/"), nf::kErrChosenNameInvalid},
      // The look-up fails without saying whether anything is there.
      {"link loop above", Reply::path(dir / "loop" / "a.pdf"), nf::kErrFolderInaccessible},
      {"folder name too long", Reply::path(dir / std::string(300, 'd') / "a.pdf"),
       nf::kErrFolderInaccessible},
  };
  // Fixtures: a regular file to keep, a link pointing nowhere, and a link that points to itself.
  write_file(dir / "exists.pdf", "keep");
  // The dangling link counts as an existing target, so the check looks at the link itself, not
  // what it points to.
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling.pdf").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  FileHarness h;
  // Each case begins its own operation in the same harness, and every outcome, error or cancel,
  // must end it.
  for (const auto& c : cases) {
    const std::string id = fresh_id();
    const std::string g = h.begin(id);
    auto a = h.select(id, g, "a.pdf", "pdf", c.reply);
    if (c.error) {
      EXPECT_EQ(error_of(a), *c.error) << c.what << " " << a.value.dump();
    } else {
      ASSERT_TRUE(a.ok) << c.what;
      EXPECT_EQ(a.value.dump(), R"({"status":"cancelled","operationId":")" + id +
                                    R"(","ticket":null,"name":null})");
    }
    EXPECT_FALSE(h.pending()) << c.what << ": the operation must end";
  }
  // The existing file keeps its bytes, and the folder still holds only the fixtures, so no outcome
  // wrote anything.
  EXPECT_EQ(read_file(dir / "exists.pdf"), bytes_of("keep"));
  EXPECT_EQ(list_names(dir.path()),
            (std::vector<std::string>{"dangling.pdf", "exists.pdf", "loop"}));
}

TEST_F(NativeFilesSave, NameRefusedBeforeAnyPanelLeavesTheOperation) {
  FileHarness h;
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  // A file name refused before any panel opens is an error that leaves the operation pending, and
  // a later valid select still works.
  EXPECT_EQ(
      error_of(h.run(
          nf::native_select_save_target,
          Json{{"operationId", id}, {"generation", g}, {"filename", "con.pdf"}, {"kind", "pdf"}})),
      nf::kErrInvalidSaveName);
  EXPECT_TRUE(h.dialogs->save_requests().empty());
  EXPECT_TRUE(h.pending());
  auto a = h.select(id, g, "ok.pdf", "pdf", Reply::path(dir / "ok.pdf"));
  EXPECT_EQ(a.value["status"], "selected");
}

TEST_F(NativeFilesSave, CancelWhilePanelOpenKeepsBeginsOutUntilItCloses) {
  FileHarness h;
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  // The next panel stays open until the test answers it.
  h.dialogs->script(Reply::hold());
  auto fut =
      h.start(nf::native_select_save_target,
              Json{{"operationId", id}, {"generation", g}, {"filename", "a.pdf"}, {"kind", "pdf"}});
  // Waits until the panel request is made before cancelling.
  ASSERT_TRUE(h.dialogs->wait_for_requests(1));
  // Let the command reach its wait: a cancel right after the panel request
  // (before the wait) answers "cancelled or expired" instead.
  std::this_thread::sleep_for(50ms);
  // Cancelling while the panel is open ends the waiting select with a cancelled error. New begins
  // are refused until the panel actually closes.
  EXPECT_TRUE(h.cancel(id, g));
  EXPECT_EQ(error_of(FileHarness::wait(fut)), nf::kErrSelectionCancelled);
  EXPECT_EQ(error_of(h.sync(nf::native_begin_file_operation, Json{{"operationId", fresh_id()}})),
            nf::kErrPanelStillClosing);
  // A path chosen after the cancel must not lead to any file.
  ASSERT_TRUE(h.dialogs->answer_held(Reply::path(dir / "late.pdf")));
  const auto until = std::chrono::steady_clock::now() + 5s;
  veltaro::shell::Answer a;
  // The panel's close is seen asynchronously, so begin is retried for up to 5 s until it is
  // accepted.
  do {
    std::this_thread::sleep_for(5ms);
    a = h.sync(nf::native_begin_file_operation, Json{{"operationId", fresh_id()}});
  } while (!a.ok && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(list_names(dir.path()).empty());
}

TEST_F(NativeFilesSave, PanelPastTheDeadline) {
  FileHarness h(short_life(300ms));
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  h.dialogs->script(Reply::hold());
  // With the panel held, this call blocks until the 300 ms deadline ends the selection.
  auto a =
      h.run(nf::native_select_save_target,
            Json{{"operationId", id}, {"generation", g}, {"filename", "a.pdf"}, {"kind", "pdf"}});
  // The expiry task and the panel wait race for the deadline; both end the
  // selection as expired or cancelled, never with a target.
  const std::string e = error_of(a);
  EXPECT_TRUE(e == nf::kErrSelectionExpired || e == nf::kErrSelectionCancelled) << a.value.dump();
  // Either way, the operation is gone.
  EXPECT_FALSE(h.pending());
  h.dialogs->drop_held();
}

TEST_F(NativeFilesSave, TicketIsSingleUse) {
  FileHarness h;
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  auto sel = h.select(id, g, "a.csv", "csv", Reply::path(dir / "a.csv"));
  const std::string ticket = sel.value["ticket"];
  // A wrong ticket is refused before it is spent: the operation goes on.
  EXPECT_EQ(error_of(h.commit(id, g, fresh_id(), b64("x,y\n"))), nf::kErrSaveTicket);
  EXPECT_EQ(error_of(h.commit(id, g, "not-a-ticket", b64("x,y\n"))), nf::kErrSaveTicket);
  std::string upper = ticket;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of(h.commit(id, g, upper, b64("x,y\n"))), nf::kErrSaveTicket);
  auto saved = h.commit(id, g, ticket, b64("x,y\n"));
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // The successful commit ended the operation, so reusing its ticket finds no current operation.
  EXPECT_EQ(error_of(h.commit(id, g, ticket, b64("x,y\n"))), nf::kErrNoCurrentOperation);
  EXPECT_EQ(read_file(dir / "a.csv"), bytes_of("x,y\n"));
}

TEST_F(NativeFilesSave, CommitBeforeSelectionAndAfterExpiry) {
  FileHarness h(short_life(300ms));
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  // A commit before any target is chosen is refused, yet the operation remains, as the select
  // below shows.
  EXPECT_EQ(error_of(h.commit(id, g, fresh_id(), b64("x"))), nf::kErrSaveCancelledOrExpired);
  auto sel = h.select(id, g, "a.csv", "csv", Reply::path(dir / "a.csv"));
  ASSERT_EQ(sel.value["status"], "selected");
  // 400 ms is past the 300 ms lifetime. The ticket now finds no operation, and no file was
  // written.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(error_of(h.commit(id, g, sel.value["ticket"], b64("x"))), nf::kErrNoCurrentOperation);
  EXPECT_TRUE(list_names(dir.path()).empty());
}

// ------------------------------------------------------------------ pick

std::string png(std::size_t size = 64) {
  // The 8-byte PNG signature padded with 'p' to `size`. Sizes below 8 give the bare signature.
  std::string s = "\x89PNG\r\n\x1a\n";
  s.resize(std::max(size, s.size()), 'p');
  return s;
}

class NativeFilesPick : public ::testing::Test {
 protected:
  TempDir dir{"veltaro-pick"};
};

TEST_F(NativeFilesPick, RefusalTable) {
  // Fixtures for each refusal: a symbolic link to a good file, a FIFO, a folder with an image
  // name, an empty file, HEIC bytes named .jpg, a file one byte over the image limit and an
  // unreadable file.
  write_file(dir / "ok.png", png());
  ASSERT_EQ(::symlink((dir / "ok.png").c_str(), (dir / "link.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.png");
  write_file(dir / "empty.png", "");
  write_file(dir / "heic.jpg", std::string("\0\0\0\x18"
                                           "ftypheic....",
                                           16));
  write_file(dir / "big.png", png(nf::kMaxImageBytes + 1));
  write_file(dir / "noread.png", png());
  ::chmod((dir / "noread.png").c_str(), 0);
  // 21 copies of one path, one more than the 20-page limit.
  std::vector<std::filesystem::path> many(21, dir / "ok.png");

  struct Case {
    const char* what;
    std::vector<std::filesystem::path> paths;
    std::string_view error;
  };
  // Where a good file comes first, one bad file still refuses the whole batch.
  const std::vector<Case> cases = {
      {"symbolic link", {dir / "ok.png", dir / "link.png"}, nf::kErrSymlinkImage},
      {"FIFO", {dir / "fifo.png"}, nf::kErrNotRegularImage},
      {"folder", {dir / "folder.png"}, nf::kErrNotRegularImage},
      {"device", {"/dev/null"}, nf::kErrNotRegularImage},
      {"missing", {dir / "missing.png"}, nf::kErrImageUnreadable},
      {"relative", {"ok.png"}, nf::kErrImageUnreadable},
      {"21 files", many, nf::kErrTooManyChosen},
      {"over 20 MiB", {dir / "big.png"}, nf::kErrImageTooLarge},
      {"empty", {dir / "empty.png"}, nf::kErrImageEmptyOrTooLarge},
      {"HEIC named .jpg", {dir / "ok.png", dir / "heic.jpg"}, nf::kErrImageFormat},
      {"none chosen", {}, nf::kErrPageCount},
  };
  FileHarness h;
  for (const auto& c : cases) {
    const std::string id = fresh_id();
    const std::string g = h.begin(id);
    auto a = h.pick(id, g, Reply::files(c.paths));
    EXPECT_EQ(error_of(a), c.error) << c.what << " " << a.value.dump();
    // Every refusal also ends the operation.
    EXPECT_FALSE(h.pending()) << c.what;
  }
  if (::geteuid() != 0) {  // root reads anything
    const std::string id = fresh_id();
    EXPECT_EQ(error_of(h.pick(id, h.begin(id), Reply::files({dir / "noread.png"}))),
              nf::kErrImageUnreadable);
  }
}

TEST_F(NativeFilesPick, LockBrokenDuringThePanelAnswersStateUnavailable) {
  write_file(dir / "ok.png", png());
  FileHarness h;
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  h.dialogs->script(Reply::hold());
  // The pick waits on a held panel. The lock is poisoned before the answer, so the answer cannot
  // be recorded.
  auto fut = h.start(nf::native_pick_images, Json{{"operationId", id}, {"generation", g}});
  ASSERT_TRUE(h.dialogs->wait_for_requests(1));
  h.broker->guarded().lock()->poison();
  ASSERT_TRUE(h.dialogs->answer_held(Reply::files({dir / "ok.png"})));
  EXPECT_EQ(error_of(FileHarness::wait(fut)), nf::kErrStateUnavailable);
}

TEST_F(NativeFilesPick, AcceptedBatchIsReadOncePerTicket) {
  const std::string jpeg = "\xff\xd8\xff\xe0JFIF....";
  const std::string webp = std::string("RIFF\x20\0\0\0WEBPVP8 ", 16) + "data";
  // The files are named against their content: a PNG named .jpg, a .jpeg file, a name with ':' and
  // '?', and a 100-character stem.
  write_file(dir / "png-named.jpg", png(100));
  write_file(dir / "photo.jpeg", jpeg);
  write_file(dir / "s.webp", webp);
  write_file(dir / "a:b?.png", png(10));
  write_file(dir / (std::string(100, 'n') + ".png"), png(20));
  const std::vector<std::filesystem::path> chosen = {dir / "png-named.jpg", dir / "photo.jpeg",
                                                     dir / "s.webp", dir / "a:b?.png",
                                                     dir / (std::string(100, 'n') + ".png")};
  FileHarness h;
  const std::string id = fresh_id();
  const std::string g = h.begin(id);
  // Reading before any pick is refused as not an image operation.
  EXPECT_EQ(error_of(h.read(id, g, fresh_id())), nf::kErrImageOperation);
  auto a = h.pick(id, g, Reply::files(chosen));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["status"], "selected");
  EXPECT_EQ(a.value["operationId"], id);
  auto reqs = h.dialogs->open_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].title, nf::kOpenPanelTitle);
  EXPECT_EQ(reqs[0].filter.name, "Images");
  // The open panel offers exactly these four extensions and allows several files.
  EXPECT_EQ(reqs[0].filter.extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
  EXPECT_TRUE(reqs[0].multiple);

  const auto& files = a.value["files"];
  ASSERT_EQ(files.size(), 5u);
  struct Expect {
    std::string name, mime, content;
  };
  // Names follow the sniffed type: ".jpg" becomes ".png" for PNG bytes, and ".jpeg" becomes
  // ".jpg". Names are also cleaned and cut to 64 characters, in the order chosen.
  const Expect expect[] = {
      {"png-named.png", "image/png", png(100)},
      {"photo.jpg", "image/jpeg", jpeg},
      {"s.webp", "image/webp", webp},
      {"ab.png", "image/png", png(10)},
      {std::string(64, 'n') + ".png", "image/png", png(20)},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    // Each file record starts with its ticket. Its size and SHA-256 must match the bytes on disk.
    EXPECT_EQ(f.dump().substr(0, 11), R"({"ticket":")");
    EXPECT_EQ(f["name"], expect[i].name);
    EXPECT_EQ(f["mime"], expect[i].mime);
    EXPECT_EQ(f["byteLength"], expect[i].content.size());
    EXPECT_EQ(f["sha256"], veltaro::core::sha256_hex(bytes_of(expect[i].content)));
  }
  // Each ticket yields its bytes once; the last read ends the operation.
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto r = h.read(id, g, files[i]["ticket"]);
    ASSERT_TRUE(r.ok && r.bytes) << r.value.dump();
    EXPECT_EQ(*r.bytes, bytes_of(expect[i].content));
    // A spent ticket is refused while other tickets remain. The last read ends the operation, so
    // it is not retried here.
    if (i + 1 < files.size()) {
      EXPECT_EQ(error_of(h.read(id, g, files[i]["ticket"])), nf::kErrImageTicket);
    }
  }
  EXPECT_FALSE(h.pending());
  // After the last read, even the first ticket finds no current operation.
  EXPECT_EQ(error_of(h.read(id, g, files[0]["ticket"])), nf::kErrNoCurrentOperation);
}

TEST_F(NativeFilesPick, DismissedAndUnansweredPanels) {
  FileHarness h;
  const std::string id = fresh_id();
  auto a = h.pick(id, h.begin(id), Reply::dismiss());
  // A dismissed pick answers "cancelled" with an empty file list and ends the operation. A panel
  // that gives no answer is an error and also ends it.
  EXPECT_EQ(a.value.dump(), R"({"status":"cancelled","operationId":")" + id + R"(","files":[]})");
  EXPECT_FALSE(h.pending());
  const std::string id2 = fresh_id();
  EXPECT_EQ(error_of(h.pick(id2, h.begin(id2), Reply::no_answer())), nf::kErrPanelNoAnswer);
  EXPECT_FALSE(h.pending());
}

}  // namespace
