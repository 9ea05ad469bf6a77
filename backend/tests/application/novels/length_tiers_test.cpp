/*
 * Pins the arithmetic that turns a length tier, a chapter count and a words-per-chapter figure
 * into a plan, and the texts derived from it. A tier and two numbers resolve to chapters and
 * words, which feed a structure hint; the premise tests then strip such generated prefixes or read
 * genre and world tone from them. The functions are called directly on values, with no database or
 * fixture.
 */
#include "application/novels/length_tiers.h"

#include <gtest/gtest.h>

#include "application/novels/chapter_target_limits.h"

namespace vellumor::application {
namespace {

TEST(ChapterTargetLimitsTest, ClampsAndTruncates) {
  EXPECT_EQ(clamp_chapter_target_words(0), 500);
  EXPECT_EQ(clamp_chapter_target_words(-3), 500);
  EXPECT_EQ(clamp_chapter_target_words(20001), 20000);
  EXPECT_EQ(clamp_chapter_target_words(2500.9), 2500);
}

TEST(LengthTiersTest, ChapterCountsPerTier) {
  struct Row {
    std::string tier;
    int words;
    int chapters;
  };
  // A known tier overrides the 7 chapters passed in: its total is divided by the words and rounded
  // up. Standard at 3000 words is 1,000,000 / 3000 = 333.3, so 334; epic at 7000 is 3,000,000 /
  // 7000 = 428.6, so 429.
  const Row rows[] = {
      {"short", 500, 600},     {"standard", 500, 2000}, {"epic", 500, 6000},
      {"short", 3000, 100},    {"standard", 3000, 334}, {"epic", 7000, 429},
      {"standard", 7000, 143}, {"short", 20000, 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tier + "/" + std::to_string(row.words));
    auto params = resolve_v1_length_params(row.tier, 7, row.words);
    EXPECT_EQ(params.target_chapters, row.chapters);
    EXPECT_EQ(params.words_per_chapter, row.words);
    EXPECT_EQ(params.tier, row.tier);
  }
}

TEST(LengthTiersTest, TierNormalisedAndFallbacks) {
  auto epic = resolve_v1_length_params(" Epic ", std::nullopt, std::nullopt);
  EXPECT_EQ(epic.target_chapters, 1500);
  EXPECT_EQ(epic.words_per_chapter, 2000);
  EXPECT_EQ(epic.tier, "epic");
  auto huge = resolve_v1_length_params("huge", 42, std::nullopt);
  EXPECT_EQ(huge.target_chapters, 42);
  EXPECT_FALSE(huge.tier.has_value());
  // Zero words means "not given" and takes the default 2500, while 100 words is a real choice and
  // is clamped up to 500.
  auto none = resolve_v1_length_params(std::nullopt, -5, 0);
  EXPECT_EQ(none.target_chapters, 100);
  EXPECT_EQ(none.words_per_chapter, 2500);
  EXPECT_EQ(resolve_v1_length_params(std::nullopt, 10, 100).words_per_chapter, 500);
}

TEST(StructureHintTest, VolumesAndLabel) {
  std::string hint = build_v1_structure_black_box_hint("standard", 500, 2000);
  EXPECT_EQ(hint.substr(0, hint.find('\n')),
            "【系统内部·叙事结构规划（体量档：标准商业连载）（勿向读者展示本段标题与标签）】");
  EXPECT_NE(hint.find("约 1,000,000 字"), std::string::npos);
  EXPECT_NE(hint.find("建议按约 5 卷推进，每卷大致 100 章量级"), std::string::npos);
  // Volumes follow the chapter count, one per started hundred and 5 at the most: 150 chapters give
  // 2 volumes of 75, and 1500 stay at 5 volumes of 300. An unknown tier still yields a hint.
  EXPECT_NE(build_v1_structure_black_box_hint("x", 150, 2000).find("约 2 卷推进，每卷大致 75 章"),
            std::string::npos);
  EXPECT_NE(build_v1_structure_black_box_hint("x", 1, 2000).find("约 1 卷推进，每卷大致 1 章"),
            std::string::npos);
  EXPECT_NE(build_v1_structure_black_box_hint("x", 1500, 2000).find("约 5 卷推进，每卷大致 300 章"),
            std::string::npos);
  EXPECT_TRUE(hint.ends_with("信息增量。"));
}

TEST(PremisePrefixTest, Strip) {
  const std::string block = build_v1_structure_black_box_hint("standard", 500, 2000);
  struct Row {
    std::string premise;
    std::string expected;
  };
  // A block with no prose after it stays, apart from outer blanks. The label costs the first
  // paragraph even when it stands in the second, whereas a genre label 130 letters behind the
  // opening bracket strips nothing.
  const Row rows[] = {
      {block + "\n\n【类型：仙侠；世界观基调：东方古典】\n\n主角出山。", "主角出山。"},
      {"  " + block + "  ", block},
      {"第一段。\n\n提到【系统内部·叙事结构规划】的第二段",
       "提到【系统内部·叙事结构规划】的第二段"},
      {"【" + std::string(130, 'x') + "类型：都市\n\n作者的话",
       "【" + std::string(130, 'x') + "类型：都市\n\n作者的话"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.premise.substr(0, 40));
    EXPECT_EQ(strip_generated_premise_prefixes(row.premise), row.expected);
  }
  EXPECT_EQ(strip_generated_premise_prefixes(std::nullopt), "");
}

TEST(PremisePrefixTest, ParseGenreWorld) {
  struct Row {
    std::string premise;
    std::string genre;
    std::string world;
  };
  // Brackets are optional, and the full-width and ASCII semicolons both separate genre from world
  // tone.
  const Row rows[] = {
      {"【类型：仙侠；世界观基调：东方古典】\n\n正文", "仙侠", "东方古典"},
      {"【类型：仙侠】", "仙侠", ""},
      {"类型：都市;世界观基调：现实\n正文", "都市", "现实"},
      {"没有类型标注", "", ""},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.premise);
    auto parsed = parse_genre_world_from_premise(row.premise);
    EXPECT_EQ(parsed.genre, row.genre);
    EXPECT_EQ(parsed.world_tone, row.world);
  }
}

}  // namespace
}  // namespace vellumor::application
