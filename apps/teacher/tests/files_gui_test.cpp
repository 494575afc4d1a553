// Saving and picking as the page does it: the real application in a real
// web view, its file panels scripted (the fake answers with paths in a
// private folder on tmpfs), the files real. What the page sends is compared
// with what lands on disk, and what is on disk with what the page receives.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "veltaro/support/base64.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/fake_file_dialogs.hpp"
#include "veltaro/testing/gui.hpp"
#include "veltaro/testing/temp_dir.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;
namespace fs = std::filesystem;
using Reply = FakeFileDialogs::Reply;

namespace {

// The rejection text expected once an operation has ended: the tests below get it both for a
// second commit with a spent save ticket and for a read after the last image ticket.
constexpr const char* kStale = "文件操作已取消、过期或不属于当前代际";

// Computes the one-shot SHA-256 of the bytes with OpenSSL (len comes back as 32) and renders it as
// lowercase hex, the form the page's crypto.subtle digest and the receipts' sha256 use, so the
// three can be compared as strings.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return support::hex_lower(md, len);
}

// Bytes from the page travel as Base64 strings; an undecodable string throws, so a garbled
// transfer fails the test instead of being compared as some other byte vector.
std::vector<std::uint8_t> decoded(const Json& base64) {
  auto bytes = support::base64_decode(base64.get<std::string>());
  if (!bytes) throw std::runtime_error("the page sent invalid Base64");
  return *bytes;
}

// A small real image, encoded by the toolkit's own image library, with a
// pattern so that no two pixels rows are alike.
std::vector<std::uint8_t> encoded_image(const char* type, int width, int height) {
  // RGB without alpha at 8 bits per channel, so each pixel is 3 bytes, hence x * 3 below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded past width * 3, so each row is addressed by the pixbuf's own row stride.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      guchar* p = pixels + y * stride + x * 3;
      // Red ramps across the row and green down the column; with width 16, x = 8 gives 8 * 255 /
      // 16 = 127.
      p[0] = static_cast<guchar>(x * 255 / width);
      p[1] = static_cast<guchar>(y * 255 / height);
      // Blue is the low byte of x * y, so rows differ in more than the green ramp.
      p[2] = static_cast<guchar>((x * y) & 0xff);
    }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // JPEG is saved with quality 90; every other type is saved with no options.
  const bool ok = std::string_view(type) == "jpeg"
                      ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, "quality",
                                                  "90", nullptr)
                      : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr);
  // The pixbuf is released before the result is checked, so it is freed on the failure path as
  // well.
  g_object_unref(pixbuf);
  if (!ok) {
    std::string why = error ? error->message : "?";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot encode a test image: " + why);
  }
  // The encoder's buffer is copied out and then freed with g_free, so the caller owns only the
  // vector.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

// Keys in the object's iteration order; the tests compare whole lists, so an extra, missing or
// reordered field fails the comparison.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Page helpers, defined once per page: Base64 of bytes, SHA-256 hex of a
// buffer, and one file operation begun.
const char* kPageHelpers = R"(
  window.__t = {
    ipc: window.__VELTARO_IPC__,
    b64(bytes) {
      let s = '';
      for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(s);
    },
    async sha(buffer) {
      const d = new Uint8Array(await crypto.subtle.digest('SHA-256', buffer));
      return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
    },
    async begin() {
      return await this.ipc.invoke('native_begin_file_operation', { operationId: crypto.randomUUID() });
    },
    // A CSV of exactly n bytes: a byte-order mark, Chinese text, then ASCII.
    csv(n) {
      const head = new TextEncoder().encode('\uFEFF姓名,分数\r\n张三,95\r\n"O""Brien",88\r\n');
      const out = new Uint8Array(n);
      out.set(head.subarray(0, Math.min(n, head.length)));
      for (let i = head.length; i < n; i++) out[i] = (i % 64 === 63) ? 10 : 48 + (i % 10);
      return out;
    },
  };
  return null;
)";

