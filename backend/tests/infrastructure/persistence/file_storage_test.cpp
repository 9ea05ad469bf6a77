/*
 * Checks that a storage rooted at one folder reads back what it wrote, reports missing files,
 * lists by glob and refuses paths that leave its root. Each test builds its own storage over its
 * own TempDir, so no state passes between tests. Some look at the disk directly, where the
 * storage's own answers could hide a mistake.
 */
#include <gtest/gtest.h>

#include "infrastructure/persistence/file_storage.h"
#include "support/temp_dir.h"

using namespace vellumor::persistence;
using nlohmann::json;

TEST(FileStorageTest, JsonRoundTripsWithChineseTextUnescaped) {
  TempDir dir;
  FileStorage storage(dir / "base");
  const json data = {{"名字", "林远"}, {"list", {1, 2}}};
  storage.write_json("cast/novel-1.json", data);  // the sub-folder does not exist yet
  EXPECT_EQ(storage.read_json("cast/novel-1.json"), data);
  EXPECT_NE(read_file(dir / "base" / "cast" / "novel-1.json").find("林远"), std::string::npos);
  storage.write_text("notes.txt", "a\r\nb\rc\n");
  EXPECT_EQ(storage.read_text("notes.txt"), "a\nb\nc\n");
}

TEST(FileStorageTest, MissingFilesAndDeletes) {
  TempDir dir;
  FileStorage storage(dir.path());
  try {
    storage.read_json("nope.json");
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "File not found: nope.json");
  }
  EXPECT_THROW(storage.read_text("nope.txt"), FileNotFoundError);
  storage.write_text("x.txt", "x");
  EXPECT_TRUE(storage.exists("x.txt"));
  storage.delete_("x.txt");
  // Deleting a missing file must not throw.
  storage.delete_("x.txt");
  EXPECT_FALSE(storage.exists("x.txt"));
}

TEST(FileStorageTest, ListsMatchingFilesOnly) {
  TempDir dir;
  FileStorage storage(dir.path());
  storage.write_json("a.json", json::object());
  storage.write_text("b.txt", "");
  // A folder whose name matches the pattern must stay out of both listings.
  std::filesystem::create_directories(dir / "folder.json");
  storage.write_json("deep/c.json", json::object());
  EXPECT_EQ(storage.list_files("*.json"), std::vector<std::string>{"a.json"});
  auto all = storage.list_files("**/*.json");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a.json", "deep/c.json"}));
}

// Relative paths from callers must not reach outside the data folder.
TEST(FileStorageTest, RejectsPathsThatLeaveTheBaseFolder) {
  TempDir dir;
  FileStorage storage(dir / "base");
  // The third path starts inside the base, but a/.. cancels out and leaves ../outside.txt.
  const char* kBad[] = {"/etc/passwd", "../outside.txt", "a/../../outside.txt", ".."};
  for (const char* path : kBad) {
    SCOPED_TRACE(path);
    EXPECT_THROW(storage.write_text(path, "x"), UnsafeStoragePathError);
    EXPECT_THROW(storage.read_text(path), UnsafeStoragePathError);
    EXPECT_THROW(storage.exists(path), UnsafeStoragePathError);
  }
  EXPECT_THROW(storage.list_files("../*"), UnsafeStoragePathError);
  // This is where ../outside.txt would land from base.
  EXPECT_FALSE(std::filesystem::exists(dir / "outside.txt"));
}
