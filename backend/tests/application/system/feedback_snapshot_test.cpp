/*
 * Checks the log tail and the feedback snapshot built around it. The tail is read from temporary
 * files, limited both by a number of lines and by a number of bytes; the snapshot is then built
 * over a log path that does not exist, so its log fields show the missing case while the recent
 * entries come from the in-memory ring.
 */
#include "application/system/feedback_snapshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/logging/autopilot_log_ring.h"
#include "support/temp_dir.h"

namespace vellumor::application {
namespace {

TEST(LogTailTest, ShortFileIsWhole) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 10; ++i) content += "line " + std::to_string(i) + "\n";
  auto tail = read_log_tail(dir.write("a.log", content).string(), 600);
  // Ten, not eleven: the break that ends the file does not start another, empty line.
  EXPECT_EQ(tail.lines.size(), 10u);
  EXPECT_FALSE(tail.truncated);
  EXPECT_FALSE(tail.missing);
  EXPECT_EQ(tail.lines.back(), "line 9");
}

TEST(LogTailTest, LargeFileStartsAtALineBoundaryInsideTheWindow) {
  TempDir dir;
  std::string content;
  const std::string line(99, 'x');                         // 100 bytes with the break
  for (int i = 0; i < 10000; ++i) content += line + "\n";  // 1 MB
  // Makes the first line differ from the rest, so a tail that reached back to it would fail the
  // comparison below.
  content.insert(0, "head-partial");
  auto tail = read_log_tail(dir.write("big.log", content).string(), 2500);
  EXPECT_TRUE(tail.truncated);
  EXPECT_EQ(tail.lines.size(), 2500u);
  for (const auto& kept : tail.lines) ASSERT_EQ(kept, line);

  // The limit is above the 10000 lines in the file, so here the byte window decides how much is
  // kept.
  auto all_in_window = read_log_tail((dir / "big.log").string(), 100000);
  EXPECT_EQ(all_in_window.lines.size(),
            kLogTailMaxBytes / 100 - 1);  // the partial first line is dropped
}

TEST(LogTailTest, MissingFile) {
  auto tail = read_log_tail("/nonexistent/vellumor.log", 600);
  EXPECT_TRUE(tail.missing);
  EXPECT_TRUE(tail.lines.empty());
}

TEST(FeedbackSnapshotTest, KeysInOrderAndRingOnlyWhenAsked) {
  // The ring is shared by the whole process, so lines logged by other tests must go before the
  // single entry is counted.
  logging::clear_log_ring_for_test();
  // The bracketed tag at the start of the message is where the entry's novel_id comes from.
  logging::append_log_line("INFO", "[novel-a] 写作中", logging::kAutopilotDaemonLogger,
                           "2026-12-14T10:00:00");
  FeedbackInputs inputs;
  inputs.log_file = "/nonexistent/vellumor.log";
  inputs.uptime_seconds = 12.345;
  auto body = build_feedback_snapshot(inputs);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"generated_at", "backend_release", "backend_build_id",
                                      "backend_uptime_seconds", "log_file_env", "log_file_resolved",
                                      "log_file_missing", "log_truncated", "log_tail_line_count",
                                      "log_tail_lines", "memory_ring_recent"}));
  EXPECT_EQ(body["log_file_missing"], true);
  EXPECT_EQ(body["log_tail_line_count"], 0);
  ASSERT_EQ(body["memory_ring_recent"].size(), 1u);
  EXPECT_EQ(body["memory_ring_recent"][0]["novel_id"], "novel-a");
  EXPECT_TRUE(std::string(body["generated_at"]).ends_with("+00:00"));

  // A limit of zero empties the list but keeps the key.
  inputs.ring_limit = 0;
  EXPECT_TRUE(build_feedback_snapshot(inputs)["memory_ring_recent"].empty());
}

}  // namespace
}  // namespace vellumor::application
