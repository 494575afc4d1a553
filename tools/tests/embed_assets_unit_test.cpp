/*
 * Tests the asset table that veltaro-embed-assets generated from a fixture folder and linked into
 * this test: order, decompressed contents, exact-path lookups, script hashes and page lists.
 * Another test runs the tool binary through the shell with --exact on altered copies of that
 * folder and checks how it exits, what it prints and that it writes nothing.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "veltaro/shell/assets.hpp"

namespace veltaro::embed_fixture {
// Declared here by hand; the definition comes from the generated source.
std::shared_ptr<const veltaro::shell::AssetTable> asset_table();
}

namespace {

std::string text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

TEST(EmbeddedAssets, EveryFileComesBackExactlyUnderItsPathInTheListedOrder) {
  auto table = veltaro::embed_fixture::asset_table();
  ASSERT_TRUE(table);
  std::vector<std::string> paths;
  for (const auto& e : table->entries()) paths.emplace_back(e.path);
  // The order given on the tool's command line, not sorted.
  EXPECT_EQ(paths, (std::vector<std::string>{"/sub/style.css", "/index.html", "/app.js"}));
  EXPECT_EQ(text(table->get("/app.js")), "window.fixture = 'ok';\n");
  EXPECT_EQ(text(table->get("/sub/style.css")), "body { color: #123; }\n");
  EXPECT_EQ(text(table->get("/index.html")),
            "<!doctype html>\n<title>fixture</title>\n<script src=\"/app.js\"></script>\n");
  // Lookup is exact: no missing leading slash, case change, folder, root or empty path matches.
  for (const char* absent : {"index.html", "/Index.html", "/sub", "/", ""})
    EXPECT_FALSE(table->get(absent)) << absent;
}

TEST(EmbeddedAssets, ScriptsAreHashedAndPagesHaveEmptyLists) {
  auto table = veltaro::embed_fixture::asset_table();
  // openssl dgst -sha256 -binary tests/fixture/app.js | base64
  ASSERT_EQ(table->global_script_hashes().size(), 1u);
  EXPECT_EQ(table->global_script_hashes()[0],
            "'sha256-ekRP1rMDVK8U7g89eKex+CoLxspgnBWgClsDoG+qUkY='");
  // 53 = 8 for "'sha256-" + 44 Base64 characters for 32 digest bytes + 1 closing quote.
  EXPECT_EQ(table->global_script_hashes()[0].size(), 53u);
  EXPECT_TRUE(table->page_script_hashes("/index.html").empty());
}

// The tool run on a copy of the fixture folder with one file removed or one
// added: it refuses, naming the file, and writes no table.
TEST(EmbeddedAssets, TheFolderMustHoldExactlyTheListedFiles) {
  namespace fs = std::filesystem;
  // One altered copy of the fixture; a null message means the tool must succeed.
  struct Case {
    const char* what;
    const char* remove;  // relative path, or null
    const char* add;     // relative path, or null
    const char* message;
  };
  // The unaltered case confirms the copy passes, so the others fail only because of their change.
  const Case cases[] = {
      {"as listed", nullptr, nullptr, nullptr},
      {"one missing", "sub/style.css", nullptr, "missing asset file: sub/style.css"},
      {"a stray script", nullptr, "sub/extra.js", "not part of the front end: sub/extra.js"},
      {"a stray hidden file", nullptr, ".keep", "not part of the front end: .keep"},
  };
  for (const auto& c : cases) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("embed-" + std::string(c.what));
    // Removed first so a leftover from an earlier run cannot skew the case.
    fs::remove_all(dir);
    fs::copy(VELTARO_EMBED_FIXTURE, dir, fs::copy_options::recursive);
    if (c.remove) fs::remove(dir / c.remove);
    // The hidden file is caught too, since the directory walk lists every entry.
    if (c.add) std::ofstream(dir / c.add) << "window.extra = 1;\n";
    // Output and log sit beside the copy, not inside it, so they are not stray entries for
    // --exact.
    const fs::path out = dir.string() + ".cpp", log = dir.string() + ".log";
    fs::remove(out);
    // Paths are single-quoted for the shell, and stderr is captured in the log.
    const std::string cmd = std::string(VELTARO_EMBED_TOOL) + " --dir '" + dir.string() +
                            "' --namespace t --output '" + out.string() +
                            "' --exact sub/style.css index.html app.js 2>'" + log.string() + "'";
    const int status = std::system(cmd.c_str());
    std::ifstream in(log);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!c.message) {
      EXPECT_EQ(status, 0) << c.what << ": " << err;
      EXPECT_TRUE(fs::exists(out)) << c.what;
    } else {
      // The tool fails by exiting with status 1, so this requires a normal exit with a non-zero
      // status, not death by a signal.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.what;
      EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
      // The folder check runs before anything is written, so a refusal leaves no output file.
      EXPECT_FALSE(fs::exists(out)) << c.what;
    }
    fs::remove_all(dir);
  }
}

}  // namespace
