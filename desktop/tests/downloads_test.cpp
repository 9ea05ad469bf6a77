/*
 * Pins down how a suggested download name becomes a path that is free to write, and how the first
 * window size is fitted to the screen. The functions are called directly with plain values; only
 * the search for an unused name needs real files, which a temporary folder supplies.
 */
#include "platform/downloads.h"
#include "platform/window_size.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace vellumor::desktop::platform {
namespace {

TEST(DownloadsTest, NamesComeFromTheLastComponentWithoutControlsOrLeadingDots) {
  // For "../../.bashrc" the last component is ".bashrc", and dropping its leading dot gives
  // "bashrc". A name with nothing left, such as "..", falls back to "download".
  const std::pair<std::string, std::string> cases[] = {
      {"prompts-backup-2026-12-14.json", "prompts-backup-2026-12-14.json"},
      {"../../.bashrc", "bashrc"},
      {"a/b\\c.txt", "c.txt"},
      {"bad\nname\t.json", "badname.json"},
      {"..", "download"},
      {"", "download"},
  };
  for (const auto& [suggested, expected] : cases)
    EXPECT_EQ(safe_file_name(suggested), expected) << suggested;
}

TEST(DownloadsTest, ExistingFilesAreNeverOverwritten) {
  TempDir dir;
  EXPECT_EQ(unused_path(dir.path(), "a.json"), dir.path() / "a.json");
  // With both the plain name and number 1 taken, the search must move on to 2.
  std::ofstream(dir.path() / "a.json") << "1";
  std::ofstream(dir.path() / "a (1).json") << "2";
  EXPECT_EQ(unused_path(dir.path(), "a.json"), dir.path() / "a (2).json");
  EXPECT_EQ(download_dir(std::nullopt, "/home/u"), std::filesystem::path("/home/u/Downloads"));
  EXPECT_EQ(download_dir(std::filesystem::path("/data/dl"), "/home/u"),
            std::filesystem::path("/data/dl"));
}

TEST(WindowSizeTest, TheDesignedSizeShrinksToTheWorkAreaButNotBelowTheMinimum) {
  const struct {
    // Each dimension is limited separately; an 800x600 area gets the 1024x700 minimum, and a zero
    // area keeps the full 1400x900.
    int work_width, work_height, width, height;
  } cases[] = {{1920, 1080, 1400, 900},
               {1280, 800, 1280, 800},
               {1280, 760, 1280, 760},
               {800, 600, 1024, 700},
               {0, 0, 1400, 900}};
  for (const auto& item : cases) {
    const WindowSize size = initial_window_size(item.work_width, item.work_height);
    EXPECT_EQ(size.width, item.width) << item.work_width;
    EXPECT_EQ(size.height, item.height) << item.work_height;
  }
}

}  // namespace
}  // namespace vellumor::desktop::platform