// One application, one web view, one dialog fake and one temporary folder are shared by every test
// in the suite. Each test queues its panel replies on the fake and compares request counts
// relative to what earlier tests left.
class FilesGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Saved files go to tmpfs where there is one.
    std::optional<std::string> old_tmp;
    // TMPDIR is remembered so the caller's value can be put back once the folder exists.
    if (const char* t = std::getenv("TMPDIR")) old_tmp = t;
    if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    dir_ = new TempDir("veltaro-e2e-files");
    // Restored at once, so the application built below sees the caller's TMPDIR; if it was unset
    // before, it is unset again rather than left pointing at /dev/shm.
    if (old_tmp)
      setenv("TMPDIR", old_tmp->c_str(), 1);
    else
      unsetenv("TMPDIR");

    // Shared ownership: the builder manages this fake, and the fixture keeps a pointer to script
    // it and read its requests.
    dialogs_ = std::make_shared<FakeFileDialogs>();
    auto builder = teacher::make_builder();
    // In place before the shell prepares the app: it adds its own panels
    // only when none are managed.
    builder.manage<shell::FileDialogs>(dialogs_);
    auto app = builder.build(teacher::build_app_context(teacher::asset_table()));
    ASSERT_TRUE(app.has_value()) << app.error();
    session_ = new GuiSession(*app);
    // The page must have loaded before the helpers are installed, since they are defined in its
    // window.
    ASSERT_TRUE(session_->wait_loaded());
    // Defines window.__t once for the whole suite; every test script below starts from it.
    page().value(kPageHelpers);
  }
  // Done in the reverse order of creation: the session goes first, then the fake is released, then
  // the folder is removed.
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    dialogs_.reset();
    delete dir_;
    dir_ = nullptr;
  }

  static GuiSession& page() { return *session_; }
  static FakeFileDialogs& dialogs() { return *dialogs_; }
  static fs::path folder() { return dir_->path(); }
  static inline GuiSession* session_ = nullptr;
  static inline std::shared_ptr<FakeFileDialogs> dialogs_;
  static inline TempDir* dir_ = nullptr;

  // A fresh subfolder per test, so leftovers are easy to see.
  fs::path fresh_folder(const std::string& name) {
    // create_directories does not fail when the folder already exists, so a repeated name reuses
    // it.
    auto p = folder() / name;
    fs::create_directories(p);
    return p;
  }

  // Unlike page().value, a script that rejects still comes back as {"ok": false, "value": ...};
  // only a harness failure with no result throws. The timeout defaults to 30 seconds.
  static Json run(const std::string& body, std::chrono::milliseconds timeout = 30s) {
    auto r = page().run(body, timeout);
    if (!r) throw std::runtime_error(r.error());
    return Json{{"ok", r->ok}, {"value", r->value}};
  }
};

