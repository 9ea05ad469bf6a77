// The themed and wuxia steps over the base steps: what they append to the
// context and to the validation findings, that the verdict stays the policy
// validator's, and that a failing theme agent never fails a step.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "engine/pipeline/pipeline_fixture.h"
#include "engine/pipelines/fake_theme_agent.h"
#include "engine/pipelines/pipeline_registry.h"
#include "engine/pipelines/themed_story_pipeline.h"
#include "engine/pipelines/wuxia_pipeline.h"
#include "engine/pipelines/wuxia_rules.h"
#include "engine/runtime/guardrails/policy_validator.h"
#include "infrastructure/logging/logger.h"
#include "support/logging/log_capture.h"

namespace vellumor::engine::pipelines {
namespace {

using pipeline::BaseStoryPipeline;
using pipeline::PipelineContext;
using pipeline::StepResult;
using testing::FakeThemeAgent;
using testing::FakeThemeAgentRegistry;

// The text is built to trip the wuxia checks a known number of times: 一招秒杀 gives one combat_logic
// finding, and 搞定 and 666 give one modern_slang finding apiece. The exact five-entry tail expected
// in the wuxia test depends on this, so changing a word here changes that list.
constexpr char kChapterText[] =
    "林舟一招秒杀了拦路的山贼。\n沈青笑道：“搞定。”\n众人面面相觑，666。";

// The pipelines under test hold the same agent and registry objects as the fixture, so a test can
// change `agent_` or `themes_` after setup and the next step sees it. The audit lists hold one
// entry apiece, which is why the tests expect exactly one theme_audit and one theme_skill_audit.
class GenrePipelineStepsTest : public pipeline::testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    agent_ = std::make_shared<FakeThemeAgent>();
    agent_->directives.world_rules = "内力分九重";
    agent_->persona = "你是一位老派武侠作者";
    agent_->rules = {"招式有名"};
    agent_->skills_context = "【打斗编排】\n一招一式";
    agent_->quality_checks = {"打斗是否有名有招"};
    agent_->skills_audit = {"是否出现现代器物"};
    themes_ = std::make_shared<FakeThemeAgentRegistry>();
    // The agent is stored under the key "wuxia" alone, yet the test that looks up 武侠 expects to
    // get it too, so the fake's lookup has to resolve that label.
    themes_->agents["wuxia"] = agent_;
  }

  // A context at chapter 1 after the find step, with a governance budget so
  // the base context step leaves text of its own.
  PipelineContext found() {
    // Tests call this helper twice to compare a base run with a themed one. The flag keeps the
    // second call from adding chapter 1 again, so both contexts start from the same stored node.
    if (!node_added_) add_node(1);
    node_added_ = true;
    auto ctx = context();
    // This is an EXPECT because gtest's ASSERT macros return without a value and so cannot be used
    // in a function that returns a context.
    EXPECT_TRUE(BaseStoryPipeline().step_find_next_chapter(ctx).passed);
    ctx.governance_budget = pipeline::testing::Json{{"max_new_storylines", 1}};
    return ctx;
  }
  // The same, with the chapter written, as the validation step sees it.
  PipelineContext written(const std::string& text = kChapterText) {
    auto ctx = found();
    ctx.chapter_content = text;
    ctx.policy_validator = std::make_shared<guardrails::PolicyValidator>();
    return ctx;
  }

  std::shared_ptr<FakeThemeAgent> agent_;
  std::shared_ptr<FakeThemeAgentRegistry> themes_;
  bool node_added_ = false;
};

// Turns findings into "dimension/type" strings such as "wuxia/theme_audit", in list order. `from`
// skips the leading entries, so passing the base run's count leaves what the themed step added.
// Every finding read must hold both keys as strings.
std::vector<std::string> step_types_of(const nlohmann::ordered_json& violations,
                                       std::size_t from = 0) {
  std::vector<std::string> types;
  for (std::size_t index = from; index < violations.size(); ++index) {
    types.push_back(violations[index]["dimension"].get<std::string>() + "/" +
                    violations[index]["type"].get<std::string>());
  }
  return types;
}

