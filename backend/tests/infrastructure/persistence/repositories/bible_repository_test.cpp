/*
 * Tests how a novel's bible, with its characters, settings, locations, timeline and style notes,
 * is stored across several tables and put together again. Most tests save the bible built by
 * sample(), change either the object or the rows behind the store's back, save or append again,
 * and compare the result. They cover the order of entries, rows shared with other subsystems,
 * damaged rows, saves that fail halfway and two books using the same ids. The last test needs no
 * database and checks the messages of the mapper that turns a map into a bible.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/shared/errors.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/bible_mapper.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "support/logging/log_capture.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using namespace vellumor::domain::bible;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

class BibleRepositoryTest : public DatabaseTest {
 protected:
  // Two novels, so that a test can show one book's save leaving the other's rows alone.
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
    add_novel("n2");
  }

  // Two characters (listed out of id order), a setting, three locations (one
  // a child), two timeline notes and a style note.
  static Bible sample() {
    Bible bible("b1", NovelId("n1"));
    CharacterProfile profile;
    profile.reveal_chapter = 12;
    profile.moral_taboos = {"不杀降者"};
    // The blank speech_tempo and the key extra are there to be dropped: the round trip gives back
    // the style alone.
    profile.voice_profile = ordered_json{{"style", "冷峻"}, {"speech_tempo", ""}, {"extra", "x"}};
    profile.active_wounds = {{{"wound", "失去师父"}}};
    // One relationship is a bare name and the other an object without a description, the two forms
    // that must come back as full objects.
    bible.add_character(Character(CharacterId("c2"), "林羽", "少年剑客",
                                  {"师父", ordered_json{{"target", "苏晴"}, {"relation", "同门"}}},
                                  profile));
    bible.add_character(Character(CharacterId("c1"), "苏晴", ""));
    bible.add_world_setting(WorldSetting("w1", "灵气", "天地之气", "rule"));
    // The child is listed before its parent l1, so a save cannot count on parents coming first.
    bible.add_location(Location("l2", "青云峰", "", "peak", {}, std::string("l1")));
    bible.add_location(Location("l1", "青云山"));
    bible.add_location(Location("l3", "山门"));
    // The ids run against the list order, which shows whether notes are read back by position or
    // by id.
    bible.add_timeline_note(TimelineNote("t9", "开宗", "千年前"));
    bible.add_timeline_note(TimelineNote("t1", "入门", "元年"));
    bible.add_style_note(StyleNote("s1", "语气", "冷峻克制"));
    return bible;
  }

  // Meant for queries selecting one text column: gives its value in the first row, or an empty
  // string without a row. A NULL value would throw, since it does not convert to a string.
  std::string text(const std::string& sql) {
    auto row = db_->get_connection().execute(sql).fetchone();
    return row ? row->begin()->get<std::string>() : "";
  }

  // Exists before SetUp() is called and lasts as long as the fixture, so the novels are added
  // under it too.
  SqliteWritesBypass bypass_;
};

// Lets two bibles be compared in one step through their maps. An ordered_json object also compares
// the order of its keys.
ordered_json stored(const Bible& bible) { return BibleMapper::to_dict(bible); }

TEST_F(BibleRepositoryTest, RoundTripKeepsEveryFieldInReadOrder) {
  SqliteBibleRepository repository(*db_);
  repository.save(sample());

  const auto by_id = repository.get_by_id("b1");
  const auto by_novel = repository.get_by_novel_id(NovelId("n1"));
  ASSERT_TRUE(by_id && by_novel);
  // Both lookups have to build the same bible, so the checks below look at one of them.
  EXPECT_EQ(stored(*by_id), stored(*by_novel));

  const ordered_json map = stored(*by_id);
  ASSERT_EQ(map["characters"].size(), 2u);
  EXPECT_EQ(map["characters"][0]["id"], "c1");  // by id, not list order
  // The character listed first, c2, comes second after sorting by id.
  const ordered_json hero = map["characters"][1];
  EXPECT_EQ(hero["name"], "林羽");
  EXPECT_EQ(hero["reveal_chapter"], 12);
  EXPECT_EQ(hero["moral_taboos"], ordered_json::array({"不杀降者"}));
  EXPECT_EQ(hero["voice_profile"], (ordered_json{{"style", "冷峻"}}));
  EXPECT_EQ(hero["active_wounds"], ordered_json::parse(R"([{"wound":"失去师父"}])"));
  // A bare name becomes the target with an empty relation and description, and list order is kept.
  EXPECT_EQ(hero["relationships"], ordered_json::parse(R"([
      {"target":"师父","relation":"","description":""},
      {"target":"苏晴","relation":"同门","description":""}])"));
  EXPECT_EQ(map["world_settings"][0]["setting_type"], "rule");
  // Locations come by id, so index 1 is l2. A location without a parent has no parent_id key at
  // all, not a null one.
  EXPECT_EQ(map["locations"][1]["parent_id"], "l1");
  EXPECT_FALSE(map["locations"][0].contains("parent_id"));
  EXPECT_EQ(map["timeline_notes"][0]["id"], "t9");  // the timeline keeps its order
  EXPECT_EQ(map["style_notes"][0]["content"], "冷峻克制");
  // The column holds the characters themselves, not JSON escapes, so the text can be read in the
  // database.
  EXPECT_EQ(text("SELECT moral_taboos_json FROM unified_characters WHERE id = 'c2'"),
            "[\"不杀降者\"]");
}

TEST_F(BibleRepositoryTest, SavingAgainKeepsOneRowAndItsCreationTime) {
  SqliteBibleRepository repository(*db_);
  Bible bible = sample();
  repository.save(bible);
  const std::string created = text("SELECT created_at FROM bibles");
  // Both relationships of the sample belong to c2, so its removal must take the relationship table
  // down to 0 rows while all three locations stay.
  bible.remove_character(CharacterId("c2"));
  repository.save(bible);

  EXPECT_EQ(count("SELECT COUNT(*) FROM bibles"), 1);
  EXPECT_EQ(text("SELECT created_at FROM bibles"), created);
  // The stamps are compared as text, which follows time when they share one sortable format. Equal
  // is allowed, because both saves may fall on the same tick.
  EXPECT_GE(text("SELECT updated_at FROM bibles"), created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bible_locations"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_characters"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_character_relationships"), 0);
}

// Fault: a save deleted and re-inserted every character row, resetting what
// other subsystems had written into it.
TEST_F(BibleRepositoryTest, SaveKeepsTheColumnsOtherSubsystemsWrite) {
  SqliteBibleRepository repository(*db_);
  Bible bible = sample();
  repository.save(bible);
  // Writes the columns directly, as another subsystem would. The bible object in memory is not
  // read again and knows nothing of these values, so the next save can keep them only by leaving
  // the columns alone.
  db_->get_connection().execute(
      "UPDATE unified_characters SET role = 'protagonist', faction_id = 'f1', emotional_arc_json = "
      "'[{\"step\":1}]', "
      "current_state_summary = '负伤', last_updated_chapter = 40 WHERE id = 'c2'");
  db_->get_connection().commit();

  // The changed name makes sure the save really writes this row, and does not keep the other
  // columns by skipping it.
  bible.get_character(CharacterId("c2"))->name = "林羽生";
  repository.save(bible);

  auto row = db_->fetch_one("SELECT * FROM unified_characters WHERE id = 'c2'").value();
  EXPECT_EQ(row["name"], "林羽生");
  EXPECT_EQ(row["role"], "protagonist");
  EXPECT_EQ(row["faction_id"], "f1");
  EXPECT_EQ(row["emotional_arc_json"], "[{\"step\":1}]");
  EXPECT_EQ(row["current_state_summary"], "负伤");
  EXPECT_EQ(row["last_updated_chapter"], 40);
}

// Fault: relationship rows were read in the text order of ids built from
// unpadded positions, so the entry at position 10 came before position 2.
TEST_F(BibleRepositoryTest, TwelveRelationshipsComeBackInTheirOrder) {
  SqliteBibleRepository repository(*db_);
  Bible bible("b1", NovelId("n1"));
  std::vector<RelationshipEntry> entries;
  // Twelve entries give positions 10 and 11, the first that sort before 2 as text.
  for (int index = 0; index < 12; ++index) entries.emplace_back("人物" + std::to_string(index));
  bible.add_character(Character(CharacterId("c1"), "林羽", "", entries));
  repository.save(bible);
  // The second save meets rows that already exist: it must neither double them nor change their
  // order, hence the size of 12 below.
  repository.save(bible);

  const auto read = repository.get_by_id("b1").value();
  std::vector<std::string> targets;
  for (const auto& entry : read.characters()[0].relationships())
    targets.push_back(entry["target"].get<std::string>());
  ASSERT_EQ(targets.size(), 12u);
  for (int index = 0; index < 12; ++index)
    EXPECT_EQ(targets[index], "人物" + std::to_string(index));
}

// Fault: one row that its entity refused made the whole bible read as absent,
// and the next save of a fresh bible then wiped every character.
TEST_F(BibleRepositoryTest, OneBadRowIsRepairedOrSkippedAndTheRestIsRead) {
  SqliteBibleRepository repository(*db_);
  repository.save(sample());
  auto& connection = db_->get_connection();
  // An unknown setting type is repaired: the row is read as a rule. Its id w0 puts it ahead of w1,
  // so it is found at index 0.
  connection.execute(
      "INSERT INTO bible_world_settings (id, novel_id, name, description, setting_type) "
      "VALUES ('w0', 'n1', '旧设定', '', 'other')");
  // A note with an empty event has nothing to repair it from, so it is skipped with a warning, as
  // is the style note with NULL content below.
  connection.execute(
      "INSERT INTO bible_timeline_notes (id, novel_id, event, sort_order) VALUES ('t0', 'n1', '', "
      "5)");
  connection.execute(
      "INSERT INTO bible_style_notes (id, novel_id, category, content) VALUES ('s0', 'n1', '语气', "
      "NULL)");
  // Three unusable values in one character: a chapter of 0, an object where a list belongs and
  // text that is no JSON. Each field falls back to empty and the character itself is kept.
  connection.execute(
      "UPDATE unified_characters SET reveal_chapter = 0, active_wounds_json = '{\"a\":1}', "
      "moral_taboos_json = 'not json' WHERE id = 'c2'");
  connection.commit();
  // Starts right before the read, so the warnings checked below come from reading and not from the
  // save.
  LogCapture logs;

  const auto bible = repository.get_by_id("b1");
  ASSERT_TRUE(bible);
  EXPECT_EQ(bible->characters().size(), 2u);
  const Character* hero = bible->get_character(CharacterId("c2"));
  EXPECT_FALSE(hero->profile.reveal_chapter);
  EXPECT_TRUE(hero->profile.active_wounds.empty());
  EXPECT_TRUE(hero->profile.moral_taboos.empty());
  // The sample's setting plus the repaired one. The notes keep the sample's counts of 2 and 1,
  // since their bad rows are left out.
  ASSERT_EQ(bible->world_settings().size(), 2u);
  EXPECT_EQ(bible->world_settings()[0].setting_type(), "rule");
  EXPECT_EQ(bible->timeline_notes().size(), 2u);
  EXPECT_EQ(bible->style_notes().size(), 1u);
  EXPECT_TRUE(logs.contains("Bible b1 skipped invalid timeline note row t0")) << logs.dump();
  EXPECT_TRUE(logs.contains("Bible b1 skipped invalid style note row s0")) << logs.dump();
  EXPECT_TRUE(logs.contains("type 'other' read as 'rule'")) << logs.dump();
}

TEST_F(BibleRepositoryTest, AFailingSaveLeavesTheStoredBibleUnchanged) {
  SqliteBibleRepository repository(*db_);
  repository.save(sample());
  // RAISE(ABORT) undoes the failing statement alone and leaves the earlier ones of the transaction
  // in place, so the old state returns only if the save rolls the rest back itself.
  db_->get_connection().execute(
      "CREATE TRIGGER refuse_l9 BEFORE INSERT ON bible_locations WHEN NEW.id = 'l9' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  db_->get_connection().commit();

  Bible changed = sample();
  // A removal that would succeed is paired with an insert that cannot. The two characters counted
  // at the end show that the removal was undone or not reached.
  changed.remove_character(CharacterId("c1"));
  changed.add_location(Location("l9", "禁地"));
  EXPECT_ANY_THROW(repository.save(changed));
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_characters WHERE novel_id = 'n1'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bible_locations WHERE novel_id = 'n1'"), 3);
}

// Fault: entry ids were global, so a second book saving "l1" took over the
// first book's location (orphaning its child) and a shared character id failed.
TEST_F(BibleRepositoryTest, TheSameIdsInTwoBooksAreTwoBooksEntries) {
  SqliteBibleRepository repository(*db_);
  repository.save(sample());
  // Each entry of this bible reuses an id of the sample, with other contents, so a key without the
  // novel would make one book overwrite or refuse the other.
  Bible other("b2", NovelId("n2"));
  other.add_character(Character(CharacterId("c1"), "冒名", "另一本书的人"));
  other.add_world_setting(WorldSetting("w1", "剑意", "另一本书的设定", "item"));
  other.add_location(Location("l1", "江南"));
  other.add_location(Location("l2", "苏州", "", "city", {}, std::string("l1")));
  other.add_timeline_note(TimelineNote("t1", "出海", "三年"));
  other.add_style_note(StyleNote("s1", "节奏", "轻快"));
  repository.save(other);

  const Bible first = repository.get_by_id("b1").value();
  EXPECT_EQ(first.get_character(CharacterId("c1"))->name, "苏晴");
  EXPECT_EQ(first.world_settings()[0].name(), "灵气");
  ASSERT_EQ(first.locations().size(), 3u);
  EXPECT_EQ(first.locations()[0].name(), "青云山");
  // The parent is looked up within its own book: both books have an l2 under an l1, and here l1
  // must still be the first book's.
  EXPECT_EQ(first.locations()[1].parent_id().value_or(""), "l1");
  // The timeline keeps list order, so t1 is at index 1 behind t9.
  EXPECT_EQ(first.timeline_notes()[1].event(), "入门");
  EXPECT_EQ(first.style_notes()[0].content(), "冷峻克制");
  const Bible second = repository.get_by_id("b2").value();
  EXPECT_EQ(second.get_character(CharacterId("c1"))->name, "冒名");
  EXPECT_EQ(second.locations()[0].name(), "江南");
  EXPECT_EQ(second.style_notes()[0].content(), "轻快");

  // The first book goes on saving: its forest is whole.
  Bible grown = first;
  // The new child hangs under the l1 that both books have. The save succeeds only if the first
  // book still owns its own l1.
  grown.add_location(Location("l4", "后山", "", "other", {}, std::string("l1")));
  repository.save(grown);
  EXPECT_EQ(repository.get_by_id("b1")->locations().size(), 4u);
  EXPECT_EQ(repository.get_by_id("b2")->locations().size(), 2u);
  // The two relationships of c2, neither doubled by saving the first book again nor lost to the
  // second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_character_relationships WHERE novel_id = 'n1'"), 2);
}

// Fault: a bible save deleted every character row of the novel that the bible
// did not list, including characters other subsystems had registered.
TEST_F(BibleRepositoryTest, SaveDeletesOnlyCharactersTheBibleWrote) {
  SqliteBibleRepository repository(*db_);
  repository.save(sample());
  // A character added directly, with an id the bible does not list.
  db_->get_connection().execute(
      "INSERT INTO unified_characters (id, novel_id, name) VALUES ('kernel-1', 'n1', '路人甲')");
  db_->get_connection().commit();

  // Built from the sample, not read back, so this bible lacks kernel-1 just as it lacks c1. The
  // save has to tell the two apart by who wrote the row: c1 goes and kernel-1 stays.
  Bible fewer = sample();
  fewer.remove_character(CharacterId("c1"));
  repository.save(fewer);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_characters WHERE novel_id = 'n1' AND id = 'c1'"),
            0);
  EXPECT_EQ(text("SELECT name FROM unified_characters WHERE id = 'kernel-1'"), "路人甲");
}

// Every stored row of a book's bible but the stamps (a whole save stamps
// every row again) and the relationship rows' own ids (drawn anew by each
// save), in a fixed order.
json bible_rows(DatabaseConnection& db, const std::string& novel) {
  json all = json::object();
  // The relationship query names its columns to leave the row id out, and sorts by rowid so that a
  // change in the order of a character's entries still shows.
  for (const auto& [name, sql] : std::vector<std::pair<std::string, std::string>>{
           {"bibles", "SELECT * FROM bibles WHERE novel_id = ?"},
           {"characters", "SELECT * FROM unified_characters WHERE novel_id = ? ORDER BY id"},
           {"relationships",
            "SELECT character_id, target_name, relation, description FROM "
            "unified_character_relationships "
            "WHERE novel_id = ? ORDER BY character_id, rowid"},
           {"notes",
            "SELECT * FROM bible_timeline_notes WHERE novel_id = ? ORDER BY sort_order, id"},
           {"settings", "SELECT * FROM bible_world_settings WHERE novel_id = ? ORDER BY id"},
           {"locations", "SELECT * FROM bible_locations WHERE novel_id = ? ORDER BY id"},
           {"styles", "SELECT * FROM bible_style_notes WHERE novel_id = ? ORDER BY id"}}) {
    json rows = json::array();
    // Takes each row by value, so the stamps are erased from a copy. Erasing a key that a table
    // does not have does nothing, which lets one loop serve all the queries.
    for (json row : db.fetch_all(sql, json::array({novel}))) {
      row.erase("created_at");
      row.erase("updated_at");
      rows.push_back(std::move(row));
    }
    all[name] = std::move(rows);
  }
  return all;
}

// After each append the stored rows are those a save of the bible read back
// writes, whatever came before: a whole save, notes the narrative sync
// placed itself, another append, or no bible at all.
TEST_F(BibleRepositoryTest, AppendedEntriesStoreWhatAWholeSaveStores) {
  SqliteBibleRepository repository(*db_);
  add_novel("n3");
  // Compares the rows before and after saving the bible as read back: equal rows mean the append
  // stored what the save stores. The check itself saves the book, so each later step starts from a
  // whole save.
  auto expect_as_whole_save = [&](const std::string& novel) {
    const json appended = bible_rows(*db_, novel);
    repository.save(repository.get_by_novel_id(NovelId(novel)).value());
    EXPECT_EQ(bible_rows(*db_, novel), appended) << novel;
  };
  repository.save(sample());
  repository.save(Bible("b2", NovelId("n2")));  // another book's bible stays out of it

  // The new entries come in an order that is not their id order, and one name has blanks around it
  // that must be stored as given. One relationship has a target and nothing else.
  repository.append(
      NovelId("n1"),
      {Character(CharacterId("c3"), "  白鹤 ", "老道", {"林羽", ordered_json{{"target", "苏晴"}}}),
       Character(CharacterId("c0"), "黑衣人", "")},
      {TimelineNote("t5", "下山", "第3章"), TimelineNote("t2", "夜探", "第3章 · 三更")});
  expect_as_whole_save("n1");

  // Places a note behind the last one without going through the repository. The next append must
  // take its position from the table, or t7 would land on or before this note.
  db_->get_connection().execute(
      "INSERT INTO bible_timeline_notes (id, novel_id, time_point, event, description, sort_order) "
      "VALUES "
      "('tl-sync', 'n1', '第4章', '对峙', '', (SELECT MAX(sort_order) + 1 FROM "
      "bible_timeline_notes "
      "WHERE novel_id = 'n1'))");
  db_->get_connection().commit();
  repository.append(NovelId("n1"), {}, {TimelineNote("t7", "回山", "第5章")});
  expect_as_whole_save("n1");
  repository.append(NovelId("n1"), {Character(CharacterId("c8"), "小童", "")}, {});
  expect_as_whole_save("n1");

  const auto book = repository.get_by_novel_id(NovelId("n1")).value();
  // Two notes from the sample, two from the first append, the one inserted directly and t7, in
  // that order. That puts t5 at index 2 and t7 last.
  ASSERT_EQ(book.timeline_notes().size(), 6u);
  EXPECT_EQ(book.timeline_notes()[2].id(), "t5");
  EXPECT_EQ(book.timeline_notes().back().id(), "t7");
  EXPECT_EQ(book.characters().size(), 5u);
  std::vector<std::string> names = repository.character_names(NovelId("n1"));
  // Sorted here so the test does not rely on the order the names come in. Strings compare by
  // bytes, so the name with leading blanks is first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"  白鹤 ", "小童", "林羽", "苏晴", "黑衣人"}));
  // The time point has to match in full: the note at the third watch of chapter 3 is not found
  // under the chapter alone. The search also stays within one novel.
  EXPECT_TRUE(repository.has_timeline_note(NovelId("n1"), "第3章 · 三更", "夜探"));
  EXPECT_FALSE(repository.has_timeline_note(NovelId("n1"), "第3章", "夜探"));
  EXPECT_FALSE(repository.has_timeline_note(NovelId("n2"), "第4章", "对峙"));

  // A book without a bible gets it from its first append.
  EXPECT_TRUE(repository.character_names(NovelId("n3")).empty());
  // The bible created here gets an id made from the novel's, n3-bible, and must have the same rows
  // a whole save would give it.
  repository.append(NovelId("n3"), {}, {TimelineNote("t1", "开篇", "第1章")});
  EXPECT_TRUE(repository.exists("n3-bible"));
  expect_as_whole_save("n3");
  EXPECT_EQ(bible_rows(*db_, "n2")["bibles"].size(), 1u);
  EXPECT_TRUE(repository.get_by_novel_id(NovelId("n2"))->characters().empty());

  // An id the bible holds fails the whole append.
  const json before = bible_rows(*db_, "n1");
  // The character c9 is new and valid, but t5 is taken. Equal rows afterwards show that c9 was not
  // left behind by the failed append.
  EXPECT_ANY_THROW(repository.append(NovelId("n1"), {Character(CharacterId("c9"), "新人", "")},
                                     {TimelineNote("t5", "重复", "第6章")}));
  EXPECT_EQ(bible_rows(*db_, "n1"), before);
}

TEST_F(BibleRepositoryTest, DeleteExistsAndVoiceAnchors) {
  SqliteBibleRepository repository(*db_);
  // Deleting an id that does not exist is accepted without an error.
  repository.delete_("nothing");
  EXPECT_FALSE(repository.exists("b1"));
  repository.save(sample());
  EXPECT_TRUE(repository.exists("b1"));
  EXPECT_TRUE(repository.exists_for_novel("n1"));

  repository.update_character_anchors("n1", "c2", "ANXIOUS", "罢了", "摸剑柄");
  EXPECT_EQ(text("SELECT idle_behavior FROM unified_characters WHERE id = 'c2'"), "摸剑柄");
  try {
    // The character c2 exists, but in n1. The novel is part of the lookup, so the same id under n2
    // counts as not found, and the message names both.
    repository.update_character_anchors("n2", "c2", "", "", "");
    FAIL();
  } catch (const EntityNotFoundError& error) {
    EXPECT_STREQ(error.what(), "角色“n2/c2”不存在，可能已被删除，请刷新后重试");
  }

  repository.delete_("b1");
  EXPECT_FALSE(repository.exists("b1"));
  // No other bible was saved in this test, so counting whole tables is enough to show that the
  // characters, relationships and locations went with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_characters"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_character_relationships"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bible_locations"), 0);
}

TEST(BibleMapperTest, MapErrorsCarryTheirPrefixes) {
  struct Case {
    const char* map;
    std::string message;
  };
  // The cases are a missing field of the bible, two missing fields of a character, named together
  // in one message, and a setting type outside the three allowed. The mapper refuses the type that
  // the repository, reading a stored row, turns into a rule.
  const Case kCases[] = {
      {R"({"id":"b"})",
       "故事圣经的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这"
       "个问题（缺少字段：novel_id）"},
      {R"({"id":"b","novel_id":"n","characters":[{"id":"c"}]})",
       "故事圣经的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这"
       "个问题（角色缺少字段：name, description）"},
      {R"({"id":"b","novel_id":"n","world_settings":[{"id":"w","name":"x","description":"","setting_type":"other"}]})",
       "故事圣经的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这"
       "个问题（设定类型只能是 item（物品）、rule（规则）或 location（地点），请改用其中之一）"},
  };
  for (const Case& item : kCases) {
    // Adds the map to a failure's output, since the cases share the same assertions.
    SCOPED_TRACE(item.map);
    try {
      BibleMapper::from_dict(ordered_json::parse(item.map));
      // Records the failure without leaving the function, so the remaining cases still run.
      ADD_FAILURE() << "expected an error";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), item.message);
    }
  }
}

}  // namespace
