#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "veltaro/shell/assets.hpp"

namespace veltaro::embed_fixture {
std::shared_ptr<const veltaro::shell::AssetTable> asset_table();
}

namespace {

std::string text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

TEST(EmbeddedAssets, EveryFileComesBackExactlyUnderItsPath) {
  auto table = veltaro::embed_fixture::asset_table();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->entries().size(), 3u);
  EXPECT_EQ(text(table->get("/app.js")), "window.fixture = 'ok';\n");
  EXPECT_EQ(text(table->get("/sub/style.css")), "body { color: #123; }\n");
  EXPECT_EQ(text(table->get("/index.html")),
            "<!doctype html>\n<title>fixture</title>\n<script src=\"/app.js\"></script>\n");
  for (const char* absent : {"index.html", "/Index.html", "/sub", "/", ""}) EXPECT_FALSE(table->get(absent)) << absent;
}

TEST(EmbeddedAssets, ScriptsAreHashedAndPagesHaveEmptyLists) {
  auto table = veltaro::embed_fixture::asset_table();
  // openssl dgst -sha256 -binary tests/fixture/app.js | base64
  ASSERT_EQ(table->global_script_hashes().size(), 1u);
  EXPECT_EQ(table->global_script_hashes()[0], "'sha256-ekRP1rMDVK8U7g89eKex+CoLxspgnBWgClsDoG+qUkY='");
  EXPECT_EQ(table->global_script_hashes()[0].size(), 53u);
  EXPECT_TRUE(table->page_script_hashes("/index.html").empty());
}

}  // namespace
