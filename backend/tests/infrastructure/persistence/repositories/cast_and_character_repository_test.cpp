/*
 * Checks that cast graphs and characters survive a round trip through SQLite, and that damaged
 * rows are refused or skipped with a log line. The first cast test saves through the repository
 * and then looks at the raw row with SQL, so the stored form is checked apart from the decoding.
 * Tests of damaged or sparse rows go the other way: SQL writes the row and the repository reads
 * it. Those direct writes are committed before the repository is asked again.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_cast_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"
#include "support/logging/log_capture.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

class CastRepositoryTest : public DatabaseTest {
 protected:
  // Stores a raw document past the repository's own encoding, so a test can put in place what save
  // would not write.
  void store_document(const std::string& novel_id, const std::string& document) {
    db_->get_connection().execute(
        "INSERT OR REPLACE INTO cast_snapshots (novel_id, data) VALUES (?, ?)",
        json::array({novel_id, document}));
    db_->get_connection().commit();
  }
  // Gives the first column of the first row as JSON text, or an empty string when no row matches.
  // A number comes out plain, as 2, but text keeps its quotes and escapes.
  std::string column(const std::string& sql) {
    auto row = db_->get_connection().execute(sql).fetchone();
    return row ? row->begin()->dump() : "";
  }
};

cast::CastGraph sample_graph() {
  // This id is not the one a read gives back: the save test expects cast_n1 for novel n1.
  cast::CastGraph graph("anything", NovelId("n1"));
  graph.add_character(cast::Character(CharacterId("a"), "林羽", {"小林"}, "主角"));
  graph.add_character(cast::Character(CharacterId("b"), "苏晴"));
  cast::Relationship link(cast::RelationshipId("r1"), CharacterId("a"), CharacterId("b"), "师徒");
  link.add_story_event(cast::StoryEvent("e1", "拜师", std::nullopt, "key"));
  graph.add_relationship(link);
  return graph;
}

TEST_F(CastRepositoryTest, SavesCountVersionsAndKeepTheCreationTime) {
  SqliteCastRepository repository(*db_);
  EXPECT_FALSE(repository.exists(NovelId("n1")));
  repository.save(sample_graph());
  EXPECT_EQ(column("SELECT version FROM cast_snapshots"), "1");
  const std::string created = column("SELECT created_at FROM cast_snapshots");
  repository.save(sample_graph());
  EXPECT_EQ(column("SELECT version FROM cast_snapshots"), "2");
  EXPECT_EQ(column("SELECT created_at FROM cast_snapshots"), created);

  // Parsed twice: the inner parse takes off the quotes and escapes that column leaves on text, the
  // outer one reads the document itself.
  const auto document = ordered_json::parse(
      json::parse(column("SELECT data FROM cast_snapshots")).get<std::string>());
  // Absent values are left out of the document, not written as an empty list or null. The second
  // character has no events and the event has no chapter.
  EXPECT_FALSE(document["characters"][1].contains("story_events"));
  EXPECT_FALSE(document["relationships"][0]["story_events"][0].contains("chapter_id"));

  const auto read = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(read.id, "cast_n1");
  EXPECT_EQ(read.characters[0].aliases, (std::vector<std::string>{"小林"}));
  EXPECT_EQ(read.relationships[0].story_events[0].importance, "key");

  repository.delete_(NovelId("n1"));
  EXPECT_FALSE(repository.exists(NovelId("n1")));
}

TEST_F(CastRepositoryTest, ReadsTolerantDocumentsAndRefusesBadOnes) {
  SqliteCastRepository repository(*db_);
  store_document("n1", R"({"characters":[{"id":"a","name":"林羽"}],
                           "relationships":[{"id":"r","source_id":"a","target_id":"ghost"}]})");
  const auto graph = repository.get_by_novel_id(NovelId("n1")).value();
  // Neither a version nor a directed key is in the stored text, so both values here are filled in
  // on load.
  EXPECT_EQ(graph.version, 2);
  ASSERT_EQ(graph.relationships.size(), 1u);  // its missing end is kept as stored
  EXPECT_TRUE(graph.relationships[0].directed);

  LogCapture logs;
  // An empty name breaks a rule of the character type. The read turns that failure into an empty
  // result and a log line, so the caller sees no exception.
  store_document("n2", R"({"characters":[{"id":"a","name":""}]})");
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n2")));
  EXPECT_TRUE(
      logs.contains("Failed to load cast graph for n2: 角色名不能为空，请填写角色名后再保存"))
      << logs.dump();
  // A novel with no row gives the same empty result as a refused document; only the log tells them
  // apart.
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n3")));
}

class UnifiedCharacterRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
    add_novel("n2");
  }
  // Lives as long as the fixture, so the repositories write directly instead of through the writer
  // queue.
  SqliteWritesBypass bypass_;
};

TEST_F(UnifiedCharacterRepositoryTest, SaveReadListAndDelete) {
  SqliteUnifiedCharacterRepository repository(*db_);
  unified::Character hero(CharacterId("c1"), "n1", "林羽");
  hero.moral_taboos = {"不杀降者"};
  hero.emotional_arc =
      ordered_json::parse(R"([{"chapter":1,"mood":"怒"},{"chapter":2,"mood":"悲"}])");
  hero.reveal_chapter = 9;
  repository.save(hero);
  repository.save(unified::Character(CharacterId("c0"), "n1", "Ada"));
  repository.save(unified::Character(CharacterId("c9"), "n2", "别人"));

  auto read = repository.get(CharacterId("c1")).value();
  EXPECT_EQ(read.moral_taboos, hero.moral_taboos);
  EXPECT_EQ(read.emotional_arc, hero.emotional_arc);
  EXPECT_EQ(read.reveal_chapter, 9);
  EXPECT_FALSE(read.faction_id);

  // The same id in another book is that book's own character.
  unified::Character other = hero;
  other.novel_id = "n2";
  other.name = "别书林羽";
  // Rows are keyed by novel and id together: this save adds a second c1 and leaves the one in n1
  // alone.
  repository.save(other);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_characters WHERE id = 'c1'"), 2);
  EXPECT_TRUE(repository.exists_in_novel("n2", "c1"));
  // Saved again in its own book, a character keeps its first creation time.
  unified::Character renamed = hero;
  renamed.name = "林羽生";
  renamed.created_at = "2000-01-01T00:00:00";
  repository.save(renamed);
  auto row =
      db_->fetch_one(
             "SELECT name, created_at FROM unified_characters WHERE novel_id = 'n1' AND id = 'c1'")
          .value();
  EXPECT_EQ(row["name"], "林羽生");
  EXPECT_EQ(row["created_at"], hero.created_at);

  auto listed = repository.list_by_novel("n1");
  ASSERT_EQ(listed.size(), 2u);
  // Ada was saved after c1 yet comes first, so the list does not follow the order of saving.
  EXPECT_EQ(listed[0].name, "Ada");

  // Nulls in these columns must read as defaults: no wounds, and the state NORMAL.
  db_->get_connection().execute(
      "UPDATE unified_characters SET active_wounds_json = NULL, mental_state = NULL WHERE id = "
      "'c0'");
  db_->get_connection().commit();
  read = repository.get(CharacterId("c0")).value();
  EXPECT_TRUE(read.active_wounds.empty());
  EXPECT_EQ(read.mental_state, "NORMAL");

  repository.delete_(CharacterId("c0"));
  // Deleting an id that no row has must pass without an error.
  repository.delete_(CharacterId("none"));
  EXPECT_FALSE(repository.get(CharacterId("c0")));
  repository.delete_in_novel("n2", "c1");
  EXPECT_FALSE(repository.exists_in_novel("n2", "c1"));
  EXPECT_TRUE(repository.exists_in_novel("n1", "c1"));
}

// Fault: one character row with invalid JSON in a column made every list of
// the novel's characters fail (prop checks, the mention re-index).
TEST_F(UnifiedCharacterRepositoryTest, AnUnreadableRowIsSkippedFromTheList) {
  SqliteUnifiedCharacterRepository repository(*db_);
  repository.save(unified::Character(CharacterId("c1"), "n1", "林羽"));
  repository.save(unified::Character(CharacterId("c2"), "n1", "苏晴"));
  db_->get_connection().execute(
      "UPDATE unified_characters SET moral_taboos_json = '[broken' WHERE id = 'c2'");
  db_->get_connection().commit();
  LogCapture logs;
  const auto listed = repository.list_by_novel("n1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "林羽");
  EXPECT_TRUE(logs.contains("Novel n1 skipped unreadable character row c2")) << logs.dump();
  // The bad row is only left out of the list. It stays in the table, and the existence check still
  // finds it.
  EXPECT_TRUE(repository.exists_in_novel("n1", "c2"));
}

}  // namespace
