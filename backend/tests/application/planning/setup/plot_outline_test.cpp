/*
 * Checks the setup outline normaliser with literal cases: default chapter ranges and their percent
 * labels, what happens to the fields of each stage, older payload forms, and the exact refusal
 * messages. Payloads are built with stages() and outline(), altered where a case needs it, and
 * passed to normalize_setup_plot_outline_payload(). Cases that should fail go through refusal(),
 * which turns the exception into text that can be compared.
 */
#include "application/planning/setup/plot_outline.h"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace vellumor::application::planning::setup;
using Json = nlohmann::ordered_json;

namespace {

// Five is the count the normaliser accepts; other counts serve the refusal cases.
Json stages(int count = 5) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(Json{{"summary", "阶段" + std::to_string(i + 1)}});
  return list;
}

Json outline(Json stage_plan) {
  return Json{{"main_story_overview", "主线"}, {"stage_plan", std::move(stage_plan)}};
}

// Returns an empty string when the payload is accepted, so comparing with a message also fails if
// nothing was thrown. Exceptions of other types pass through and fail the test.
std::string refusal(const Json& raw, int target = 100) {
  try {
    normalize_setup_plot_outline_payload(raw, target);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(PlotOutlineTest, RangesAndLabelsFollowTheTarget) {
  // ranges and labels run in parallel, one entry per stage.
  struct Case {
    int target;
    std::vector<std::pair<int, int>> ranges;
    std::vector<std::string> labels;
  };
  // The ends sit at 15, 40, 70, 90 and 100 percent of the target, rounded: 15% of 30 is 4.5 and
  // ends at 4, while 15% of 10 is 1.5 and ends at 2. With 5 chapters each stage still gets one. A
  // later label starts at the chapter before its range: 5-12 of 30 starts at 4/30, hence 13-40%.
  const std::vector<Case> cases = {
      {100,
       {{1, 15}, {16, 40}, {41, 70}, {71, 90}, {91, 100}},
       {"1-15%", "15-40%", "40-70%", "70-90%", "90-100%"}},
      {30,
       {{1, 4}, {5, 12}, {13, 21}, {22, 27}, {28, 30}},
       {"1-13%", "13-40%", "40-70%", "70-90%", "90-100%"}},
      {10,
       {{1, 2}, {3, 4}, {5, 7}, {8, 9}, {10, 10}},
       {"1-20%", "20-40%", "40-70%", "70-90%", "90-100%"}},
      {5,
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}},
       {"1-20%", "20-40%", "40-60%", "60-80%", "80-100%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(default_chapter_ranges(c.target), c.ranges);
    const Json plan =
        normalize_setup_plot_outline_payload(outline(stages()), c.target)["stage_plan"];
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(plan[i]["range_percent"], c.labels[i]);
      EXPECT_EQ(plan[i]["chapter_start"], c.ranges[i].first);
    }
  }
  // A given end beyond the target widens every label's total.
  Json wide = stages();
  // The total becomes 120, so the first stage's end of 15 gives 12.5%, which is cut to 12.
  wide[4]["chapter_end"] = 120;
  const Json plan = normalize_setup_plot_outline_payload(outline(wide), 100)["stage_plan"];
  EXPECT_EQ(plan[0]["range_percent"], "1-12%");
  // Labels drop the fraction of a floating-point value: 29 / 100 * 100 comes out just under 29 and
  // so reads 28.
  EXPECT_EQ(range_percent_label(1, 29, 100), "1-28%");
}

TEST(PlotOutlineTest, TargetsUnderFivePhasesKeepLaterRangesInsideTheBook) {
  for (int target : {1, 3, 4}) {
    SCOPED_TRACE(target);
    const auto ranges = default_chapter_ranges(target);
    // Index 0 is skipped because its default range is the one refused below. The later ranges may
    // overlap: with a target of 1, all four have to be 1-1.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      EXPECT_GE(ranges[i].first, 1);
      EXPECT_LE(ranges[i].second, target);
      EXPECT_LE(ranges[i].first, ranges[i].second);
    }
    // The first entry without its own end still fails as before.
    EXPECT_EQ(refusal(outline(stages()), target), "plot_outline.stage_plan[0] 章节范围不合法");
  }
}