TEST_F(FilesGui, APageSavesACsvThroughTheSavePanelAndTheReceiptMatchesTheFile) {
  const auto where = fresh_folder("save");
  const std::string name = "成绩单 2024.csv";
  // The next save panel answers with this path inside the test's own folder.
  dialogs().script(Reply::path(where / name));
  // Counted beforehand because the fake's request list spans the whole suite.
  const auto requests_before = dialogs().save_requests().size();

  // One operation: begin it, select a target, commit 4099 bytes, then try the same ticket again.
  // 4099 = 3 * 1366 + 1, so the Base64 text ends in two padding characters.
  Json r = page().value(R"(
    const t = window.__t;
    const begun = await t.begin();
    const op = { operationId: begun.operationId, generation: begun.generation };
    const selection = await t.ipc.invoke('native_select_save_target', { ...op, filename: '成绩单 2024.csv', kind: 'csv' });
    const content = t.csv(4099);
    const receipt = await t.ipc.invoke('native_commit_save', { ...op, ticket: selection.ticket, contentBase64: t.b64(content) });
    let again;
    try { again = await t.ipc.invoke('native_commit_save', { ...op, ticket: selection.ticket, contentBase64: t.b64(content) }); }
    catch (e) { again = { rejected: e }; }
    return { begun, selection, receipt, again, content: t.b64(content), digest: await t.sha(content) };
  )");

  const Json& begun = r["begun"];
  const std::string id = begun["operationId"].get<std::string>();
  // The page made this id with crypto.randomUUID, and it must come back in canonical v4 form.
  EXPECT_TRUE(support::is_canonical_v4(id));
  // The generation must arrive as a string of decimal digits that parses as an unsigned 64-bit
  // value, not as a JSON number.
  ASSERT_TRUE(begun["generation"].is_string());
  EXPECT_TRUE(support::parse_decimal_u64(begun["generation"].get<std::string>()).has_value())
      << begun.dump();

  const Json& selection = r["selection"];
  EXPECT_EQ(keys_of(selection),
            (std::vector<std::string>{"status", "operationId", "ticket", "name"}));
  EXPECT_EQ(selection["status"], "selected");
  EXPECT_EQ(selection["operationId"], id);
  EXPECT_EQ(selection["name"], name);
  ASSERT_TRUE(selection["ticket"].is_string());
  EXPECT_TRUE(support::is_canonical_v4(selection["ticket"].get<std::string>()));

  // The panel was asked as the page's save of a CSV, from the window "main".
  auto saves = dialogs().save_requests();
  // Exactly one new save request, and it is the last one.
  ASSERT_EQ(saves.size(), requests_before + 1);
  const auto& panel = saves.back();
  EXPECT_EQ(panel.title, "保存 Veltaro 文件（请选择新文件名）");
  EXPECT_EQ(panel.suggested_name, name);
  EXPECT_EQ(panel.filter.name, "csv");
  EXPECT_EQ(panel.filter.extensions, (std::vector<std::string>{"csv"}));
  ASSERT_TRUE(panel.parent);
  EXPECT_EQ(panel.parent->label(), "main");

  // The file holds exactly the page's bytes, owner-only, and nothing else
  // was left in the folder.
  const auto content = decoded(r["content"]);
  ASSERT_EQ(content.size(), 4099u);
  const auto on_disk = read_file(where / name);
  EXPECT_TRUE(on_disk == content) << "the saved bytes differ from the page's";
  // Owner read and write only.
  EXPECT_EQ(mode_of(where / name), 0600u);
  // Only the target is left in the folder, so no temporary file remains beside it.
  EXPECT_EQ(list_names(where), (std::vector<std::string>{name}));

  const std::string digest = sha256_hex(on_disk);
  EXPECT_EQ(r["digest"], digest);
  // The receipt must equal this object exactly: the length the page sent and the digest of what is
  // on disk.
  EXPECT_EQ(r["receipt"], (Json{{"status", "saved"},
                                {"operationId", id},
                                {"name", name},
                                {"byteLength", 4099},
                                {"sha256", digest}}));
  // The ticket was spent and the operation ended with the commit.
  EXPECT_EQ(r["again"], (Json{{"rejected", kStale}}));
}

TEST_F(FilesGui, AnExistingTargetIsRefusedUntouchedAndADismissedPanelAnswersCancelled) {
  const auto where = fresh_folder("existing");
  write_file(where / "名单.csv", std::string_view("keep me\n"));
  // Two replies are queued: the first loop pass gets the existing file, the second a dismissed
  // panel.
  dialogs().script(Reply::path(where / "名单.csv"));
  dialogs().script(Reply::dismiss());

  Json r = page().value(R"(
    const t = window.__t;
    const out = [];
    for (let i = 0; i < 2; i++) {
      const begun = await t.begin();
      const op = { operationId: begun.operationId, generation: begun.generation };
      try { out.push({ id: op.operationId, answer: await t.ipc.invoke('native_select_save_target', { ...op, filename: '名单.csv', kind: 'csv' }) }); }
      catch (e) { out.push({ id: op.operationId, rejected: e }); }
      // Either way the operation has ended: cancelling finds nothing.
      out.push(await t.ipc.invoke('native_cancel_file_operation', op));
    }
    return out;
  )");
  // Four entries: a select result and a cancel result for each of the two passes.
  ASSERT_EQ(r.size(), 4u) << r.dump();
  EXPECT_EQ(r[0]["rejected"], "目标已存在；请选择新文件名，应用不会覆盖已有文件");
  // A refused selection has already ended its operation, so the later cancel returns false.
  EXPECT_EQ(r[1], false);
  EXPECT_EQ(r[2]["answer"], (Json{{"status", "cancelled"},
                                  {"operationId", r[2]["id"]},
                                  {"ticket", nullptr},
                                  {"name", nullptr}}));
  EXPECT_EQ(r[3], false);
  // The refused target still holds its original eight bytes.
  EXPECT_EQ(read_file(where / "名单.csv"), bytes_of("keep me\n"));
  EXPECT_EQ(list_names(where), (std::vector<std::string>{"名单.csv"}));
}

