// Whole chapters written by pipelines a registry made for a novel's genre, on
// a real database file with its writer: an empty genre runs exactly the base
// pipeline; "wuxia" adds its rules to the context and its checks to the
// findings.

#include <gtest/gtest.h>

#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "engine/pipeline/pipeline_fixture.h"
#include "engine/pipelines/pipeline_registry.h"
#include "engine/runtime/guardrails/policy_validator.h"

namespace vellumor::engine::pipelines {
namespace {

using pipeline::BaseStoryPipeline;
using pipeline::PipelineContext;
using pipeline::PipelineResult;

const std::string kChapter =
    "夜雨压城，林舟一招秒杀了拦路的山贼。\n沈青收剑笑道：“搞定。”\n老僧合十，只说了一句：“666。”";

class GenrePipelineEndToEndTest : public pipeline::testing::PipelineTest {
 protected:
  PipelineResult write_chapter(BaseStoryPipeline& pipeline, PipelineContext& ctx) {
    ctx.prose_composer = std::make_shared<pipeline::testing::FakeComposer>(kChapter, 3);
    ctx.policy_validator = std::make_shared<guardrails::PolicyValidator>();
    ctx.auto_approve_mode = true;
    return pipeline.run_chapter(ctx);
  }
};

std::vector<std::string> types_of(const nlohmann::ordered_json& violations) {
  std::vector<std::string> types;
  for (const auto& violation : violations) types.push_back(violation["type"].get<std::string>());
  return types;
}

TEST_F(GenrePipelineEndToEndTest, EmptyGenreRunsTheBasePipeline) {
  add_node(1);
  add_node(2);
  auto base_ctx = context();
  BaseStoryPipeline base;
  const PipelineResult base_result = write_chapter(base, base_ctx);
  ASSERT_TRUE(base_result.success) << base_result.error.value_or("");

  auto ctx = context();
  const auto pipeline = get_pipeline_registry().create_pipeline("");
  const PipelineResult result = write_chapter(*pipeline, ctx);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.chapter_number, 2);

  auto without_number = [](const PipelineResult& run) {
    auto map = run.to_dict();
    map.erase("chapter_number");
    return map.dump();
  };
  EXPECT_EQ(without_number(result), without_number(base_result));
  EXPECT_EQ(ctx.context_text, base_ctx.context_text);
  EXPECT_EQ(ctx.validation_violations, base_ctx.validation_violations);
  EXPECT_EQ((*row(2))["status"], "completed");
}

TEST_F(GenrePipelineEndToEndTest, WuxiaAddsItsRulesAndChecksToAWholeRun) {
  add_node(1);
  auto ctx = context();
  ctx.genre = "wuxia";
  // The built-in agents over an empty prompt library, so the run never reads
  // the process's own library in the user's data folder.
  auto themes = std::make_shared<application::chapter_craft::GenreThemeAgentRegistry>(
      [](const std::string&, const std::string&) { return std::string(); });
  themes->auto_discover();
  const auto pipeline = PipelineRegistry(themes).create_pipeline("  Wuxia ");
  const PipelineResult result = write_chapter(*pipeline, ctx);
  ASSERT_TRUE(result.success) << result.error.value_or("");

  EXPECT_NE(ctx.context_text.find("【武侠补充规则】\n1. 同境界看功法"), std::string::npos);
  const auto types = types_of(ctx.validation_violations);
  EXPECT_EQ(std::count(types.begin(), types.end(), "combat_logic"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "modern_slang"), 2);
  EXPECT_EQ(result.status_of("validate_content"), "ok");
  EXPECT_EQ(result.status_of("build_context"), "ok");
  const auto stored = row(1);
  EXPECT_EQ((*stored)["content"], kChapter);
  EXPECT_EQ((*stored)["status"], "completed");
}

}  // namespace
}  // namespace vellumor::engine::pipelines
