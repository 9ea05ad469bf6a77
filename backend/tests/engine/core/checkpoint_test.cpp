// Checkpoint value objects, the memory budget types and the final context.

#include "engine/core/checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include "engine/core/services/memory_types.h"

namespace vellumor::engine {
namespace {

using Json = nlohmann::ordered_json;

TEST(CheckpointTest, MapFormRoundTripsAndRefusesMissingKeys) {
  const Checkpoint checkpoint =
      Checkpoint::create("n1", CheckpointType::kChapter, "第3章完成", Json{{"chapter_number", 3}},
                         Json{{"c1", {{"name", "林"}}}}, Json{{"wounds", Json::array()}},
                         {"f1", "f2"}, CheckpointId("parent"), "大纲", "近况");
  EXPECT_FALSE(checkpoint.is_root());
  // No id is passed to create, so it is generated there and only its length can be checked.
  EXPECT_EQ(checkpoint.checkpoint_id.value().size(), 36u);
  EXPECT_EQ(Checkpoint::from_dict(checkpoint.to_dict()), checkpoint);

  for (const char* key : {"checkpoint_id", "story_id", "trigger_type", "trigger_reason"}) {
    SCOPED_TRACE(key);
    // A fresh map for each key, so exactly one required key is missing at a time.
    Json map = checkpoint.to_dict();
    map.erase(key);
    EXPECT_THROW(Checkpoint::from_dict(map), std::invalid_argument);
  }
  Json root = checkpoint.to_dict();
  // An empty parent id reads as no parent, which makes the checkpoint a root.
  root["parent_id"] = "";
  EXPECT_TRUE(Checkpoint::from_dict(root).is_root());
  root["trigger_type"] = "weekly";
  EXPECT_THROW(Checkpoint::from_dict(root), std::invalid_argument);

  // The policies differ in kind: chapters are limited by count, manual checkpoints by age in
  // hours, and acts are permanent with a null count. The map holds only the limit that applies.
  EXPECT_EQ(retention_policy(CheckpointType::kChapter).to_dict(),
            (Json{{"max_count", 10}, {"permanent", false}}));
  EXPECT_EQ(retention_policy(CheckpointType::kAct).to_dict(),
            (Json{{"max_count", nullptr}, {"permanent", true}}));
  EXPECT_EQ(retention_policy(CheckpointType::kManual).to_dict(),
            (Json{{"max_hours", 24}, {"permanent", false}}));
}

TEST(MemoryTypesTest, FinalContextJoinsTheFilledLayersUnderTheirHeaders) {
  ContextAssembly assembly;
  EXPECT_EQ(assembly.get_final_context(), "");
  assembly.t0_content = "设定";
  assembly.t2_content = "近章";
  // The unfilled t1 and t3 layers leave no header behind, and a blank line separates the filled
  // ones.
  EXPECT_EQ(assembly.get_final_context(),
            "=== 核心设定（T0 语义记忆）===\n设定\n\n=== 近期章节（T2 工作记忆）===\n近章");
  const TokenBudget budget;
  // The layer limits must add up to the total exactly, so raising one means lowering another or
  // raising the total.
  EXPECT_EQ(budget.t0_max + budget.t1_max + budget.t2_max + budget.t3_max, budget.total);
  EXPECT_EQ(foreshadow_action_from_text("awaken"), ForeshadowAction::kAwaken);
  // Unknown text gives an empty optional, not an exception.
  EXPECT_FALSE(foreshadow_action_from_text("bury").has_value());
}

}  // namespace
}  // namespace vellumor::engine