TEST_F(FilesGui, ThirtyTwoMebibytesCrossThePageAndOneByteMoreIsRefused) {
  const auto where = fresh_folder("limit");
  // Two replies for two operations: the first at the limit, the second one byte over.
  dialogs().script(Reply::path(where / "full.csv"));
  dialogs().script(Reply::path(where / "over.csv"));

  // 33554432 is 32 * 1024 * 1024; its Base64 is ceil(33554432 / 3) * 4 = 44739244 characters.
  Json r = run(R"(
    const t = window.__t;
    const out = {};
    for (const [name, size] of [['full.csv', 33554432], ['over.csv', 33554433]]) {
      const begun = await t.begin();
      const op = { operationId: begun.operationId, generation: begun.generation };
      const selection = await t.ipc.invoke('native_select_save_target', { ...op, filename: name, kind: 'csv' });
      const content = t.csv(size);
      try { out[name] = { receipt: await t.ipc.invoke('native_commit_save', { ...op, ticket: selection.ticket, contentBase64: t.b64(content) }) }; }
      catch (e) { out[name] = { rejected: e }; }
      out[name].digest = await t.sha(content);
    }
    return out;
  )",
               600s);  // two 32 MiB documents built, encoded and carried: slow on a loaded machine
  // The dump is cut to 400 characters so a failure message stays short.
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 400);
  const Json& full = r["value"]["full.csv"];
  EXPECT_EQ(full["receipt"]["byteLength"], 33554432) << full.dump();
  EXPECT_EQ(full["receipt"]["sha256"], full["digest"]);
  const auto on_disk = read_file(where / "full.csv");
  EXPECT_EQ(on_disk.size(), 33554432u);
  EXPECT_EQ(sha256_hex(on_disk), full["digest"]);

  // The byte over the limit is refused by the commit, after a ticket was already selected.
  EXPECT_EQ(r["value"]["over.csv"]["rejected"], "文件为空或超过 32 MiB");
  // Neither the refused file nor a temporary sibling exists.
  EXPECT_EQ(list_names(where), (std::vector<std::string>{"full.csv"}));
}

TEST_F(FilesGui, PickedImagesReachThePageByteForByte) {
  const auto where = fresh_folder("images");
  // Two real images of different types and sizes, so every size and digest below is distinct per
  // type.
  const auto png = encoded_image("png", 16, 12);
  const auto jpeg = encoded_image("jpeg", 40, 30);
  // Guards against a degenerate JPEG encoding.
  ASSERT_GT(jpeg.size(), 100u);
  write_file(where / "page1.png", png);
  write_file(where / "作业 2.jpeg", jpeg);
  // PNG bytes under a .jpg name.
  write_file(where / "scan.jpg", png);  // the type comes from the bytes, not the name
  const std::vector<fs::path> picked = {where / "page1.png", where / "作业 2.jpeg",
                                        where / "scan.jpg"};
  // A single multi-file reply: all three paths, in this order.
  dialogs().script(Reply::files(picked));
  const auto opens_before = dialogs().open_requests().size();

  // The first ticket is read twice, then the second, then the third twice, to see both a spent
  // ticket and the operation's end.
  Json r = page().value(R"(
    const t = window.__t;
    const begun = await t.begin();
    const op = { operationId: begun.operationId, generation: begun.generation };
    const selection = await t.ipc.invoke('native_pick_images', op);
    const read = async (ticket) => {
      try {
        const buffer = await t.ipc.invoke('native_read_selected_image', { ...op, ticket });
        return { isArrayBuffer: buffer instanceof ArrayBuffer, bytes: t.b64(new Uint8Array(buffer)), sha: await t.sha(buffer) };
      } catch (e) { return { rejected: e }; }
    };
    const tickets = selection.files.map((f) => f.ticket);
    const first = await read(tickets[0]);
    const firstAgain = await read(tickets[0]);
    const second = await read(tickets[1]);
    const third = await read(tickets[2]);
    const afterLast = await read(tickets[2]);
    return { id: op.operationId, selection, reads: [first, second, third], firstAgain, afterLast };
  )");

  auto opens = dialogs().open_requests();
  ASSERT_EQ(opens.size(), opens_before + 1);
  EXPECT_EQ(opens.back().title, "选择 Veltaro 作业图片（最多 20 页）");
  EXPECT_EQ(opens.back().filter.name, "Images");
  EXPECT_EQ(opens.back().filter.extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
  // The panel was asked to allow several files.
  EXPECT_TRUE(opens.back().multiple);
  ASSERT_TRUE(opens.back().parent);
  EXPECT_EQ(opens.back().parent->label(), "main");

  const Json& selection = r["selection"];
  EXPECT_EQ(keys_of(selection), (std::vector<std::string>{"status", "operationId", "files"}));
  EXPECT_EQ(selection["status"], "selected");
  EXPECT_EQ(selection["operationId"], r["id"]);
  ASSERT_EQ(selection["files"].size(), 3u) << selection.dump();

  // The reported names take the extension of the detected type: a .jpeg name comes back as .jpg,
  // and PNG bytes named .jpg come back as .png.
  struct Expected {
    std::string name, mime;
    const std::vector<std::uint8_t>* bytes;
  } expected[] = {{"page1.png", "image/png", &png},
                  {"作业 2.jpg", "image/jpeg", &jpeg},
                  {"scan.png", "image/png", &png}};
  // Collected to show that the three tickets are distinct.
  std::set<std::string> tickets;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    const Json& meta = selection["files"][i];
    EXPECT_EQ(keys_of(meta),
              (std::vector<std::string>{"ticket", "name", "mime", "byteLength", "sha256"}));
    EXPECT_TRUE(support::is_canonical_v4(meta["ticket"].get<std::string>()));
    tickets.insert(meta["ticket"].get<std::string>());
    EXPECT_EQ(meta["name"], expected[i].name);
    EXPECT_EQ(meta["mime"], expected[i].mime);
    // Each file's metadata carries its size and digest before any read.
    EXPECT_EQ(meta["byteLength"], expected[i].bytes->size());
    const std::string digest = sha256_hex(*expected[i].bytes);
    EXPECT_EQ(meta["sha256"], digest);

    const Json& read = r["reads"][i];
    // The read answer must be a real ArrayBuffer, not Base64 or an array; the dump is cut to 200
    // characters.
    EXPECT_EQ(read["isArrayBuffer"], true) << read.dump().substr(0, 200);
    EXPECT_TRUE(decoded(read["bytes"]) == *expected[i].bytes) << "the page received other bytes";
    EXPECT_EQ(read["sha"], digest);
  }
  EXPECT_EQ(tickets.size(), 3u);
  // A re-read of a spent ticket is refused with its own message, and the operation goes on: the
  // reads of the second and third tickets still succeed.
  EXPECT_EQ(r["firstAgain"], (Json{{"rejected", "图片票据无效或已读取"}}));
  // The last ticket's read ended the operation.
  EXPECT_EQ(r["afterLast"], (Json{{"rejected", kStale}}));
}