TEST(PlotOutlineTest, EntriesKeepTheirFieldsAndGetCanonicalPhases) {
  Json plan = stages();
  // This alias means the phase that belongs in second place, so it is replaced without leaving a
  // source_phase.
  plan[1] = Json{{"phase", "Rising Action"}, {"summary", "发展"}};
  // A climax in third place contradicts its position. The position wins, and the given phase moves
  // to source_phase. The empty summary is filled from 内容, which itself stays in the entry.
  plan[2] = Json{{"phase", "climax"}, {"summary", ""}, {"内容", "深化内容"}, {"note", "保留"}};
  // Without a summary, goal and notes are joined by a newline to make one. Goals are trimmed and
  // blank ones dropped.
  plan[3] = Json{{"goal", "目标"}, {"notes", "备注"}, {"key_goals", Json::array({" 甲 ", ""})}};
  Json raw = outline(plan);
  raw["extra"] = "额外";
  raw["expected_ending"] = "";
  const Json result = normalize_setup_plot_outline_payload(raw, 100);
  const Json& stage_plan = result["stage_plan"];
  EXPECT_FALSE(stage_plan[1].contains("source_phase"));
  EXPECT_EQ(stage_plan[1]["phase"], "development");
  EXPECT_EQ(stage_plan[2]["phase"], "deepening");
  EXPECT_EQ(stage_plan[2]["source_phase"], "climax");
  EXPECT_EQ(stage_plan[2]["summary"], "深化内容");
  EXPECT_EQ(stage_plan[2]["内容"], "深化内容");
  EXPECT_EQ(stage_plan[2]["note"], "保留");
  EXPECT_EQ(stage_plan[3]["summary"], "目标\n备注");
  EXPECT_EQ(stage_plan[3]["key_goals"], Json::array({"甲"}));
  EXPECT_EQ(result["extra"], "额外");
  EXPECT_FALSE(result.contains("expected_ending"));
  // Key order is kept by ordered_json, so it can be checked: stage_plan ends up last, even though
  // extra was added after it in the input.
  EXPECT_EQ(result.items().begin().key(), "main_story_overview");
  EXPECT_EQ((--result.end()).key(), "stage_plan");
}

TEST(PlotOutlineTest, LegacyAndAliasForms) {
  // The old form is an object with one key per stage instead of an array; labels and empty
  // key_goals are filled in during conversion.
  const Json legacy_plan = Json{{"stage_opening", "开"},
                                {"stage_develop", "展"},
                                {"stage_deepen", "深"},
                                {"stage_climax", "高"},
                                {"stage_end", "收"}};
  const Json converted = normalize_setup_plot_outline_payload(Json{{"outline_main", "主线"},
                                                                   {"stage_plan", legacy_plan},
                                                                   {"ending_expect", "结局"},
                                                                   {"核心矛盾", "矛盾"}},
                                                              100);
  EXPECT_EQ(converted["main_story_overview"], "主线");
  EXPECT_EQ(converted["expected_ending"], "结局");
  EXPECT_EQ(converted["core_conflict"], "矛盾");
  EXPECT_EQ(converted["stage_plan"][3]["label"], "高潮阶段");
  EXPECT_EQ(converted["stage_plan"][4]["summary"], "收");
  EXPECT_EQ(converted["stage_plan"][0]["key_goals"], Json::array());

  Json no_climax = legacy_plan;
  // With one of the five keys gone the object is no longer converted, so it is refused for not
  // being an array.
  no_climax.erase("stage_climax");
  // Each payload passes the checks before the one it should fail: five numbers get past the count,
  // and five empty objects get past the count and the type check.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {outline(no_climax), "plot_outline.stage_plan 必须是数组"},
      {outline(stages(4)), "plot_outline.stage_plan 必须包含 5 个阶段"},
      {outline(Json::array({1, 2, 3, 4, 5})), "plot_outline.stage_plan[0] 必须是对象"},
      {outline(Json::array(
           {Json::object(), Json::object(), Json::object(), Json::object(), Json::object()})),
       "plot_outline.stage_plan[0] 至少需要一个内容字段"},
  };
  for (const auto& [raw, message] : refusals) EXPECT_EQ(refusal(raw), message);
  Json backwards = stages();
  // Both bounds are given, so no default can repair the order, and the message names index 2
  // because the two stages before it are valid.
  backwards[2]["chapter_start"] = 50;
  backwards[2]["chapter_end"] = 40;
  EXPECT_EQ(refusal(outline(backwards)), "plot_outline.stage_plan[2] 章节范围不合法");
}

}  // namespace
