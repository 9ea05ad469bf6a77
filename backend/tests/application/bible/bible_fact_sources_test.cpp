// The bible and worldbuilding stores feed the Variable Hub backfill and the
// planning prompts: real stores over a temp database file.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "application/ai/variables/variable_hub_backfill.h"
#include "application/bible/bible_fact_sources.h"
#include "application/bible/planning_bible_source.h"
#include "application/planning/planning_context.h"
#include "domain/bible/bible.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_contract.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;
namespace bible = domain::bible;

// Novel "n1" with a stored bible and worldbuilding; "n2" with neither.
class BibleStoreTest : public DatabaseTest {
 protected:
  // Fills "n1" with small data in which several values are chosen for one later check, so changing
  // a value here usually means changing an expected string below.
  void SetUp() override {
    DatabaseTest::SetUp();
    hub_ = std::make_unique<persistence::SqliteVariableHubRepository>(*db_);
    add_novel("n1");
    add_novel("n2");
    bible::Bible book("b1", domain::NovelId("n1"));
    // Only "林川" gets a profile; "苏晚" is added without one and shows the defaults.
    bible::CharacterProfile profile;
    profile.verbal_tic = "嗯";
    profile.moral_taboos = {"不杀降者"};
    book.add_character(
        bible::Character(domain::CharacterId("c1"), "林川", "山中少年", {"苏晚"}, profile));
    book.add_character(bible::Character(domain::CharacterId("c2"), "苏晚", "药师"));
    book.add_world_setting(bible::WorldSetting("w1", "灵根", "修行之本", "rule"));
    book.add_location(bible::Location("l1", "青石镇", "山脚小镇", "town"));
    // Has an empty description and a parent, to show how both come through the backfill and the
    // prompt text.
    book.add_location(bible::Location("l2", "药铺", "", "shop", {}, "l1"));
    book.add_timeline_note(bible::TimelineNote("t1", "宗门大比", "三年后", "林川初露锋芒"));
    // The trailing colon is deliberate input: the style guide is expected to read "语气: 冷峻",
    // without it.
    book.add_style_note(bible::StyleNote("s1", "语气", "冷峻:"));
    book.add_style_note(bible::StyleNote("s2", "视角", "第三人称"));
    persistence::SqliteBibleRepository(*db_).save(book);

    bible::Worldbuilding world = bible::make_worldbuilding("wb1", "n1");
    // Sets the scalar but gives the dimensions no "core_rules" block, so the backfill has to take
    // the power system from the scalar.
    world.power_system = "灵根";
    world.dimensions = Json{{"society", {{"politics", "三国鼎立"}}}};
    persistence::WorldbuildingRepository(db_path(), &contract_).save(world);
  }

  std::string value(const std::string& key) {
    auto stored = hub_->get_value(key, "novel_id:n1");
    return stored ? stored->value.dump() : "<none>";
  }

  persistence::SqliteWritesBypass direct_writes_;
  // Loaded by a member initializer, so it is ready before SetUp passes its address to the
  // repository.
  bible::DimensionFields contract_ = persistence::read_worldbuilding_contract(
      std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "shared" / "taxonomy" /
      "worldbuilding_contract_cn_v1.yaml");
  std::unique_ptr<persistence::SqliteVariableHubRepository> hub_;
};

