/*
 * Checks the table of AI call stages from three sides: the form of its rows, the lookups by key
 * and by domain, and the JSON listing. Several expectations fix row counts and positions, so
 * adding or moving a row can require changing them here.
 */
#include "application/ai/ai_call_stages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace vellumor::ai {
namespace {

TEST(AiCallStagesTest, TableRowsAreWellFormed) {
  const std::set<std::string_view> kSemantics = {"plan", "write", "audit", "sync", "generate"};
  std::set<std::string_view> keys;
  for (const StageDef& stage : AI_CALL_STAGES) {
    SCOPED_TRACE(stage.key);
    EXPECT_TRUE(keys.insert(stage.key).second) << "duplicate key";
    // The domain must equal the key's part before the first dot: "world.bible.generate" belongs to
    // "world".
    EXPECT_EQ(stage.key.substr(0, stage.key.find('.')), stage.domain);
    EXPECT_EQ(std::count(stage.key.begin(), stage.key.end(), '.'), 2);
    EXPECT_TRUE(kSemantics.count(stage.semantic));
    EXPECT_FALSE(stage.label.empty());
  }
  EXPECT_EQ(STAGE_BY_KEY().size(), AI_CALL_STAGES.size());
}

TEST(AiCallStagesTest, LookupsByKeyAndDomain) {
  EXPECT_EQ(get_stage_label("engine.scene.director"), "场景导演");
  EXPECT_EQ(get_stage_label("no.such.stage"), "no.such.stage");
  EXPECT_EQ(get_stage("world.bible.generate"),
            (StageDef{"world.bible.generate", "圣经生成", "world", "generate"}));
  EXPECT_EQ(get_stage("world"), std::nullopt);

  const std::vector<StageDef> dag = list_stages_by_domain("dag");
  ASSERT_EQ(dag.size(), 10u);
  // The ten rows sit together at table indexes 9 to 18, so a row inserted above them shifts this
  // offset.
  for (std::size_t index = 0; index < dag.size(); ++index)
    EXPECT_EQ(dag[index], AI_CALL_STAGES[9 + index]);
  EXPECT_TRUE(list_stages_by_domain("nothing").empty());
}

TEST(AiCallStagesTest, TaxonomyJsonListsEveryRowInOrder) {
  const nlohmann::ordered_json taxonomy = stage_taxonomy_json();
  const nlohmann::ordered_json& stages = taxonomy.at("stages");
  // A wrong count ends the test here, before index 33 is read below.
  ASSERT_EQ(stages.size(), 39u);
  EXPECT_EQ(
      stages.front().dump(),
      R"({"key":"autopilot.macro.planning","label":"宏观规划","domain":"autopilot","semantic":"plan"})");
  EXPECT_EQ(stages.back()["key"], "engine.beat.cot");
  EXPECT_EQ(stages[33]["label"], "读者模拟");
}

}  // namespace
}  // namespace vellumor::ai