TEST_F(GenrePipelineStepsTest, ThemedContextStepAppendsTheAgentsSectionsAfterTheBase) {
  auto base = found();
  ASSERT_TRUE(BaseStoryPipeline().step_build_context(base).passed);
  // With an empty base text, the equality below could not show that the base context is kept in
  // front of the theme's sections.
  ASSERT_FALSE(base.context_text.empty());

  // A second context is needed because the step writes into the one it is given; reusing `base`
  // would lose the text to compare with.
  auto themed = found();
  const StepResult result = ThemedStoryPipeline("wuxia", themes_).step_build_context(themed);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(themed.context_text,
            base.context_text +
                "\n\n【世界观规则】\n内力分九重\n\n【题材人设】\n你是一位老派武侠作者"
                "\n\n【题材写作规则】\n- 招式有名\n\n【打斗编排】\n一招一式");
}

TEST_F(GenrePipelineStepsTest, ThemedValidationAddsFindingsWithoutChangingTheVerdict) {
  auto base = written();
  const StepResult base_result = BaseStoryPipeline().step_validate_content(base);

  auto themed = written();
  const StepResult result = ThemedStoryPipeline("wuxia", themes_).step_validate_content(themed);
  EXPECT_EQ(result.passed, base_result.passed);
  EXPECT_EQ(result.message, base_result.message);
  EXPECT_EQ(themed.validation_passed, base.validation_passed);
  EXPECT_EQ(themed.validation_score, base.validation_score);
  // The split point comes from a base run over the same text, so the test does not depend on how
  // many findings the policy validator reports itself.
  const std::size_t base_count = base.validation_violations.size();
  ASSERT_EQ(themed.validation_violations.size(), base_count + 2);
  EXPECT_EQ(step_types_of(themed.validation_violations, base_count),
            (std::vector<std::string>{"wuxia/theme_audit", "wuxia/theme_skill_audit"}));

  // Without chapter text the agent is not asked at all.
  auto empty = written("");
  ThemedStoryPipeline("wuxia", themes_).step_validate_content(empty);
  // The list is read from index 0, so this also expects the validator to report nothing for an
  // empty chapter.
  EXPECT_EQ(step_types_of(empty.validation_violations), std::vector<std::string>{});
}

TEST_F(GenrePipelineStepsTest, ChineseLabelFindsTheAgentButNotTheWuxiaRules) {
  PipelineRegistry registry(themes_);
  const auto pipeline = registry.create_pipeline("武侠");
  ASSERT_EQ(dynamic_cast<WuxiaPipeline*>(pipeline.get()), nullptr);

  auto ctx = written();
  pipeline->step_build_context(ctx);
  pipeline->step_validate_content(ctx);
  EXPECT_NE(ctx.context_text.find("【题材人设】\n你是一位老派武侠作者"), std::string::npos);
  EXPECT_EQ(ctx.context_text.find("【武侠补充规则】"), std::string::npos);
  // Findings from the policy validator may sit in the same list, so the test counts the types it
  // cares about instead of comparing the whole list.
  const auto types = step_types_of(ctx.validation_violations);
  EXPECT_EQ(std::count(types.begin(), types.end(), "武侠/theme_audit"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "武侠/theme_skill_audit"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "wuxia/combat_logic"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "wuxia/modern_slang"), 0);
  // Two steps ran and two lookups were recorded: the agent is asked for once per step, with the
  // label exactly as it was given.
  EXPECT_EQ(themes_->lookups, (std::vector<std::string>{"武侠", "武侠"}));
}

