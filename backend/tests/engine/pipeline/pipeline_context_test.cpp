/*
 * Checks the pipeline's plain data types and its prompt text without a database or a model. The
 * tests put named dependencies into a context, look up wave metadata, turn a result into its JSON
 * map and build the generation prompt. Each test makes its own objects, so none relies on another
 * having run.
 */
#include <gtest/gtest.h>

#include "engine/pipeline/beat_prompt.h"
#include "engine/pipeline/pipeline_context.h"
#include "engine/pipeline/pipeline_waves.h"
#include "engine/pipeline/step_result.h"

namespace vellumor::engine::pipeline {
namespace {

using Json = nlohmann::ordered_json;

TEST(PipelineContextTest, ExtrasAreFoundByName) {
  PipelineContext context;
  auto host = std::make_shared<int>(7);
  context.inject("autopilot_host", host);
  // Shared pointers compare by address, so this shows that the injected object itself comes back.
  EXPECT_EQ(context.get_dep<int>("autopilot_host"), host);
  EXPECT_EQ(context.get_dep<int>("never_injected"), nullptr);
  EXPECT_FALSE(context.is_fully_equipped());
}

TEST(PipelineContextTest, WavesAndResultMaps) {
  EXPECT_FALSE(story_pipeline_wave_meta(0));
  // Waves count from 1, so with ten of them 0 and 11 are the nearest numbers outside and give an
  // empty result.
  EXPECT_FALSE(story_pipeline_wave_meta(11));
  const auto second = story_pipeline_wave_meta(2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["story_pipeline_wave_id"], "prepare_chapter_plan");
  EXPECT_EQ((*second)["story_pipeline_wave_label"], "执行剧本");
  EXPECT_EQ(story_pipeline_waves_manifest().size(), 10u);

  PipelineResult result;
  result.validation_score = 0.12345;
  result.content = "不在其中";
  const Json map = result.to_dict();
  // The map rounds to three decimals: 0.12345 becomes 0.123.
  EXPECT_EQ(map["validation_score"], 0.123);
  EXPECT_FALSE(map.contains("content"));
  EXPECT_FALSE(map.contains("audit_snapshot"));

  const StepResult skipped = StepResult::skip_step("原因");
  EXPECT_TRUE(skipped.passed);
  EXPECT_TRUE(skipped.skip);
  EXPECT_EQ(StepResult::fail("坏").score, 0.0);
}

TEST(BeatPromptTest, GenerationPromptNumbersTheBeatAndSkipsEmptyGenreMaps) {
  PipelineContext context;
  context.beats.assign(4, Json::object());
  context.outline = "大纲";
  context.bundle = Json{{"genre_opening_profile", Json::object()},
                        {"genre_reader_contract", Json::object()},
                        {"genre_rhythm_constraints", Json::object()}};
  // The prompt read the package's sub-beats under a key no beat carries, so a
  // writing package was announced as a single beat.
  const Json beat = {{"description", "破门"}, {"subbeat_descriptions", {"一", "二", "三"}}};
  // The index counts from 0 and the prompt from 1, so index 1 of four beats reads 2/4. The missing
  // focus becomes mixed.
  EXPECT_EQ(build_generation_prompt(context, beat, 1),
            "【当前写作包 "
            "2/4】破门（焦点：mixed）\n\n【章节大纲（只取与本拍相关的一句，勿整段复述）】\n大纲");
  context.bundle = Json{{"genre_reader_contract", {{"承诺", "复仇"}}}};
  const std::string with_genre =
      build_generation_prompt(context, {{"description", "破门"}, {"focus", "动作"}}, 0);
  EXPECT_NE(with_genre.find("【当前节拍 1/4】破门（焦点：动作）"), std::string::npos);
  // One filled genre map brings in the whole section, with the absent ones shown as {}.
  EXPECT_NE(with_genre.find(
                "【类型开篇画像 / 读者契约 / 节奏约束】\n{\n  \"genre_opening_profile\": {},"),
            std::string::npos);
  EXPECT_NE(with_genre.find("\"承诺\": \"复仇\""), std::string::npos);
}

}  // namespace
}  // namespace vellumor::engine::pipeline
