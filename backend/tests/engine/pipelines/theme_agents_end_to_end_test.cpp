// The themed pipeline of a xuanhuan book over a real SQLite file seeded with
// the shipped prompt packages: the genre texts reach the chapter context from
// the theme nodes, an edited node reaches the next context, and the genre's
// checks become findings.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "engine/pipeline/pipeline_fixture.h"
#include "engine/pipelines/pipeline_registry.h"
#include "engine/pipelines/theme_agents.h"
#include "engine/pipelines/themed_story_pipeline.h"
#include "engine/runtime/guardrails/policy_validator.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "support/logging/log_capture.h"

namespace vellumor::engine::pipelines {
namespace {

using pipeline::BaseStoryPipeline;
using pipeline::PipelineContext;

constexpr char kOutline[] = "宗门大比之日，林舟与宿敌对决，众人哗然。";

// The objects form a chain: the agents read texts through `registry_`, which reads through
// `manager_`, which uses the fixture's database. Setup builds it from the database upwards and
// teardown undoes it in reverse.
class ThemeAgentsEndToEndTest : public pipeline::testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    manager_ = std::make_unique<infrastructure::prompts::PromptManager>(
        db_.get(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages");
    // Entries live for 300 on a clock that reads `now_` at every call, so a test lets the cache
    // expire by raising that field instead of waiting.
    registry_ = std::make_unique<infrastructure::prompts::PromptRegistry>(
        manager_.get(), nullptr, 300, [this] { return now_; });
    // The callback goes through `this` to `registry_` whenever a text is asked for, so edits in
    // the library can reach agents that already exist. It must not be called once teardown has
    // reset the registry.
    auto agents = std::make_shared<application::chapter_craft::GenreThemeAgentRegistry>(
        [this](const std::string& genre, const std::string& method) {
          return registry_->get_theme_directives(genre, method);
        });
    // Discovery has to happen on the local pointer, because `agents_` points to a const registry.
    agents->auto_discover();
    agents_ = agents;
    add_node(1);
  }
  void TearDown() override {
    // The prompt registry holds a raw pointer to the manager, and the manager one to the database,
    // so each user goes before what it uses.
    registry_.reset();
    manager_.reset();
    PipelineTest::TearDown();
  }

  // Can be called repeatedly within a test: the chapter node was added once in setup, and the
  // chapter is not completed here.
  PipelineContext found() {
    auto ctx = context();
    EXPECT_TRUE(BaseStoryPipeline().step_find_next_chapter(ctx).passed);
    ctx.outline = kOutline;
    ctx.governance_budget = pipeline::testing::Json{{"max_new_storylines", 1}};
    return ctx;
  }
  // Makes a new context and pipeline on every call but keeps the same agents, so a difference
  // between two results comes from the library or the cache. The genre is passed as a full label,
  // which the lookup must resolve to the xuanhuan agent.
  std::string themed_context() {
    auto ctx = found();
    ThemedStoryPipeline pipeline("玄幻 / 高武世界", agents_);
    EXPECT_TRUE(pipeline.step_build_context(ctx).passed);
    return ctx.context_text;
  }

  double now_ = 1000;
  std::unique_ptr<infrastructure::prompts::PromptManager> manager_;
  std::unique_ptr<infrastructure::prompts::PromptRegistry> registry_;
  std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> agents_;
};

TEST_F(ThemeAgentsEndToEndTest, TheShippedThemeNodesReachTheChapterContext) {
  LogCapture logs;
  const std::string text = themed_context();
  EXPECT_NE(text.find("【世界观规则】\n本作世界观基于东方玄幻/修仙体系：\n- 修炼境界须层层递进"),
            std::string::npos);
  EXPECT_NE(text.find("【应避免的套路】\n- 无脑碾压：主角毫无悬念地秒杀所有敌人"),
            std::string::npos);
  EXPECT_NE(text.find("【题材人设】\n你是一位精通东方玄幻体系的网络小说大师"), std::string::npos);
  // The closing "\n- " shows that another rule follows, so the list was split into separate
  // bullets.
  EXPECT_NE(
      text.find("【题材写作规则】\n- "
                "战斗场景必须有具体的功法/招式/法宝描写，不能只写「一拳打出」这种空泛动作\n- "),
      std::string::npos);
  EXPECT_FALSE(logs.contains("题材 Agent 尚不可用"));

  // All 77 theme nodes are in the library, under "creative".
  int theme_nodes = 0;
  for (const auto& node : manager_->list_nodes("creative")) {
    // `rfind` with position 0 tests for a prefix: it matches at the start of the key or not at
    // all.
    if (node.node_key.rfind("theme-", 0) == 0) ++theme_nodes;
  }
  EXPECT_EQ(theme_nodes, 77);
}

TEST_F(ThemeAgentsEndToEndTest, AnEditedThemeNodeReachesTheNextContextOnceTheCacheHasIt) {
  // Besides checking the shipped text, this call loads it at time 1000, so the later result
  // depends on the entry expiring: at 1301 it is 301 old, past the limit of 300.
  ASSERT_NE(themed_context().find("【题材禁忌】\n- 不要出现现代科技元素"), std::string::npos);
  const auto node = manager_->get_node("theme-xuanhuan-ctx_taboos");
  ASSERT_TRUE(node.has_value());
  infrastructure::prompts::NodeEdit edit;
  edit.system_prompt = "- 不要出现任何枪械";
  ASSERT_TRUE(manager_->update_node(node->id, edit).has_value());
  // The registry serves its cached entry until the time to live has passed.
  now_ += 301;
  const std::string text = themed_context();
  EXPECT_NE(text.find("【题材禁忌】\n- 不要出现任何枪械"), std::string::npos);
  EXPECT_EQ(text.find("不要出现现代科技元素"), std::string::npos);

  // A node whose system text is emptied falls back to its user template.
  const auto persona = manager_->get_node("theme-xuanhuan-system_persona");
  infrastructure::prompts::NodeEdit template_only;
  template_only.system_prompt = "";
  template_only.user_template = "模板中的人设";
  ASSERT_TRUE(manager_->update_node(persona->id, template_only).has_value());
  // The previous context was built at 1301 and may have cached the old persona, so the clock has
  // to move again, to 1602.
  now_ += 301;
  EXPECT_NE(themed_context().find("【题材人设】\n模板中的人设"), std::string::npos);
}

TEST_F(ThemeAgentsEndToEndTest, TheGenresChecksBecomeFindings) {
  auto ctx = found();
  ctx.chapter_content = "林舟拔剑。";
  ctx.policy_validator = std::make_shared<guardrails::PolicyValidator>();
  ThemedStoryPipeline("玄幻 / 高武世界", agents_).step_validate_content(ctx);
  // Without this flag the test would pass when no theme_audit finding exists, since the loop would
  // then check nothing.
  bool found_check = false;
  for (const auto& violation : ctx.validation_violations) {
    // The list can also hold findings of the policy validator and of the agent's skills, which
    // carry other texts.
    if (violation["type"] != "theme_audit") continue;
    found_check = true;
    EXPECT_EQ(violation["description"], "检查战斗是否过于潦草（少于 200 字的战斗场景）");
    EXPECT_EQ(violation["severity"], 0.5);
    // The dimension is the label the pipeline was built with, not the key of the agent it resolved
    // to.
    EXPECT_EQ(violation["dimension"], "玄幻 / 高武世界");
  }
  EXPECT_TRUE(found_check);
}

TEST(ThemeAgentsProcessTest, EveryGenrePipelineFindsItsAgentThroughTheDiscoveredRegistry) {
  const auto registry = discovered_theme_agent_registry();
  EXPECT_EQ(registry->registered_keys().size(), 11u);
  // These ten and wuxia make up the eleven registered keys. Wuxia is left out because it has a
  // pipeline class of its own, which the last check confirms.
  for (const char* genre : {"xuanhuan", "xianxia", "dushi", "fantasy", "history", "game", "scifi",
                            "suspense", "romance", "other"}) {
    SCOPED_TRACE(genre);
    auto pipeline = create_pipeline(genre);
    auto* themed = dynamic_cast<ThemedStoryPipeline*>(pipeline.get());
    ASSERT_NE(themed, nullptr);
    ASSERT_NE(themed->get_theme_agent(), nullptr);
    EXPECT_EQ(themed->get_theme_agent()->genre_key(), genre);
    EXPECT_EQ(get_pipeline_class("  " + std::string(genre)).name, themed_pipeline_class().name);
  }
  EXPECT_NE(get_pipeline_class("wuxia").name, themed_pipeline_class().name);
}

}  // namespace
}  // namespace vellumor::engine::pipelines
