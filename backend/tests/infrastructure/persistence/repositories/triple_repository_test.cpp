/*
 * Checks how triples are written to and read from SQLite: the mapping between a triple and its
 * row, the recall queries, the results of star and delete, and the names stored for bible
 * entities. The tests build triples with a shared helper, save them through the repository, then
 * look at both the domain object and the raw columns. Two fixtures differ in the way writes
 * travel: one holds a bypass for the whole test, the other sends them through the persistence
 * queue.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain::bible;
using nlohmann::json;

namespace {

// Fills in what a test leaves empty, so that each test names only the fields it is about. The id
// and the novel are overwritten whatever init holds. With an empty init the result is character
// char-1, 认识, character char-2.
Triple triple(const std::string& id, TripleInit init = {}) {
  init.id = id;
  init.novel_id = "n1";
  if (init.subject_type.empty()) init.subject_type = "character";
  if (init.subject_id.empty()) init.subject_id = "char-1";
  if (init.predicate.empty()) init.predicate = "认识";
  // Must come after the subject type has its default, because the object type is copied from it. A
  // test that sets only the subject type gets the same type on both ends.
  if (init.object_type.empty()) init.object_type = init.subject_type;
  if (init.object_id.empty()) init.object_id = "char-2";
  return Triple(std::move(init));
}

class TripleRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  // A member, so that it lasts from before SetUp until the test is over and also covers the writes
  // made in SetUp.
  SqliteWritesBypass bypass_;
};

// Writes go through the persistence queue, as on a request thread.
class QueuedTripleRepositoryTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    add_novel("n1");
  }
};

}  // namespace

TEST_F(TripleRepositoryTest, MappingRoundTripsAsTable) {
  SqliteTripleRepository repository(*db_);
  TripleInit numeric;
  // A chapter id that is a number also fills the integer column chapter_number, here with 12. The
  // id node-7 of the second triple leaves that column NULL and must still come back unchanged.
  numeric.source_chapter_id = "12";
  numeric.related_chapters = json::array({"3", "5", "node-x"});
  numeric.object_type = "location";
  // Goes in as auto_inferred and is stored as chapter_inferred. The change belongs to the way in:
  // the same text written straight into the column further down reads as kAutoInferred.
  numeric.source_type = "auto_inferred";
  // The label and the importance move to the columns subject and importance and do not come back
  // as attributes. Of the three entries only k is left after the read.
  numeric.attributes = {{"subject_label", "林舟"}, {"subject_importance", "primary"}, {"k", "v"}};
  repository.save(triple("t-num", numeric));
  TripleInit node;
  node.source_chapter_id = "node-7";
  repository.save(triple("t-node", node));

  const Triple num = repository.get_by_id("n1", "t-num").value();
  EXPECT_EQ(num.source_chapter_id, "12");
  EXPECT_EQ(num.related_chapters, (std::vector<std::string>{"3", "5", "node-x"}));
  EXPECT_EQ(num.object_type, "location");
  EXPECT_EQ(num.source_type, SourceType::kChapterInferred);
  EXPECT_EQ(num.subject_id, "char-1");
  EXPECT_EQ(num.attributes, (nlohmann::ordered_json{{"k", "v"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE id = 't-num' AND subject = '林舟' AND "
                  "chapter_number = 12 "
                  "AND importance = 'primary' AND source_type = 'chapter_inferred'"),
            1);
  const Triple read_node = repository.get_by_id("n1", "t-node").value();
  EXPECT_EQ(read_node.source_chapter_id, "node-7");
  EXPECT_EQ(read_node.object_type, "character");
  EXPECT_TRUE(read_node.attributes.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE id = 't-node' AND chapter_number IS NULL"),
            1);

  // Texts put into the column by SQL, past the conversion done on saving. An unknown or empty
  // source reads as kManual instead of failing, and a NULL confidence reads as 1.0.
  struct Case {
    const char* stored;
    SourceType expected;
  } sources[] = {{"autopilot_extract", SourceType::kManual},
                 {"", SourceType::kManual},
                 {"ai_generated", SourceType::kAiGenerated},
                 {"auto_inferred", SourceType::kAutoInferred}};
  for (const auto& row : sources) {
    SCOPED_TRACE(row.stored);
    db_->get_connection().execute(
        "UPDATE triples SET source_type = ?, confidence = NULL WHERE id = 't-node'",
        json::array({row.stored}));
    db_->get_connection().commit();
    const Triple read = repository.get_by_id("n1", "t-node").value();
    EXPECT_EQ(read.source_type, row.expected);
    EXPECT_DOUBLE_EQ(read.confidence, 1.0);
  }

  // Columns read in place give what the generic row gives, also for values of
  // unexpected types another writer may have stored.
  const char* loose_rows[] = {
      "UPDATE triples SET first_appearance = 4, description = '渡口' WHERE id = 't-num'",
      "UPDATE triples SET chapter_number = '7', confidence = '0.5', first_appearance = '第二章' "
      "WHERE id = 't-num'",
      "UPDATE triples SET entity_type = NULL, subject_entity_id = NULL, object_entity_id = 3 WHERE "
      "id = 't-num'",
  };
  // The row is not reset between rounds, so the changes add up: the third one meets a row whose
  // chapter_number was already written as the text '7' and whose description is still the one from
  // the first.
  for (const char* change : loose_rows) {
    SCOPED_TRACE(change);
    db_->get_connection().execute(change);
    db_->get_connection().commit();
    const std::vector<std::string> ids{"t-num"};
    // from_row sees only the columns of the triples table. The data kept beside it is loaded for
    // this one id and handed in, so that both results rest on the same stored facts.
    const auto side = repository.knowledge_repository().get_triple_side_data("n1", &ids);
    const auto row = db_->fetch_one("SELECT * FROM triples WHERE id = 't-num'").value();
    const Triple generic = SqliteTripleRepository::from_row(row, side);
    const Triple in_place = repository.get_by_id("n1", "t-num").value();
    EXPECT_EQ(SqliteTripleRepository::to_triple_map(in_place),
              SqliteTripleRepository::to_triple_map(generic));
    EXPECT_EQ(in_place.created_at, generic.created_at);
  }
}

TEST_F(TripleRepositoryTest, RecallQueries) {
  SqliteTripleRepository repository(*db_);
  // Chapter n gives triple tn with subject char-n and confidence n/10; odd chapters get 敌对, even
  // ones 同盟. The id lists below therefore show both which rows matched and in what order.
  for (int chapter = 1; chapter <= 4; ++chapter) {
    TripleInit init;
    init.source_chapter_id = std::to_string(chapter);
    init.confidence = chapter / 10.0;
    init.predicate = chapter % 2 ? "敌对" : "同盟";
    init.subject_id = "char-" + std::to_string(chapter);
    repository.save(triple("t" + std::to_string(chapter), init));
  }
  auto ids = [](const std::vector<Triple>& triples) {
    std::string text;
    for (const auto& item : triples) text += (text.empty() ? "" : ",") + item.id;
    return text;
  };
  // The window reaches back from the given chapter and includes both ends. Chapter 3 with 5 covers
  // everything up to 3 and leaves out t4; chapter 4 with 1 covers chapters 3 and 4.
  EXPECT_EQ(ids(repository.get_recent_triples_sync("n1", 3, 5)), "t3,t2,t1");
  EXPECT_EQ(ids(repository.get_recent_triples_sync("n1", 4, 1)), "t4,t3");
  EXPECT_EQ(ids(repository.get_by_entity_ids_sync("n1", {"char-1", "char-4"})), "t4,t1");
  // An empty list of entities matches nothing; it does not mean that the filter is off.
  EXPECT_EQ(ids(repository.get_by_entity_ids_sync("n1", {})), "");
  EXPECT_EQ(ids(repository.search_by_predicate_sync("n1", {"敌对"})), "t3,t1");
  // The predicates let t1 to t4 through, the subjects narrow them to t2 and t3, and the limit of 1
  // keeps t3, which has the higher confidence.
  EXPECT_EQ(
      ids(repository.search_by_predicate_sync("n1", {"敌对", "同盟"}, {"char-2", "char-3"}, 1)),
      "t3");
  // A value that looks like SQL is only ever a bound value.
  EXPECT_EQ(ids(repository.get_by_entity_ids_sync("n1", {"x') OR 1=1 --"})), "");
  // A subject without a bound id is matched by its text.
  SqliteKnowledgeRepository(*db_).save_triple("n1", {{"id", "t5"},
                                                     {"subject", "char-9"},
                                                     {"predicate", "敌对"},
                                                     {"object", "x"},
                                                     {"confidence", 0.9}});
  // t5 is found by its subject text and comes before t1, as 0.9 is above 0.1. t3 has the predicate
  // too, but its subject char-3 was not asked for.
  EXPECT_EQ(ids(repository.search_by_predicate_sync("n1", {"敌对"}, {"char-9", "char-1"})),
            "t5,t1");
}

TEST_F(QueuedTripleRepositoryTest, StarAndDeleteReportWhetherARowChanged) {
  // A queued star or delete answered true for a triple that does not exist.
  SqliteTripleRepository repository(*db_);
  repository.save(triple("t1"));
  // The calls run while this array is being built, from top to bottom, so the star on t1 is
  // already set and the loop merely compares the results.
  struct Case {
    const char* name;
    bool result;
    bool expected;
  } cases[] = {
      {"star present", repository.star_triple_sync("n1", "t1", true), true},
      {"star missing", repository.star_triple_sync("n1", "gone", true), false},
      {"delete missing", repository.delete_triple_sync("n1", "gone"), false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result, row.expected);
  }
  // Only t1 is listed, so starring the triple that does not exist left no mark behind. This has to
  // be checked before the delete, which removes t1.
  EXPECT_EQ(repository.get_starred_triple_ids_sync("n1"), std::vector<std::string>{"t1"});
  EXPECT_TRUE(repository.delete_triple_sync("n1", "t1"));
  EXPECT_FALSE(repository.get_by_id("n1", "t1").has_value());
}

// An inferred relation between two bible characters is stored under their
// names; an id the bible does not know stays as it is, and a label wins.
TEST_F(TripleRepositoryTest, StoredFactsNameBibleEntitiesNotTheirIds) {
  auto& connection = db_->get_connection();
  // The bible gets char-1 and char-3 but no char-9, so that one lookup below finds no name.
  connection.execute("INSERT INTO bibles (id, novel_id) VALUES ('b1', 'n1')");
  connection.execute(
      "INSERT INTO bible_characters (id, novel_id, name) VALUES ('n1-char-1', 'n1', '林夜'), "
      "('n1-char-3', 'n1', '沈秋')");
  connection.commit();
  SqliteTripleRepository repository(*db_);
  TripleInit inferred;
  inferred.subject_id = "n1-char-1";
  inferred.object_id = "n1-char-3";
  inferred.source_type = "auto_inferred";
  // The batch and the single save are separate ways in, and both must look up the names; t-known
  // takes this one, the other two triples take save.
  repository.save_inferred_batch("n1", {{triple("t-known", inferred), {}, true}}, {});
  TripleInit unknown;
  unknown.subject_id = "n1-char-1";
  unknown.object_id = "n1-char-9";
  repository.save(triple("t-unknown", unknown));
  TripleInit labelled;
  labelled.subject_id = "n1-char-3";
  // The bible calls this character 沈秋; the label given with the triple is stored in its place.
  labelled.attributes = {{"subject_label", "秋儿"}};
  repository.save(triple("t-labelled", labelled));

  // Sorted by id the rows are t-known, t-labelled, t-unknown, which is not the order of saving.
  // The indexes below depend on this.
  const auto rows =
      db_->fetch_all("SELECT id, subject, object FROM triples WHERE novel_id = 'n1' ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["subject"], "林夜");
  EXPECT_EQ(rows[0]["object"], "沈秋");
  EXPECT_EQ(rows[1]["subject"], "秋儿");
  EXPECT_EQ(rows[2]["subject"], "林夜");
  EXPECT_EQ(rows[2]["object"], "n1-char-9");
  // The ids stay the triple's keys.
  EXPECT_EQ(repository.get_by_id("n1", "t-known")->subject_id, "n1-char-1");
}