TEST_F(FilesGui, RefusedPicksHandNothingToThePageAndEndTheOperation) {
  const auto where = fresh_folder("refused");
  const auto png = encoded_image("png", 8, 8);
  write_file(where / "real.png", png);
  // A symlink beside its real target.
  fs::create_symlink(where / "real.png", where / "link.png");
  // An HEIC file named as a JPEG: its "ftyp" box, no JPEG signature.
  const std::string heic(
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic",
      24);
  write_file(where / "photo.jpg", std::string_view(heic));
  write_file(where / "empty.png", std::string_view(""));

  // Each case is one pick reply and the exact refusal text expected for it.
  struct Case {
    std::vector<fs::path> files;
    std::string answer;
  } cases[] = {
      {{where / "real.png", where / "link.png"}, "不读取符号链接图片，请选择原始文件"},
      {{where / "photo.jpg"}, "仅支持真实 JPEG、PNG、WebP 图片；HEIC 请先转换"},
      {{where / "empty.png"}, "单张图片为空或超过 20 MiB"},
      {std::vector<fs::path>(21, where / "real.png"), "单批最多 20 页，请重新选择"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // One reply per case, consumed by the single pick in that iteration's script.
    dialogs().script(Reply::files(c.files));
    Json r = page().value(R"(
      const t = window.__t;
      const begun = await t.begin();
      const op = { operationId: begun.operationId, generation: begun.generation };
      let answer;
      try { answer = { selection: await t.ipc.invoke('native_pick_images', op) }; } catch (e) { answer = { rejected: e }; }
      answer.cancelled = await t.ipc.invoke('native_cancel_file_operation', op);
      return answer;
    )");
    // The answer must have no selection key, and the cancel finds that the refusal has already
    // ended the operation.
    EXPECT_EQ(r, (Json{{"rejected", c.answer}, {"cancelled", false}}));
  }
  // No refused pick altered the real file.
  EXPECT_EQ(read_file(where / "real.png"), png);
}

}  // namespace
