/*
 * Exercises a process-wide ring of recent log lines and a reader that follows a log file, both
 * filtered by novel. Lines enter the ring through append_log_line or through the installed log
 * handler, with noise dropped on the way in. Readers then pull them by novel id, with a growing
 * seq giving the order. The file reader hands back an offset that the caller passes in again to
 * get only newer lines.
 */
#include "infrastructure/logging/autopilot_log_ring.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "infrastructure/logging/logger.h"
#include "support/temp_dir.h"

namespace vellumor::logging {
namespace {

class AutopilotLogRingTest : public ::testing::Test {
 protected:
  // The ring is shared by the whole process, so entries left by an earlier test would change the
  // counts.
  void SetUp() override { clear_log_ring_for_test(); }
  void add(std::string_view message, std::string_view level = "INFO",
           std::string_view logger = kAutopilotDaemonLogger) {
    append_log_line(level, message, logger, "2026-12-14T10:00:00");
  }
};

TEST_F(AutopilotLogRingTest, OldestEntryDropsAtCapacity) {
  // The bound is inclusive: capacity + 1 lines go in, so step 0 is pushed out and step 1 becomes
  // the oldest.
  for (std::size_t i = 0; i <= kLogRingCapacity; ++i) add("[novel-a] step " + std::to_string(i));
  // The limit is above capacity, so the size seen next comes from the ring and not from the limit.
  auto fresh = iter_new_for_novel("novel-a", 0, kLogRingCapacity + 10);
  ASSERT_EQ(fresh.size(), kLogRingCapacity);
  EXPECT_EQ(fresh.front().message, "[novel-a] step 1");
}

TEST_F(AutopilotLogRingTest, NovelAttribution) {
  struct Row {
    std::string message;
    std::optional<std::string> novel_id;
  };
  // A bracketed id beats a bare one even when the bare one comes first; empty brackets do not
  // count, and the search goes on.
  const Row rows[] = {
      {"about novel-x then [novel-y] here", "novel-y"},
      {"bare novel-z only", "novel-z"},
      {"nothing here", std::nullopt},
      {"[novel-] empty then novel-q", "novel-q"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(extract_novel_id(row.message), row.novel_id);
  }
  // An id without the novel- prefix is still found, because the snapshot also matches the id
  // inside the message.
  add("plain id 42abc mentioned");
  EXPECT_EQ(snapshot_for_novel("42abc").size(), 1u);
}

TEST_F(AutopilotLogRingTest, NoisyLinesNeverEnter) {
  add("[novel-a] chunk", "DEBUG", "infrastructure.streaming_bus");
  // Sent at INFO from the daemon logger, so the message text alone must keep it out.
  add("[StreamingBus] publish: [novel-a]");
  add("[SSE] chapter chunk [novel-a]", "DEBUG", kAutopilotRoutesLogger);
  add("[novel-a] kept");
  auto entries = snapshot_for_novel("novel-a");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "[novel-a] kept");
}

TEST_F(AutopilotLogRingTest, SnapshotsAreNewestFirstThenReturnedOldestFirst) {
  for (int i = 0; i < 5; ++i) add("[novel-a] " + std::to_string(i));
  // The limit picks the newest two of five, 3 and 4, and they come back oldest first.
  auto entries = snapshot_for_novel("novel-a", 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "[novel-a] 3");
  EXPECT_EQ(entries[1].message, "[novel-a] 4");
  EXPECT_LT(entries[0].seq, entries[1].seq);
  EXPECT_EQ(snapshot_global_ring(3).size(), 3u);
}

TEST_F(AutopilotLogRingTest, RecordsOfTheAutopilotLoggersReachTheRingOnceInstalled) {
  install_autopilot_log_ring_handler();
  // A second install must not add a second handler, or the line below would be stored twice.
  install_autopilot_log_ring_handler();
  VLOG_INFO(get_logger(kAutopilotDaemonLogger), "[novel-r] 写作中");
  VLOG_INFO(get_logger("some.other.module"), "[novel-r] ignored");
  auto entries = snapshot_for_novel("novel-r");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(entries[0].logger_name, kAutopilotDaemonLogger);
}

TEST(ShortenLogMessageTest, Table) {
  EXPECT_EQ(shorten_log_message("  🎉 完成\r\n下一步 ✅\uFE0F "), "完成\n下一步");
  std::string long_text(2500, 'x');
  std::string shortened = shorten_log_message("🔥" + long_text);
  // The limit counts code points, with the ellipsis as the last of the 2000.
  EXPECT_EQ(text::code_point_length(shortened), 2000u);
  // The ellipsis takes three bytes in UTF-8, hence the 3.
  EXPECT_EQ(shortened.substr(shortened.size() - 3), "…");
}

TEST(LogFileTailTest, ReadsNewLinesForOneNovel) {
  TempDir dir;
  auto path = dir.write("v.log", "old line novel-a\nsecond novel-b\nthird novel-a\n").string();
  auto [lines, offset] = read_incremental_log_file_lines(path, "novel-a", 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"], "old line novel-a");
  EXPECT_EQ(lines[0]["logger"], "file");
  EXPECT_EQ(offset, file_end_offset(path));
  EXPECT_LT(lines[0]["seq"].get<std::int64_t>(), lines[1]["seq"].get<std::int64_t>());

  // Only the other novel's line arrives: the offset still advances.
  std::ofstream(path, std::ios::app) << "fourth novel-b\n";
  // The temporary stream above closed at the end of its statement, so its line is on disk before
  // this read.
  auto [none, after] = read_incremental_log_file_lines(path, "novel-a", offset);
  EXPECT_TRUE(none.empty());
  // If the offset stayed behind, the skipped line would be read again on each poll.
  EXPECT_EQ(after, file_end_offset(path));
}

TEST(LogFileTailTest, OffsetRules) {
  TempDir dir;
  auto path = dir.write("v.log", "first novel-a line\nsecond novel-a line\n").string();
  // Mid-line: the rest of that line is dropped.
  EXPECT_EQ(read_incremental_log_file_lines(path, "novel-a", 3).first.size(), 1u);
  // Right after a line break: the next line is kept whole.
  EXPECT_EQ(read_incremental_log_file_lines(path, "novel-a", 19).first.size(), 1u);
  // The first line has 18 characters plus its break, so 19 is the first byte of the second line.
  EXPECT_EQ(read_incremental_log_file_lines(path, "novel-a", 19).first[0]["message"],
            "second novel-a line");
  // Beyond the end (rotated): from the start.
  EXPECT_EQ(read_incremental_log_file_lines(path, "novel-a", 10000).first.size(), 2u);
  // Missing file: nothing, offset unchanged.
  EXPECT_EQ(read_incremental_log_file_lines((dir / "nope").string(), "novel-a", 7).second, 7u);
  EXPECT_EQ(initial_snapshot_offset((dir / "nope").string()), 0u);
  // The file holds 39 bytes, so a 10-byte tail starts at 29.
  EXPECT_EQ(initial_snapshot_offset(path, 10), file_end_offset(path) - 10);
}

}  // namespace
}  // namespace vellumor::logging
