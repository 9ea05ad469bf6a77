// The shipped theme nodes carry exactly the agent tables' texts; rewrite them
// with tools/theme_nodes/write_theme_nodes.sh after editing a table.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "application/chapter_craft/theme/agents/theme_node_texts.h"
#include "support/temp_dir.h"

namespace vellumor::application::chapter_craft {
namespace {

// Compares the theme nodes on disk with the in-code tables in both directions. Each table entry
// must match its system.md and generated package.yaml exactly, and the set of theme- directories
// must equal the set of table keys.
TEST(ThemeNodeFilesTest, EveryShippedThemeNodeEqualsItsTable) {
  const auto nodes_dir =
      std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages" / "nodes";
  const auto nodes = builtin_theme_node_texts();
  // Stops early if the table size changes, so adding or dropping a node means updating this count.
  ASSERT_EQ(nodes.size(), 77u);
  std::set<std::string> expected;
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.node_key);
    expected.insert(node.node_key);
    EXPECT_FALSE(node.system.empty());
    EXPECT_EQ(read_file(nodes_dir / node.node_key / "system.md"), node.system);
    EXPECT_EQ(read_file(nodes_dir / node.node_key / "package.yaml"), theme_node_package_yaml(node));
  }
  // The loop above cannot notice a directory that no table entry names, so the directories are
  // collected separately and compared as a set.
  std::set<std::string> shipped;
  for (const auto& entry : std::filesystem::directory_iterator(nodes_dir)) {
    const std::string key = entry.path().filename().string();
    if (key.rfind("theme-", 0) == 0) shipped.insert(key);
  }
  EXPECT_EQ(shipped, expected);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
