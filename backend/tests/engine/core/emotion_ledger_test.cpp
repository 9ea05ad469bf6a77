// The emotion ledger: its prompt section, summary, immutability and stored
// JSON form, older key names and bad input included.

#include "engine/core/ledger/emotion_ledger.h"

#include <gtest/gtest.h>

#include "common/text/unicode.h"

namespace vellumor::engine {
namespace {

using Json = nlohmann::ordered_json;

// Builds a ledger whose entries are numbered from 1, so a test can tell which of them survive a
// cut. An add call answers a new ledger and leaves its own object alone, so each result must be
// assigned back; without that the ledger would stay empty.
EmotionLedger sample(int wounds, int boons, int shifts, int loops) {
  EmotionLedger ledger;
  for (int i = 1; i <= wounds; ++i)
    ledger = ledger.add_wound({"失去" + std::to_string(i), "心冷", i});
  for (int i = 1; i <= boons; ++i)
    ledger = ledger.add_boon({"得到" + std::to_string(i), "安心", i});
  for (int i = 1; i <= shifts; ++i)
    ledger = ledger.add_power_shift({"弱" + std::to_string(i), "强", "决斗"});
  for (int i = 1; i <= loops; ++i)
    ledger = ledger.add_open_loop({"谜" + std::to_string(i), "玉佩", i, 0.7});
  return ledger;
}

TEST(EmotionLedgerTest, PromptSectionShowsTheNewestOfEachKind) {
  // Even an empty ledger answers the header line, while its chapter summary further down is an
  // empty string.
  EXPECT_EQ(EmotionLedger::create_empty().to_t0_section(), "[情绪账本]");
  // Five wounds and four power shifts exceed what the section shows: wounds 3, 4, 5 and shifts 3,
  // 4 remain. The cut drops the oldest, and what is left still reads from older to newer.
  const auto lines = text::split(sample(5, 1, 4, 2).to_t0_section(), "\n");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[情绪账本]", "【核心损失】失去3（心境变化：心冷）",
                       "【核心损失】失去4（心境变化：心冷）", "【核心损失】失去5（心境变化：心冷）",
                       "【核心获得】得到1（价值：安心）", "【势能转化】从「弱3」→「强」",
                       "【势能转化】从「弱4」→「强」", "【未解悬念】谜1（暗示：玉佩）",
                       "【未解悬念】谜2（暗示：玉佩）"}));
  EXPECT_EQ(sample(1, 0, 0, 0).to_chapter_summary(),
            "核心损失：【核心损失】失去1（心境变化：心冷）");
  EXPECT_EQ(EmotionLedger().to_chapter_summary(), "");
}

TEST(EmotionLedgerTest, ChangesMakeNewLedgersAndLoopsCloseByExactText) {
  const EmotionLedger base = sample(1, 0, 0, 0);
  const EmotionLedger grown = base.add_wound({"再失", "空", 2});
  EXPECT_EQ(base.wounds().size(), 1u);
  EXPECT_FALSE(grown == base);
  // Building the same ledger afresh proves equality is by content, and that add_wound left the
  // base untouched.
  EXPECT_EQ(sample(1, 0, 0, 0), base);

  // Both loops have the same description and differ in chapter. Closing takes out each loop whose
  // text matches exactly, so one call removes the two of them, while a trailing space matches
  // neither.
  const EmotionLedger loops =
      EmotionLedger().add_open_loop({"谜", "", 1}).add_open_loop({"谜", "", 2});
  EXPECT_EQ(loops.close_loop("谜 ").open_loops().size(), 2u);
  EXPECT_TRUE(loops.close_loop("谜").open_loops().empty());
}

TEST(EmotionLedgerTest, JsonFormRoundTripsAndReadsOlderKeys) {
  const EmotionLedger ledger = sample(2, 2, 2, 2);
  // Two entries of each kind make the round trip cover the order inside the lists as well as the
  // fields.
  EXPECT_EQ(EmotionLedger::from_dict(ledger.to_dict()), ledger);
  EXPECT_EQ(ledger.to_dict()["power_shifts"][0],
            (Json{{"from", "弱1"}, {"to", "强"}, {"trigger", "决斗"}}));

  struct Row {
    Json wound;
    int chapter;
  };
  // The chapter is read leniently: chapter_number wins over chapter (4, not 9), numeric text is
  // parsed, a fraction is cut off (3.9 gives 3), and null or a missing key gives 0.
  const Row rows[] = {{{{"chapter_number", 4}, {"chapter", 9}}, 4},
                      {{{"chapter", "7"}}, 7},
                      {{{"chapter", nullptr}}, 0},
                      {{{"chapter", 3.9}}, 3},
                      {{{"chapter", 1e300}}, 2147483647},  // clamped, never wrapped
                      {Json::object(), 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wound.dump());
    EXPECT_EQ(EmotionLedger::from_dict(Json{{"wounds", Json::array({row.wound})}})
                  .wounds()[0]
                  .chapter_number,
              row.chapter);
  }
  // The extra braces make the value a list holding one object, the shape from_dict expects for
  // each kind of entry.
  const auto old_keys =
      EmotionLedger::from_dict(Json{{"power_shifts", {{{"from_state", "a"}, {"to_state", "b"}}}}});
  const auto new_keys =
      EmotionLedger::from_dict(Json{{"power_shifts", {{{"from", "a"}, {"to", "b"}}}}});
  EXPECT_EQ(old_keys, new_keys);

  // Numbers outside 0.0 to 1.0 are pulled to the nearer end, so 1.7 becomes 1.0 and -2 becomes
  // 0.0. Text and null are no numbers and take the default 0.5, as does a missing key below.
  const std::pair<Json, double> urgencies[] = {{1.7, 1.0}, {-2, 0.0}, {"急", 0.5}, {nullptr, 0.5}};
  for (const auto& [urgency, expected] : urgencies) {
    SCOPED_TRACE(urgency.dump());
    const Json data = {{"open_loops", {{{"description", "谜"}, {"urgency", urgency}}}}};
    EXPECT_DOUBLE_EQ(EmotionLedger::from_dict(data).open_loops()[0].urgency, expected);
  }
  EXPECT_DOUBLE_EQ(EmotionLedger::from_dict(Json{{"open_loops", {{{"description", "谜"}}}}})
                       .open_loops()[0]
                       .urgency,
                   0.5);
}

TEST(EmotionLedgerTest, MalformedJsonIsRefused) {
  // Three levels of bad shape: a field that is text instead of a list, a list element that is no
  // object, and a chapter whose text is no number. The last differs from the text "7", which is
  // accepted above.
  const Json bad[] = {
      {{"wounds", "不是列表"}},
      {{"open_loops", {"不是对象"}}},
      {{"boons", {{{"chapter", "第三章"}}}}},
  };
  for (const Json& data : bad) {
    SCOPED_TRACE(data.dump());
    EXPECT_THROW(EmotionLedger::from_dict(data), std::invalid_argument);
  }
}

}  // namespace
}  // namespace vellumor::engine
