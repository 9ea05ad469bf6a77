// The worldbuilding service over a real database file, and the narrative
// contract built from the worldbuilding and the bible.

#include <string>

#include <gtest/gtest.h>

#include "application/world/narrative_contract.h"
#include "application/world/worldbuilding_service.h"
#include "domain/bible/bible.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"
#include "support/scoped_env.h"

namespace vellumor::application::world {
namespace {

using Json = nlohmann::ordered_json;
namespace bible = domain::bible;

// Gives each test a fresh service store with the one novel n1. Members are destroyed in reverse
// order, so the repository goes before the bypass object and the environment override.
class WorldbuildingServiceTest : public DatabaseTest {
 protected:
  WorldbuildingServiceTest() {
    // Set in the constructor, which GoogleTest runs before SetUp, so the root is in place before
    // the database is set up.
    env_.set("VELLUMOR_ROOT", std::string(VELLUMOR_SOURCE_DIR) + "/backend");
  }
  void SetUp() override {
    // Must run first: the novel and the repository both need the database of the base class.
    DatabaseTest::SetUp();
    add_novel("n1");
    repository_ = std::make_unique<persistence::WorldbuildingRepository>(db_path());
  }

  ScopedEnv env_;
  persistence::SqliteWritesBypass direct_writes_;
  std::unique_ptr<persistence::WorldbuildingRepository> repository_;
};

// The dimensions arrive as separate arguments, and one passed as nullptr or left out is not
// touched. The second update names the first dimension alone, so the society text of the first
// update must survive it. Unknown keys such as invented are dropped on the way in.
TEST_F(WorldbuildingServiceTest, UpdateReplacesOnlyTheGivenDimensions) {
  WorldbuildingService service(*repository_);
  service.update_worldbuilding("n1", Json{{"power_system", "灵根"}, {"invented", "丢弃"}}, nullptr,
                               Json{{"politics", Json{{"factions", "三国"}}}});
  auto stored = service.get_worldbuilding("n1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->schema_version, 2);
  EXPECT_EQ(stored->power_system, "灵根");
  // A nested value is stored as prose, with the key factions replaced by its label.
  EXPECT_EQ(stored->politics, "【势力】三国");
  Json views = normalized_dimensions(*stored);
  EXPECT_EQ(views["core_rules"], (Json{{"power_system", "灵根"}}));

  // All three fields empty: the author cleared the dimension, flat fields
  // included, so the view that falls back to them stays empty.
  service.update_worldbuilding(
      "n1", Json{{"power_system", ""}, {"physics_rules", ""}, {"magic_tech", ""}});
  stored = service.get_worldbuilding("n1");
  EXPECT_EQ(stored->power_system, "");
  views = normalized_dimensions(*stored);
  // A cleared dimension keeps its three keys with empty text, whereas the first view above held
  // just the one field that was given.
  EXPECT_EQ(views["core_rules"],
            (Json{{"power_system", ""}, {"physics_rules", ""}, {"magic_tech", ""}}));
  EXPECT_EQ(views["society"], (Json{{"politics", "【势力】三国"}}));
}

// The schema version decides whether the bible counts. In version 1 a setting named
// dimension.field fills that field, so w1 becomes the 力量体系 line and is also listed as a bible
// rule; w2 is listed as a rule, and w3, a location, is not.
TEST_F(WorldbuildingServiceTest, NarrativeContractMergesTheBibleIntoOlderWorldbuilding) {
  bible::Bible book("b1", domain::NovelId("n1"));
  book.add_world_setting(
      bible::WorldSetting("w1", "core_rules.power_system", "圣典所载的灵根", "rule"));
  book.add_world_setting(bible::WorldSetting("w2", "潮汐", "每月一次大潮", "rule"));
  book.add_world_setting(bible::WorldSetting("w3", "港口", "货物集散", "location"));
  book.add_style_note(bible::StyleNote("s1", "视角", "第三人称"));
  EXPECT_EQ(build_narrative_contract_for_sources(nullptr, nullptr), "");
  // Without sources the three keys are still there with empty text, so a reader need not test for
  // them.
  EXPECT_EQ(build_ctx_blueprint_outputs(nullptr, nullptr),
            (Json{{"world_rules", ""}, {"taboos", ""}, {"atmosphere", ""}}));

  bible::Worldbuilding older = bible::make_worldbuilding("wb-1", "n1");
  older.schema_version = 1;
  older.dimensions = Json::object();
  // Set as a flat field while dimensions is empty; the contract must still show it under 地理生态.
  older.terrain = "群岛";
  EXPECT_EQ(
      build_narrative_contract_for_sources(&book, &older),
      "【文风与叙述公约】\n- [视角] 第三人称\n\n"
      "【世界观五维（作者确认）】\n▸ 核心法则\n- 力量体系：圣典所载的灵根\n▸ 地理生态\n- "
      "地形地貌：群岛\n\n"
      "【世界规则条目（Bible）】\n- core_rules.power_system：圣典所载的灵根\n- 潮汐：每月一次大潮");

  bible::Worldbuilding current = older;
  // From here the dimensions are the author's own, and the bible no longer fills gaps in them.
  current.schema_version = 2;
  current.dimensions = Json{{"culture", {{"taboos", "不可直呼海神之名"}}}};
  const Slices slices = load_merged_worldbuilding_slices(&book, &current);
  EXPECT_EQ(slices["core_rules"]["power_system"], "");  // the bible's setting is ignored
  EXPECT_EQ(build_ctx_blueprint_outputs(&book, &current)["taboos"],
            "【文化禁忌】\n不可直呼海神之名");
}

}  // namespace
}  // namespace vellumor::application::world
