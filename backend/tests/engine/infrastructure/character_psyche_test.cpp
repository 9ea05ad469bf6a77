// The character psyche store and echo recall on a real database file.

#include "engine/infrastructure/character_psyche_engine.h"

#include <gtest/gtest.h>

#include "engine/infrastructure/echo_recall.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/persistence_fixture.h"

namespace vellumor::engine {
namespace {

using Json = nlohmann::ordered_json;

class CharacterPsycheTest : public DatabaseTest {
 protected:
  // Each call builds a new engine on the same database. A load through a new one must read the
  // stored rows, where an engine that has already loaded the character would answer from its
  // cache.
  CharacterPsycheEngine engine() { return CharacterPsycheEngine(ConnectionHandle(*db_)); }
  // Commits at once, so that no transaction is left open on the thread's connection when the
  // engine uses the database next.
  void run(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    db_->get_connection().execute(sql, params);
    db_->get_connection().commit();
  }
};

// Saving the patched state as base layer and replaying the patches on load
// doubled every taboo a patch had added.
TEST_F(CharacterPsycheTest, SaveThenLoadGivesAnEqualCharacterEveryTime) {
  Character character = Character::create("林", "守约", "镖师");
  // These values are set before any patch and so belong to the base layer. The patches below add
  // to the character on top of them, which lets the test notice when the two layers are mixed on
  // saving.
  character.moral_taboos = {"背信"};
  character.voice_profile.metaphors = {"刀"};
  character.apply_trauma(3, "背叛", "不信人", "出卖同伴", Wound{"断臂", "刀光", "后退"},
                         Json{{"style", "冷硬"}});
  character.apply_trauma(5, "独行", "", "求人");
  ASSERT_TRUE(engine().save_character(character));

  auto first = engine().load_character(character.character_id.value());
  ASSERT_TRUE(first);
  // Equality covers the whole character, so a taboo or metaphor that came back twice would fail
  // here.
  EXPECT_EQ(*first, character);

  // This engine is kept in a variable because the test needs its cache at the end. Saving what it
  // loaded must write the base layer without the patches again: a new engine still reads an equal
  // character, and the two patch rows have not become four.
  CharacterPsycheEngine second_engine = engine();
  auto second = second_engine.load_character(character.character_id.value());
  ASSERT_TRUE(second_engine.save_character(*second));
  EXPECT_EQ(*engine().load_character(character.character_id.value()), character);
  EXPECT_EQ(count("SELECT COUNT(*) FROM character_patches"), 2);
  // The same engine answers its cached object.
  EXPECT_EQ(second_engine.load_character(character.character_id.value()), second);
}

// The old key (character, chapter, event) dropped a second, different patch
// of the same chapter and event.
TEST_F(CharacterPsycheTest, TwoDifferentPatchesOfOneChapterAndEventAreBothKept) {
  Character character(domain::CharacterId("c1"), "林");
  // The two calls share character, chapter and event and differ in the taboo alone.
  character.apply_trauma(4, "决战", "", "弃友");
  character.apply_trauma(4, "决战", "", "杀降");
  ASSERT_TRUE(engine().save_character(character));
  EXPECT_EQ(engine().load_character("c1")->moral_taboos,
            (std::vector<std::string>{"弃友", "杀降"}));
}

TEST_F(CharacterPsycheTest, StoredPatchesReplayInChapterOrder) {
  // The base layer holds no name, so the loaded one has to come from the name column of the row.
  run("INSERT INTO characters (id, name, base_layer) VALUES ('c1', '行名', ?)",
      nlohmann::json::array({R"({"core_belief": "起初", "moral_taboos": ["甲"]})"}));
  // Chapter 9 is inserted before chapter 2, so replay in insertion order would put the wrong patch
  // first. The second patch gives bare text where lists are expected.
  run("INSERT INTO character_patches (character_id, trigger_chapter, trigger_event, changes) "
      "VALUES "
      "('c1', 9, '后', '{\"core_belief\": \"后来\"}'), "
      "('c1', 2, '前', '{\"moral_taboos\": \"乙\", \"active_wounds\": \"旧伤\"}')");
  auto loaded = engine().load_character("c1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "行名");
  EXPECT_EQ(loaded->core_belief, "后来");
  // Bare text is added as a single entry behind the base layer's taboo, and in the same way "旧伤"
  // becomes a wound with that description and an empty trigger and effect.
  EXPECT_EQ(loaded->moral_taboos, (std::vector<std::string>{"甲", "乙"}));
  EXPECT_EQ(loaded->active_wounds, (std::vector<Wound>{{"旧伤", "", ""}}));
  ASSERT_EQ(loaded->evolution_patches.size(), 2u);
  EXPECT_EQ(loaded->evolution_patches[0].trigger_chapter, 2);
  EXPECT_EQ(engine().compute_mask("c1", 5)->core_belief,
            "后来");  // no folded belief yet: the current one
  // An unknown character gives an empty result here, not an exception.
  EXPECT_FALSE(engine().compute_mask("missing", 0).has_value());
  EXPECT_FALSE(engine().generate_t0_fact_lock("missing", 0).has_value());

  run("UPDATE characters SET base_layer = '{\"voice_profile\": {\"tone\": \"x\"}}'");
  EXPECT_FALSE(engine().load_character("c1"));  // a key that is no voice field fails the load
}

TEST_F(CharacterPsycheTest, TraumaNeedsAWholeWoundMap) {
  ASSERT_TRUE(engine().save_character(Character(domain::CharacterId("c1"), "林")));
  // The wound map must have description, trigger and effect. A partial map is refused with an
  // exception, whereas an unknown character in the next call just gives an empty result.
  EXPECT_THROW(engine().apply_trauma("c1", 2, "伤", "", "", Json{{"description", "断臂"}}),
               std::invalid_argument);
  EXPECT_FALSE(engine().apply_trauma("missing", 2, "伤").has_value());
  auto patch = engine().apply_trauma(
      "c1", 2, "伤", "", "", Json{{"description", "断臂"}, {"trigger", "刀"}, {"effect", "抖"}});
  ASSERT_TRUE(patch.has_value());
  // A new engine finds the wound, so apply_trauma has stored the change itself with no separate
  // save. There is exactly one wound, so the refused call left nothing behind.
  EXPECT_EQ(engine().load_character("c1")->active_wounds,
            (std::vector<Wound>{{"断臂", "刀", "抖"}}));

  // An engine without a database keeps characters in its own memory, so the load has to go to the
  // same object that saved.
  CharacterPsycheEngine memory_only;
  ASSERT_TRUE(memory_only.save_character(Character(domain::CharacterId("m1"), "影")));
  EXPECT_EQ(memory_only.load_character("m1")->name, "影");
}

TEST_F(CharacterPsycheTest, RecallAnswersTheEarliestSamples) {
  EchoRecall recall{ConnectionHandle(*db_)};
  std::string long_sample;
  // Each of these characters takes three bytes in UTF-8, so the sample is 360 bytes long and must
  // be shortened when quoted.
  for (int i = 0; i < 120; ++i) long_sample += "言";
  ASSERT_TRUE(recall.store_sample("c1", 3, "第三章的话"));
  ASSERT_TRUE(recall.store_sample("c1", 1, long_sample));
  ASSERT_TRUE(recall.store_sample("c1", 7, "第七章的话"));
  ASSERT_TRUE(recall.store_sample("c1", 7, "第七章的话"));  // stored once
  // The samples were stored as chapters 3, 1 and 7, and the query text occurs in neither result.
  // What comes back is ordered by chapter and cut to two, so chapter 7 is left out.
  const auto results = recall.recall("c1", "任意", 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["chapter"], 1);
  EXPECT_EQ(results[1]["chapter"], 3);
  EXPECT_EQ(results[1]["relevance_score"], 0.5);
  // The instruction quotes the earliest sample, up to 50 characters. In bytes that is 150, a
  // multiple of three, so substr does not split a character.
  EXPECT_EQ(*recall.generate_echo_instruction("c1", "林", "第9章"),
            "[倒影召回] 林看着眼前的场景，内心闪过第1章的自己——那时的TA说过：「" +
                long_sample.substr(0, 150) + "」");
  // An empty sample can be stored, but it gives nothing to quote and so no instruction. Without a
  // database, as in the last check, storing answers false.
  ASSERT_TRUE(recall.store_sample("c2", 1, ""));
  EXPECT_FALSE(recall.generate_echo_instruction("c2", "乙", "").has_value());
  EXPECT_FALSE(EchoRecall().store_sample("c1", 1, "无库"));
}

// Databases made before the patch key changed get the table rebuilt; every
// row stays.
TEST(CharacterPatchKeyTest, OldTableIsRebuiltWithTheChangesInItsKey) {
  TempDir dir;
  const std::string path = (dir / "data" / "vellumor.db").string();
  std::filesystem::create_directories(dir / "data");
  {
    // The table is made with the old three-column key through a plain connection. It is closed
    // before the file is opened again below, so the old table is already on disk when
    // DatabaseConnection starts.
    auto raw = persistence::SqliteConnection::open(path, 5000);
    raw->execute_script(
        "CREATE TABLE character_patches (id INTEGER PRIMARY KEY AUTOINCREMENT, character_id TEXT "
        "NOT NULL, "
        "trigger_chapter INTEGER NOT NULL, trigger_event TEXT NOT NULL DEFAULT '', changes TEXT "
        "DEFAULT '{}', "
        "created_at TEXT DEFAULT CURRENT_TIMESTAMP, UNIQUE (character_id, trigger_chapter, "
        "trigger_event));"
        "INSERT INTO character_patches (character_id, trigger_chapter, trigger_event, changes) "
        "VALUES ('c1', 1, 'e', '{}');");
    raw->close();
  }
  persistence::DatabaseConnection db(path, source_asset_dir());
  auto& connection = db.get_connection();
  const auto sql =
      connection.execute("SELECT sql FROM sqlite_master WHERE name = 'character_patches'")
          .fetchone();
  ASSERT_TRUE(sql.has_value());
  // SQLite keeps the table's CREATE statement in sqlite_master, so the new key can be read from
  // its text.
  EXPECT_NE((*sql)["sql"].get<std::string>().find("trigger_event, changes)"), std::string::npos);
  EXPECT_EQ(connection.execute("SELECT COUNT(*) AS n FROM character_patches").fetchone()->at("n"),
            1);
  // Same character, chapter and event as the existing row, with different changes. The old key
  // would refuse this insert; the rebuilt table takes it and holds two rows.
  connection.execute(
      "INSERT INTO character_patches (character_id, trigger_chapter, trigger_event, changes) "
      "VALUES ('c1', 1, 'e', '{\"x\": 1}')");
  connection.commit();
  EXPECT_EQ(connection.execute("SELECT COUNT(*) AS n FROM character_patches").fetchone()->at("n"),
            2);
}

}  // namespace
}  // namespace vellumor::engine
