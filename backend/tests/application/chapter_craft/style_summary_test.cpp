// The style summary lines and the trigger catalog.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/services/style_summary.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

// The tests turn a style fingerprint into prompt lines and expand scene triggers into catalog
// terms. Each table row pairs a fingerprint with its exact summary, so the rounding, the choice of
// band and the fallbacks are all pinned by text comparison.
TEST(StyleSummaryTest, LinesFollowTheFingerprintsMetrics) {
  struct Case {
    const char* name;
    Json fingerprint;
    const char* summary;
  };
  // Sentence lengths round halves to even: 14.5 prints as 14 and 15.5 as 16. Metrics are taken
  // from the nested object unless it is empty, then from the top level. A zero or null metric
  // yields no line, so two of them give an empty summary.
  const Case cases[] = {
      {"stored record",
       {{"adjective_density", 0.025}, {"avg_sentence_length", 18.0}, {"sentence_count", 40}},
       "- 形容词密度：2.5%（保持简洁，少用修饰）\n- 平均句长：18字（长短结合，节奏适中）"},
      {"nested metrics",
       {{"metrics", {{"adjective_density", 0.06}, {"avg_sentence_length", 14.5}}},
        {"sample_count", 3}},
       "- 形容词密度：6.0%（丰富描写，注重细节）\n- 平均句长：14字（保持短句，节奏明快）"},
      {"middle bands",
       {{"adjective_density", 0.04}, {"avg_sentence_length", 30}},
       "- 形容词密度：4.0%（适度修饰，平衡叙事）\n- 平均句长：30字（偏好长句，舒缓叙事）"},
      {"empty metrics fall back to the top",
       {{"metrics", Json::object()}, {"avg_sentence_length", 15.5}},
       "- 平均句长：16字（长短结合，节奏适中）"},
      {"both zero", {{"adjective_density", 0}, {"avg_sentence_length", nullptr}}, ""},
      {"empty", Json::object(), ""},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(build_style_summary(&test_case.fingerprint), test_case.summary);
  }
  EXPECT_EQ(build_style_summary(nullptr), "");
}

TEST(StyleSummaryTest, TriggersExpandInFirstOccurrenceOrder) {
  // The expansions of both triggers are merged without repeats into 15 terms. The word 战斗 itself
  // is not among them, whereas a trigger without a catalog entry, such as 酒馆, is returned as it
  // is.
  EXPECT_EQ(
      expand_triggers({"战斗", "修炼"}),
      (std::vector<std::string>{"修炼", "功法", "战技", "招式", "武器", "气劲", "灵力", "阵法",
                                "战斗技能", "丹药", "境界", "灵根", "灵石", "突破", "修炼资源"}));
  EXPECT_EQ(expand_triggers({"酒馆"}), std::vector<std::string>{"酒馆"});
  EXPECT_TRUE(expand_triggers({}).empty());
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