TEST_F(GenrePipelineStepsTest, FailingThemeAgentNeverFailsAStep) {
  // Fault guarded: an agent that throws must not fail the chapter; what it
  // appended before the error stays.
  struct Case {
    const char* throw_in;
    const char* warning;
  };
  const Case cases[] = {
      {"rules", "ThemeAgent 上下文注入失败 genre=wuxia: agent broke in rules"},
      {"skills_audit", "ThemeAgent 审计注入失败 genre=wuxia: agent broke in skills_audit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.throw_in);
    // A new capture for each case keeps the first case's warning from satisfying the second.
    LogCapture log;
    agent_->throw_in = c.throw_in;
    auto ctx = written();
    ThemedStoryPipeline pipeline("wuxia", themes_);
    EXPECT_TRUE(pipeline.step_build_context(ctx).passed);
    EXPECT_TRUE(pipeline.step_validate_content(ctx).passed);
    EXPECT_TRUE(log.contains(c.warning)) << log.dump();
    // The directives and persona came before the rules; the audit criteria
    // before the skills audit.
    EXPECT_NE(ctx.context_text.find("【题材人设】"), std::string::npos);
    const auto types = step_types_of(ctx.validation_violations);
    // Holds in both cases for different reasons: an error in the rules hits the context step and
    // leaves the audit whole, while an error in the skills audit comes after this finding was
    // added.
    EXPECT_EQ(std::count(types.begin(), types.end(), "wuxia/theme_audit"), 1);
  }
}

TEST_F(GenrePipelineStepsTest, FailingLookupRunsTheBaseSteps) {
  auto logger = logging::get_logger("engine.pipelines.themed");
  const auto level = logger->level();
  // The expected message is read at debug level. The old level is kept and put back right after
  // the step, so later tests in the process log as before.
  logger->set_level(spdlog::level::debug);
  LogCapture log;
  // Here the lookup itself throws, before there is an agent, so no section can be added and the
  // context must equal the base one exactly.
  themes_->throw_on_get = true;

  auto base = found();
  BaseStoryPipeline().step_build_context(base);
  auto ctx = found();
  EXPECT_TRUE(ThemedStoryPipeline("wuxia", themes_).step_build_context(ctx).passed);
  logger->set_level(level);
  EXPECT_EQ(ctx.context_text, base.context_text);
  EXPECT_TRUE(log.contains("加载 ThemeAgent 失败 genre=wuxia: registry broke")) << log.dump();
}

TEST_F(GenrePipelineStepsTest, EmptyGenreKeyAsksNoAgent) {
  auto ctx = written();
  ThemedStoryPipeline pipeline("", themes_);
  EXPECT_EQ(pipeline.get_theme_agent(), nullptr);
  pipeline.step_build_context(ctx);
  pipeline.step_validate_content(ctx);
  // Three calls could have reached the registry: the direct one and the two steps. An empty record
  // shows that none did.
  EXPECT_TRUE(themes_->lookups.empty());
}

TEST_F(GenrePipelineStepsTest, WuxiaAddsItsRulesAndChecksAfterTheThemedSteps) {
  auto ctx = written();
  // Built with an empty key, the pipeline still answers "wuxia", so agent lookups and finding
  // dimensions use that key.
  WuxiaPipeline pipeline("", themes_);
  EXPECT_EQ(pipeline.genre_key(), "wuxia");
  EXPECT_TRUE(pipeline.step_build_context(ctx).passed);
  EXPECT_TRUE(pipeline.step_validate_content(ctx).passed);

  const std::string themed_tail = "\n\n【打斗编排】\n一招一式";
  // Cuts off exactly the last bytes that the two expected pieces would fill, which shows that the
  // rules follow the agent's final section directly. A context shorter than the two pieces would
  // wrap the unsigned subtraction and make substr throw.
  EXPECT_EQ(ctx.context_text.substr(ctx.context_text.size() - themed_tail.size() -
                                    kWuxiaRulesBlock.size()),
            themed_tail + std::string(kWuxiaRulesBlock));
  const auto types = step_types_of(ctx.validation_violations);
  // Guards the `end() - 5` below, which would be invalid on a shorter list.
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(types.end() - 5, types.end()),
      (std::vector<std::string>{"wuxia/theme_audit", "wuxia/theme_skill_audit",
                                "wuxia/combat_logic", "wuxia/modern_slang", "wuxia/modern_slang"}));
  EXPECT_EQ(ctx.validation_violations.back()["description"], "武侠文中出现现代口语：666");
}

TEST_F(GenrePipelineStepsTest, BeatTemplateEnrichmentUsesTheAgentsFirstMatch) {
  // The outline contains both 拦路 and 山贼, so both templates match. Priority 80 beats 40 although it
  // is listed second, and the losing template adds no beat.
  agent_->templates = {{{"拦路"}, {{"山贼拦路", 300, "action"}}, 40},
                       {{"山贼"}, {{"擒贼先擒王", 500, "action"}}, 80}};
  auto ctx = found();
  ctx.outline = "山贼拦路，林舟出手";
  ctx.context_text = "上下文";
  ThemedStoryPipeline("wuxia", themes_).enrich_script_context(ctx);
  EXPECT_EQ(
      ctx.context_text,
      "上下文\n\n【题材节拍指令（融入导演剧本）】\n在撰写导演剧本时，请确保以下节拍在场景中体现：\n"
      "- 擒贼先擒王（约500字，聚焦action）");
}

}  // namespace
}  // namespace vellumor::engine::pipelines
