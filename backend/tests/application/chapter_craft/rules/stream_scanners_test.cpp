/*
 * Checks the scan of text that arrives in pieces. ChunkedBufferScanner collects text until a chunk
 * is full, has StreamACScanner search it, and reports whether the chunk calls for a rollback.
 * Default patterns come from an installed source that must be in place when create_default_scanner
 * runs. fixture_scanner installs it and takes it away again, so tests do not depend on their
 * order. Positions are offsets in characters from the start of the stream.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/audit/cliche_table.h"
#include "application/chapter_craft/rules/chunked_buffer_scanner.h"
#include "application/chapter_craft/rules/stream_ac_scanner.h"
#include "support/logging/log_capture.h"

namespace vellumor::application::chapter_craft::rules {
namespace {

// count is the number of pieces, so a piece of four characters gives four times as many
// characters.
std::string scan_chars(int count, const char* piece = "字") {
  std::string text;
  for (int index = 0; index < count; ++index) text += piece;
  return text;
}

// The default scanner over the cliche table, installed for its creation only.
std::shared_ptr<StreamACScanner> fixture_scanner() {
  // The scanner keeps the patterns it loaded, so the source can go once it exists. Left installed,
  // it would break the test that expects an empty default scanner.
  audit::install_cliche_table();
  auto scanner = create_default_scanner();
  install_cliche_pattern_source(nullptr);
  return scanner;
}

TEST(StreamACScannerTest, DefaultScannerLoadsTheInstalledTable) {
  const auto scanner = fixture_scanner();
  EXPECT_EQ(scanner->compiled_count(), 51u);
  const auto results = scanner->scan_chunk("她的指尖泛白。他冷冷地说——“走。”", 100);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].matched);
  EXPECT_EQ(results[0].pattern_name, "指尖泛白");
  EXPECT_EQ(results[0].matched_text, "指尖泛白");
  // The phrase starts two characters into the text, so 100 + 2 = 102; a byte offset would add 6.
  EXPECT_EQ(results[0].position, 102);
  EXPECT_EQ(results[0].severity, "critical");
  EXPECT_EQ(results[0].category, "微表情");
  EXPECT_EQ(results[0].action, "flag");
  EXPECT_EQ(results[1].pattern_name, "破折号");
  // Twelve characters come before the two dashes, which together count as one hit.
  EXPECT_EQ(results[1].position, 112);
}

TEST(StreamACScannerTest, WithoutAnInstalledTableTheDefaultScannerIsEmpty) {
  // Capture has to start before the scanner is made, since the warning is logged during creation.
  LogCapture log;
  const auto scanner = create_default_scanner();
  EXPECT_TRUE(log.contains("StreamACScanner: 无法导入 cliche_scanner 模式")) << log.dump();
  EXPECT_TRUE(scanner->scan_chunk("她的指尖泛白。").empty());
}

TEST(StreamACScannerTest, ResultsSortByPositionAndKeepPatternOrderOnTies) {
  StreamACScanner scanner;
  scanner.add_pattern("second", "乙", "warning", "俗套");
  scanner.add_pattern("pair", "甲乙", "warning", "俗套");
  scanner.add_pattern("first", "甲", "critical", "比喻", "rollback");
  const auto results = scanner.scan_stream_incremental("甲乙甲", 10);
  std::vector<std::string> names;
  std::vector<int> positions;
  for (const auto& result : results) {
    names.push_back(result.pattern_name);
    positions.push_back(result.position);
  }
  // At 10 both pair and first match, and pair leads because it was added earlier. second was added
  // before both but matches at 11, so position decides first.
  EXPECT_EQ(names, (std::vector<std::string>{"pair", "first", "second", "first"}));
  EXPECT_EQ(positions, (std::vector<int>{10, 10, 11, 12}));
  EXPECT_EQ(results[1].action, "rollback");
  // A pattern added again under its name replaces it in its place.
  scanner.add_pattern("second", "丙");
  EXPECT_EQ(scanner.scan_chunk("甲乙丙").back().pattern_name, "second");
}

TEST(StreamACScannerTest, ABadOrRunawayPatternNeverStopsTheOthers) {
  // Patterns added at run time come from data: one that does not compile is
  // skipped with a warning, one that backtracks without end fails its own
  // search, and the rest still scan.
  LogCapture log;
  StreamACScanner scanner;
  scanner.add_pattern("broken", "(未闭合", "critical");
  scanner.add_pattern("runaway", "(a|aa)+$", "critical");
  scanner.add_pattern("ok", "死死", "critical", "严禁词");
  // The final b keeps $ from matching after the forty a's, so the runaway pattern has to try their
  // many splits into a and aa.
  const auto results = scanner.scan_chunk("他死死盯着。" + std::string(40, 'a') + "b");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].pattern_name, "ok");
  // The runaway pattern compiles and is counted, because its failure comes at search time; broken
  // is not.
  EXPECT_EQ(scanner.compiled_count(), 2u);
  EXPECT_TRUE(log.contains("StreamACScanner: 正则编译失败 broken: ")) << log.dump();
  EXPECT_TRUE(log.contains("StreamACScanner: 模式 runaway 匹配失败")) << log.dump();
}

TEST(StreamACScannerTest, InterruptOnCriticalOrThreeWarningsOfOneCategory) {
  const auto make = [](const char* severity, const char* category) {
    StreamScanResult result;
    result.severity = severity;
    result.category = category;
    return result;
  };
  struct Case {
    const char* name;
    std::vector<StreamScanResult> results;
    bool interrupt;
  };
  // One critical hit is enough even without a category, whereas warnings need three in the same
  // named category.
  const Case kCases[] = {
      {"none", {}, false},
      {"one critical", {make("critical", "")}, true},
      {"three warnings",
       {make("warning", "比喻"), make("warning", "比喻"), make("warning", "比喻")},
       true},
      {"two and one",
       {make("warning", "比喻"), make("warning", "比喻"), make("warning", "俗套")},
       false},
      {"infos do not count",
       {make("warning", "比喻"), make("warning", "比喻"), make("info", "比喻")},
       false},
      {"empty category does not count",
       {make("warning", ""), make("warning", ""), make("warning", "")},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StreamACScanner::should_interrupt(c.results), c.interrupt);
  }
}

TEST(ChunkedBufferScannerTest, ChunksFlushWholeBuffersAndCarryTheirStreamOffset) {
  ChunkedBufferScanner chunks(200, 3, fixture_scanner());
  EXPECT_FALSE(chunks.append_text(scan_chars(150)).has_value());
  // 150 + 60 = 210 passes the size of 200, and the whole buffer goes out instead of being cut at
  // 200.
  const auto first = chunks.append_text(scan_chars(60));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->chunk_index, 0);
  EXPECT_EQ(first->text, scan_chars(210));
  EXPECT_TRUE(first->scan_results.empty());
  EXPECT_FALSE(first->needs_rollback);
  EXPECT_EQ(first->rollback_reason, "");

  // 5 + 2 + 193 is exactly 200, which is enough to flush. The hit lies 5 characters into a chunk
  // that starts at 210, hence position 215.
  const auto second = chunks.append_text(scan_chars(5) + "死死" + scan_chars(193));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->chunk_index, 1);
  ASSERT_EQ(second->scan_results.size(), 1u);
  EXPECT_EQ(second->scan_results[0].position, 215);
  EXPECT_TRUE(second->needs_rollback);
  EXPECT_EQ(second->rollback_reason, "检测到 1 处严重AI味模式");

  // A flush empties the buffer, so nothing is left here and no empty chunk is made.
  EXPECT_FALSE(chunks.flush_remaining().has_value());
  chunks.append_text("尾");
  const auto last = chunks.flush_remaining();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->chunk_index, 2);

  const ChunkScanStats stats = chunks.stats();
  EXPECT_EQ(stats.total_chunks, 3);
  // 210 + 200 + 1: the tail from flush_remaining counts too.
  EXPECT_EQ(stats.total_chars, 411);
  EXPECT_EQ(stats.total_hits, 1);
  EXPECT_EQ(stats.total_rollbacks, 1);
  EXPECT_EQ(chunks.all_results().size(), 3u);
  EXPECT_EQ(chunks.total_text(), scan_chars(210) + scan_chars(5) + "死死" + scan_chars(193) + "尾");

  // The argument is the index of a chunk, and the text before that chunk comes back: 0 gives
  // nothing, 2 gives the first two chunks. An index past the end gives the full text.
  EXPECT_EQ(chunks.get_rollback_text(0), "");
  EXPECT_EQ(chunks.get_rollback_text(2),
            scan_chars(210) + scan_chars(5) + "死死" + scan_chars(193));
  EXPECT_EQ(chunks.get_rollback_text(99), chunks.total_text());

  chunks.reset();
  EXPECT_EQ(chunks.stats().total_chars, 0);
  EXPECT_EQ(chunks.append_text(scan_chars(200))->chunk_index, 0);
}

TEST(ChunkedBufferScannerTest, RollbackReasonsFollowTheScan) {
  struct Case {
    const char* name;
    std::string text;
    bool rollback;
    const char* reason;
  };
  // The third text differs from the second in one phrase, 下意识 for 虔诚地, which puts its third
  // warning in another category and so avoids the rollback.
  const Case kCases[] = {
      {"critical phrase", "她的指尖泛白。", true, "检测到 1 处严重AI味模式"},
      {"three warnings of one category", "他很深邃，轻描淡写，虔诚地看向门口。", true,
       "检测到同类模式过多"},
      {"two warnings and one of another category", "他很深邃，轻描淡写，下意识看向门口。", false,
       ""},
  };
  const auto scanner = fixture_scanner();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChunkedBufferScanner chunks(200, 3, scanner);
    // The texts are far shorter than 200, so they stay buffered until flush_remaining, which must
    // scan the tail as well.
    chunks.append_text(c.text);
    const auto result = chunks.flush_remaining();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->needs_rollback, c.rollback);
    EXPECT_EQ(result->rollback_reason, c.reason);
  }
}

TEST(ChunkedBufferScannerTest, WithoutAStreamScannerNothingIsReported) {
  ChunkedBufferScanner chunks;
  // 400 characters fill the default chunk size in one call. The repeated phrase is critical in the
  // cliche table, so an empty result shows that no pattern was applied.
  const auto result = chunks.append_text(scan_chars(100, "指尖泛白"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->scan_results.empty());
  EXPECT_FALSE(result->needs_rollback);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::rules
