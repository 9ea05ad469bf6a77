/*
 * Checks the text blocks that put earlier scenes and retrieved material into a scene prompt, from
 * plain values without a database.
 */
#include <gtest/gtest.h>

#include "application/scenes/scene_generation.h"

namespace {

using namespace vellumor::application::scenes;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ScenePromptBlocksTest, PreviousScenesKeepTheLastTwoCutAt200) {
  EXPECT_EQ(previous_scenes_block({}), "");
  // The two kept scenes are numbered afresh from 1. Exactly 200 characters stay whole, while 201
  // are cut and marked with dots.
  const std::vector<std::string> scenes = {"零", "一", "二", repeat("字", 200), repeat("字", 201)};
  EXPECT_EQ(previous_scenes_block(scenes),
            "场景 1：\n" + repeat("字", 200) + "\n场景 2：\n" + repeat("字", 200) + "...");
}

TEST(ScenePromptBlocksTest, RetrievedSectionsInOrderWithThreeItemsEach) {
  nlohmann::ordered_json retrieved = {
      {"chapters", nlohmann::ordered_json::array()},
      {"facts",
       {{{"text", "甲"}}, {{"text", ""}}, {{"text", "乙"}}, {{"text", "丙"}}, {{"text", "丁"}}}},
      {"bible_snippets", {{{"text", repeat("设", 250)}}}}};
  // Settings come before facts whatever the input order. The blank fact is skipped without using
  // up one of the three places, so 丙 still fits and 丁 does not.
  EXPECT_EQ(retrieved_context_block(retrieved),
            "相关设定片段：\n- " + repeat("设", 240) + "\n相关事实：\n- 甲\n- 乙\n- 丙");
  EXPECT_EQ(bible_context_block(std::nullopt, "阿青"), "");
}

}  // namespace
