// What the panels hand to the file commands.
#include <gtest/gtest.h>

#include "veltaro/shell_gtk/file_dialogs.hpp"

namespace veltaro::shell::gtk {
namespace {

TEST(FileDialogs, ChoicesWithoutALocalPathStayInTheBatchAsEmptyPaths) {
  GFile* local = g_file_new_for_path("/tmp/a.png");
  // A choice with no local path stays in place as an empty path, so the results line up with the
  // choices one for one.
  GFile* remote = g_file_new_for_uri("veltaro-test://host/b.png");
  // A file URI is decoded to its path: the %20 comes out as a space.
  GFile* local2 = g_file_new_for_uri("file:///tmp/c%20d.png");
  GSList* files = g_slist_append(nullptr, local);
  files = g_slist_append(files, remote);
  files = g_slist_append(files, local2);
  EXPECT_EQ(chosen_paths(files),
            (std::vector<std::filesystem::path>{"/tmp/a.png", "", "/tmp/c d.png"}));
  g_slist_free_full(files, g_object_unref);
  // A null list gives no paths at all.
  EXPECT_TRUE(chosen_paths(nullptr).empty());
}

}  // namespace
}  // namespace veltaro::shell::gtk