TEST_F(BibleStoreTest, BackfillCopiesTheStoredBibleAndWorldbuildingOnce) {
  persistence::SqliteNovelRepository novels(*db_);
  StoreBibleFacts bible_facts(db_.get());
  StoreWorldbuildingFacts world_facts(db_.get(), &contract_);
  VariableHubBackfillService service(*hub_, novels, &bible_facts, &world_facts);

  // The counts cover both novels: "n2" has no bible, yet it is seen and backfilled without an
  // error.
  const VariableHubBackfillResult first = service.backfill_all();
  EXPECT_EQ(first.errors, std::vector<std::string>{});
  EXPECT_EQ(first.novels_seen, 2);
  EXPECT_EQ(first.novels_backfilled, 2);  // n2 gets its setup facts only

  const Json characters = Json::parse(value("novel.characters.list"));
  ASSERT_EQ(characters.size(), 2u) << characters;
  EXPECT_EQ(characters[0]["id"], "c1");
  // The relationship was given as the bare string "苏晚" and is stored as an object with a "target".
  EXPECT_EQ(characters[0]["relationships"][0]["target"], "苏晚");
  EXPECT_EQ(characters[0]["verbal_tic"], "嗯");
  EXPECT_EQ(characters[0]["moral_taboos"], Json::array({"不杀降者"}));
  EXPECT_EQ(characters[1]["mental_state"], "NORMAL");
  EXPECT_EQ(Json::parse(value("novel.characters.protagonist"))["name"], "林川");
  // Both sides are parsed with the plain json type, which ignores key order, so just the content
  // has to agree. The root place has a null parent, not a missing key.
  EXPECT_EQ(
      nlohmann::json::parse(value("novel.locations.list")),
      nlohmann::json::parse(
          R"([{"id":"l1","name":"青石镇","description":"山脚小镇","type":"town","parent_id":null},)"
          R"({"id":"l2","name":"药铺","description":"","type":"shop","parent_id":"l1"}])"));
  EXPECT_EQ(value("novel.style.guide"), R"("语气: 冷峻\n视角: 第三人称")");

  const Json world = Json::parse(value("novel.worldbuilding"));
  EXPECT_EQ(world["society"], (Json{{"politics", "三国鼎立"}}));
  EXPECT_EQ(world["core_rules"]["power_system"],
            "灵根");  // the scalar stands in for an empty block
  // Each dimension is also stored under its own key, next to the combined value.
  EXPECT_EQ(value("novel.worldbuilding.society"), R"({"politics":"三国鼎立"})");
  EXPECT_EQ(Json::parse(value("novel.worldbuilding.core_rules"))["power_system"], "灵根");
  // The key is absent for "n2", which differs from an empty list.
  EXPECT_EQ(hub_->get_value("novel.characters.list", "novel_id:n2"), std::nullopt);

  const VariableHubBackfillResult second = service.backfill_all();
  EXPECT_EQ(second.values_written, 0);
  EXPECT_EQ(second.novels_backfilled, 0);
  // Every value the first run wrote is found and skipped by the second, so a repeated backfill
  // overwrites nothing.
  EXPECT_EQ(second.skipped_existing, first.values_written);
}

TEST_F(BibleStoreTest, PlanningPromptsDescribeTheStoredBible) {
  StorePlanningBible source(db_.get());
  // A novel without a bible gives no value from the source, and the context built from it is an
  // empty object rather than an error.
  EXPECT_EQ(source.get_bible_by_novel("n2"), std::nullopt);
  EXPECT_EQ(get_bible_context(&source, "n2"), Json::object());

  const Json context = get_bible_context(&source, "n1");
  // Fixes the exact prompt text. Sections are separated by a blank line, with no newline after the
  // last. "药铺" has no description, so its line ends in a space after the colon. The timeline line
  // shows event and description without an id or the time "三年后", and style notes do not appear.
  EXPECT_EQ(format_bible_context(context, 5, 5, /*include_ids=*/true),
            "【世界设定】\n- 灵根 (ID: w1): 修行之本\n\n"
            "【角色设定】\n- 林川 (ID: c1): 山中少年\n- 苏晚 (ID: c2): 药师\n\n"
            "【关键地点】\n- 青石镇 (ID: l1): 山脚小镇\n- 药铺 (ID: l2): \n\n"
            "【时间线事件】\n- 宗门大比: 林川初露锋芒");
}

TEST(PlanningBibleInstallTest, InstallsTheBibleStoreAsThePlanningPort) {
  // The port is shared by the whole process, so the previous source is kept and put back at the
  // end; otherwise later tests would run against this one.
  const auto before = current_planning_bible_source();
  install_planning_bible();
  // EXPECT rather than ASSERT, so the restore below still runs when the check fails.
  EXPECT_NE(dynamic_cast<StorePlanningBible*>(current_planning_bible_source().get()), nullptr);
  install_planning_bible_source(before);
}

}  // namespace
}  // namespace vellumor::application
