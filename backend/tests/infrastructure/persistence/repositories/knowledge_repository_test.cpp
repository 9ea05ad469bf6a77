/*
 * These tests drive SqliteKnowledgeRepository against the database that DatabaseTest provides,
 * with novel n1 added before each test. Facts go in as whole StoryKnowledge objects or as JSON
 * maps, and most checks read them back through get_by_novel_id, so both the write and the read
 * path are under test. Some tests change rows with raw SQL between the two steps to set up column
 * values that they then expect the reader to tolerate or a later write to preserve. The database
 * is the only state shared between repository calls, because each call uses a fresh repository
 * object.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain::knowledge;
using nlohmann::json;

namespace {

class KnowledgeRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Tests write under n1 without creating it; a test that needs a second book has to add that
    // one itself, as the last test does.
    add_novel("n1");
  }
  // Facts built here share one subject, predicate and object, so they differ only in id and
  // source_type unless the test changes more.
  KnowledgeTriple fact(const std::string& id, std::optional<std::string> source = std::nullopt) {
    KnowledgeTriple triple;
    triple.id = id;
    triple.subject = "林舟";
    triple.predicate = "来自";
    triple.object = "青石镇";
    triple.source_type = std::move(source);
    return triple;
  }
  // Joins the fact ids with commas in the order the repository returns them, so a comparison
  // checks order as well as membership. value() throws if n1 has no knowledge to read.
  std::string ids() {
    std::string text;
    // The named local keeps the result alive for the loop; ranging directly over facts of the
    // temporary would leave a dangling reference before C++23.
    const StoryKnowledge knowledge = repository().get_by_novel_id("n1").value();
    for (const auto& triple : knowledge.facts) text += (text.empty() ? "" : ",") + triple.id;
    return text;
  }
  SqliteKnowledgeRepository repository() { return SqliteKnowledgeRepository(*db_); }
  // As a member it exists before SetUp runs and until the fixture is destroyed, so it spans
  // add_novel, the repository writes and the raw SQL of each test.
  SqliteWritesBypass bypass_;
};

}  // namespace

TEST_F(KnowledgeRepositoryTest, SaveMergeDeletesOnlyManualAndUnsourcedFacts) {
  StoryKnowledge knowledge("n1");
  for (auto [id, source] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"manual", "manual"},
           {"none", std::nullopt},
           {"blank", "  "},
           {"autopilot", "autopilot_extract"},
           {"inferred", "chapter_inferred"},
           {"bible", "bible_generated"},
           {"ai", "ai_generated"}}) {
    knowledge.facts.push_back(fact(id, source));
  }
  repository().save(knowledge);
  ASSERT_EQ(ids(), "manual,none,blank,autopilot,inferred,bible,ai");

  StoryKnowledge kept("n1");
  // Only "none" is listed again. "manual", "blank" and "autopilot" are expected to vanish, while
  // the inferred, bible and ai facts survive although this save leaves them out.
  kept.facts.push_back(fact("none"));
  repository().save(kept);
  EXPECT_EQ(ids(), "none,inferred,bible,ai");
  // An empty save removes "none" too, now that it is unlisted and has no source; the three
  // generated facts still stay.
  repository().save(StoryKnowledge("n1"));
  EXPECT_EQ(ids(), "inferred,bible,ai");
}

TEST_F(KnowledgeRepositoryTest, FactRoundTripsThroughSideTables) {
  StoryKnowledge knowledge("n1");
  knowledge.premise_lock = "少年渡海";
  KnowledgeTriple triple = fact("f1");
  triple.chapter_id = 3;
  // The fact's own chapter 3 is left out and the repeated 5 collapses, so {3, 5, 5} reads back as
  // {5}.
  triple.related_chapters = {3, 5, 5};
  // The empty tag and the repeat are dropped. The two remaining tags come back in an order that
  // agrees with their UTF-8 bytes (E4 B8 before E4 BC), not in the order first given here.
  triple.tags = {"伏笔", "主线", "伏笔", ""};
  // Attribute values come back as text: the number 17 becomes "17" and null becomes an empty
  // string.
  triple.attributes = {{"年龄", 17}, {"阵营", "北境"}, {"空", nullptr}};
  triple.first_appearance = 2;
  knowledge.facts.push_back(triple);
  ChapterSummary chapter;
  chapter.chapter_id = 4;
  chapter.summary = "出海";
  chapter.beat_sections = {"启程"};
  chapter.micro_beats = json::array({{{"description", "风起"}}});
  knowledge.chapters.push_back(chapter);
  repository().save(knowledge);
  // Related "3, 5, 5" plus a text that is not a number, through the map write.
  repository().save_triple("n1", {{"id", "f2"},
                                  {"subject", "a"},
                                  {"predicate", "b"},
                                  {"object", "c"},
                                  {"chapter_number", "3"},
                                  {"related_chapters", {"3", 5, "5", "x"}}});

  auto read = repository().get_by_novel_id("n1").value();
  EXPECT_EQ(read.premise_lock, "少年渡海");
  // get_fact returns a pointer, null for an absent id, so read has to stay in scope while stored
  // is used.
  const auto& stored = *read.get_fact("f1");
  EXPECT_EQ(stored.chapter_id, 3);
  EXPECT_EQ(stored.related_chapters, std::vector<int>{5});
  EXPECT_EQ(stored.tags, (std::vector<std::string>{"主线", "伏笔"}));
  EXPECT_EQ(stored.attributes, (json{{"年龄", "17"}, {"阵营", "北境"}, {"空", ""}}));
  EXPECT_EQ(stored.first_appearance, 2);
  EXPECT_FALSE(stored.confidence.has_value());
  // The text "3" given as chapter_number counts as the fact's own chapter and is excluded, 5 and
  // "5" are one chapter, and "x" is skipped.
  EXPECT_EQ(read.get_fact("f2")->related_chapters, std::vector<int>{5});
  ASSERT_EQ(read.chapters.size(), 1u);
  EXPECT_EQ(read.chapters[0].micro_beats[0]["description"], "风起");
  EXPECT_EQ(read.chapters[0].sync_status, "draft");
}

TEST_F(KnowledgeRepositoryTest, RewriteKeepsCreationStarAndProvenance) {
  json triple = {{"id", "t1"},    {"subject", "a"}, {"predicate", "b"},
                 {"object", "c"}, {"tags", {"旧"}}, {"source_type", "chapter_inferred"}};
  // Both rows have the same rule_id and story_node_id and differ only in id, so they count as one
  // piece of evidence. No role is given, and it reads back as "primary".
  repository().save_triple("n1", triple,
                           {{{"id", "p1"}, {"rule_id", "r1"}, {"story_node_id", "node-1"}},
                            {{"id", "p2"}, {"rule_id", "r1"}, {"story_node_id", "node-1"}}},
                           SqliteKnowledgeRepository::ProvenanceMode::kReplace);
  // Sets a star and a recognisable creation time outside the repository, so the rewrites below
  // would show up if they reset either one.
  db_->get_connection().execute(
      "UPDATE triples SET is_starred = 1, created_at = '2020-01-01T00:00:00'");
  db_->get_connection().commit();
  triple["tags"] = {"新"};
  // Rewrites the fact twice, first with the default arguments and then in replace mode with an
  // empty provenance list. The tag must change to the new one while the star and created_at stay
  // as set above.
  repository().save_triple("n1", triple);
  repository().save_triple("n1", triple, {}, SqliteKnowledgeRepository::ProvenanceMode::kReplace);
  repository().append_triple_provenance_only(
      "n1", "t1", {{{"id", "p3"}, {"rule_id", "r1"}, {"story_node_id", "node-1"}}});

  // Copies the fact out, since the optional that holds it is a temporary gone at the end of this
  // statement.
  const auto read = repository().get_by_novel_id("n1")->facts.at(0);
  EXPECT_TRUE(read.is_starred);
  EXPECT_EQ(read.tags, std::vector<std::string>{"新"});
  ASSERT_EQ(read.provenance.size(),
            1u);  // the duplicate in the list and the repeated append are dropped
  EXPECT_EQ(read.provenance[0]["role"], "primary");
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE created_at = '2020-01-01T00:00:00'"), 1);
}

TEST_F(KnowledgeRepositoryTest, ReadsWithoutKnowledgeRow) {
  EXPECT_FALSE(repository().get_by_novel_id("n1").has_value());
  // A single saved fact is enough for the read to return a value; the version then reads as 1 and
  // the premise lock as empty.
  repository().save_triple("n1",
                           {{"id", "t1"}, {"subject", "a"}, {"predicate", "b"}, {"object", "c"}});
  auto read = repository().get_by_novel_id("n1").value();
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(read.premise_lock, "");
  EXPECT_TRUE(read.chapters.empty());
  EXPECT_EQ(read.facts.size(), 1u);
}

TEST_F(KnowledgeRepositoryTest, SideDataOfSelectedTriplesOnly) {
  // Each triple is tagged with its own id, so a tag in the result shows which triple it came from.
  for (const char* id : {"t1", "t2"})
    repository().save_triple(
        "n1", {{"id", id}, {"subject", "a"}, {"predicate", "b"}, {"object", "c"}, {"tags", {id}}});
  const std::vector<std::string> selected = {"t2"};
  const auto side = repository().get_triple_side_data("n1", &selected);
  EXPECT_EQ(side.tags.size(), 1u);
  EXPECT_EQ(side.tags.at("t2"), std::vector<std::string>{"t2"});
  EXPECT_EQ(repository().get_triple_side_data_for_novel("n1").tags.size(), 2u);
}

TEST_F(KnowledgeRepositoryTest, RevokeKeepsOtherEvidenceAndOtherSources) {
  using Mode = SqliteKnowledgeRepository::ProvenanceMode;
  // Provenance ids join the fact id and the node, which keeps them distinct when several facts
  // cite the same node.
  auto save = [&](const std::string& id, const std::string& source,
                  std::vector<std::string> nodes) {
    std::vector<json> rows;
    for (const auto& node : nodes)
      rows.push_back({{"id", id + node}, {"rule_id", "r"}, {"story_node_id", node}});
    repository().save_triple("n1",
                             {{"id", id},
                              {"subject", "a"},
                              {"predicate", "b"},
                              {"object", "c"},
                              {"source_type", source}},
                             rows, Mode::kReplace);
  };
  save("only_here", "chapter_inferred", {"node-1"});
  save("also_elsewhere", "chapter_inferred", {"node-1", "node-2"});
  save("manual", "manual", {"node-1"});
  // Three facts cite node-1, but the manual one is not listed as chapter inference evidence.
  EXPECT_EQ(repository().list_chapter_inference_evidence("n1", "node-1").size(), 2u);

  const json counts = repository().revoke_chapter_inference_for_story_node("n1", "node-1");
  // Each of the three facts loses its node-1 row, giving 3. Only "only_here" is deleted:
  // "also_elsewhere" still has node-2, and "manual" is not an inferred fact, so it stays even
  // without evidence.
  EXPECT_EQ(counts, (json{{"removed_provenance_triples", 3}, {"deleted_inferred_facts", 1}}));
  auto read = repository().get_by_novel_id("n1").value();
  EXPECT_EQ(read.get_fact("only_here"), nullptr);
  EXPECT_EQ(read.get_fact("also_elsewhere")->provenance.size(), 1u);
  EXPECT_NE(read.get_fact("manual"), nullptr);
  EXPECT_EQ(repository().try_delete_chapter_inferred_triple("n1", "manual"), "not_inferred");
  EXPECT_EQ(repository().try_delete_chapter_inferred_triple("n1", "gone"), "not_found");
  // Direct deletion depends on the source, not on evidence: this fact still has its node-2 row and
  // is deleted anyway.
  EXPECT_EQ(repository().try_delete_chapter_inferred_triple("n1", "also_elsewhere"), "deleted");
}

TEST_F(KnowledgeRepositoryTest, MalformedBeatsAndEmptyStatusReadSoftly) {
  // Creates the parent knowledge row, whose id n1-knowledge the raw insert below refers to.
  repository().save_knowledge("n1", "p");
  db_->get_connection().execute(
      "INSERT INTO chapter_summaries (id, knowledge_id, chapter_number, beat_sections, "
      "micro_beats, sync_status) "
      "VALUES ('n1-knowledge-ch1', 'n1-knowledge', 1, 'not json', '[{\"a\":1}]', '')");
  db_->get_connection().commit();
  const auto chapter = repository().get_by_novel_id("n1")->chapters.at(0);
  // Text that does not parse as JSON gives an empty list instead of failing the read.
  EXPECT_TRUE(chapter.beat_sections.empty());
  // This column holds valid JSON, yet its one object, which has no description, is not kept.
  EXPECT_TRUE(chapter.micro_beats.empty());
  // An empty stored status reads as "synced", whereas a chapter saved with its status left unset
  // reads as "draft".
  EXPECT_EQ(chapter.sync_status, "synced");
}

TEST_F(KnowledgeRepositoryTest, ReplaceRewritesSideRowsOfEachListedFact) {
  repository().save_all(
      "n1",
      {{"facts",
        {{{"id", "f1"},
          {"subject", "a"},
          {"predicate", "b"},
          {"object", "c"},
          {"tags", {"旧"}},
          {"attributes", {{"k", "旧"}}},
          {"related_chapters", {4}}},
         {{"id", 7}, {"subject", "a"}, {"predicate", "b"}, {"object", "c"}, {"tags", {"数"}}}}}});
  // f1 listed twice: the later entry wins whole; a numeric id loses its old
  // side rows like a text one.
  repository().save_all("n1", {{"facts",
                                {{{"id", "f1"},
                                  {"subject", "a"},
                                  {"predicate", "b"},
                                  {"object", "c"},
                                  {"tags", {"先"}},
                                  {"attributes", {{"k", "先"}}}},
                                 {{"id", 7}, {"subject", "a"}, {"predicate", "b"}, {"object", "c"}},
                                 {{"id", "f1"},
                                  {"subject", "a"},
                                  {"predicate", "b"},
                                  {"object", "c"},
                                  {"tags", {"后"}},
                                  {"related_chapters", {9}}}}}});
  const StoryKnowledge knowledge = repository().get_by_novel_id("n1").value();
  // The second save lists three entries for two ids, so two facts remain.
  ASSERT_EQ(knowledge.facts.size(), 2u);
  for (const auto& triple : knowledge.facts) {
    if (triple.id == "f1") {
      EXPECT_EQ(triple.tags, std::vector<std::string>{"后"});
      // The later f1 entry has no attributes, so neither the value from the first save nor the one
      // from the earlier duplicate may survive.
      EXPECT_EQ(triple.attributes, json::object());
      EXPECT_EQ(triple.related_chapters, std::vector<int>{9});
    } else {
      // The numeric id 7 is read back as text, and its tag from the first save is gone because the
      // second save gave none.
      EXPECT_EQ(triple.id, "7");
      EXPECT_TRUE(triple.tags.empty());
    }
  }
}

TEST_F(KnowledgeRepositoryTest, LoadReadsOddlyTypedColumnsAsBefore) {
  repository().save_all("n1", {{"facts",
                                {{{"id", "f1"},
                                  {"subject", "a"},
                                  {"predicate", "b"},
                                  {"object", "c"},
                                  {"chapter_id", 3},
                                  {"confidence", 1}}}}});
  // SQLite's flexible typing lets these values into the columns. The chapter_id saved above lives
  // in chapter_number, where "x" reads as no chapter; 2.0 reads as 2 and the number 5 as the text
  // "5".
  db_->get_connection().execute(
      "UPDATE triples SET chapter_number = 'x', first_appearance = 2.0, note = 5, is_starred = 1 "
      "WHERE id = 'f1'");
  db_->get_connection().commit();
  const KnowledgeTriple triple = repository().get_by_novel_id("n1").value().facts.at(0);
  EXPECT_EQ(triple.chapter_id, std::nullopt);
  EXPECT_EQ(triple.first_appearance, 2);
  EXPECT_EQ(triple.note, "5");
  EXPECT_EQ(triple.confidence, 1.0);
  EXPECT_TRUE(triple.is_starred);
}

// Fault: triple ids were global, so a second book saving fact "shared"
// rewrote the first book's fact and its side rows, and did not list it.
TEST_F(KnowledgeRepositoryTest, TheSameFactIdInTwoBooksIsTwoFacts) {
  add_novel("n2");
  // The same id is used in both books with different content and side data, so any mixing between
  // them shows in the checks below.
  KnowledgeTriple first = fact("shared", "manual");
  first.chapter_id = 3;
  first.related_chapters = {5};
  first.tags = {"主线"};
  first.attributes = {{"强度", "高"}};
  StoryKnowledge mine("n1");
  mine.facts.push_back(first);
  repository().save(mine);
  repository().append_triple_provenance_only(
      "n1", "shared", std::vector<json>{json{{"id", "tp-1"}, {"rule_id", "coappearance"}}});

  repository().save_all("n2", {{"facts", json::array({{{"id", "shared"},
                                                       {"subject", "沈月"},
                                                       {"predicate", "守护"},
                                                       {"object", "玉佩"},
                                                       {"tags", {"支线"}}}})}});
  const StoryKnowledge one = repository().get_by_novel_id("n1").value();
  ASSERT_EQ(one.facts.size(), 1u);
  EXPECT_EQ(one.facts[0].subject, "林舟");
  EXPECT_EQ(one.facts[0].related_chapters, std::vector<int>{5});
  EXPECT_EQ(one.facts[0].tags, std::vector<std::string>{"主线"});
  EXPECT_EQ(one.facts[0].attributes, json({{"强度", "高"}}));
  EXPECT_EQ(one.facts[0].provenance.size(), 1u);
  const StoryKnowledge two = repository().get_by_novel_id("n2").value();
  ASSERT_EQ(two.facts.size(), 1u);
  EXPECT_EQ(two.facts[0].subject, "沈月");
  EXPECT_EQ(two.facts[0].tags, std::vector<std::string>{"支线"});
  EXPECT_TRUE(two.facts[0].provenance.empty());

  // Replacing the second book's knowledge with nothing leaves the first's.
  repository().save_all("n2", {{"facts", json::array()}});
  EXPECT_EQ(ids(), "shared");
  // Counts the side table directly, to show that emptying n2 removed no tag row belonging to n1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM triple_tags WHERE novel_id = 'n1'"), 1);
  // The id also exists in n1, so the delete has to be limited by novel as well as by id.
  repository().delete_triple("n2", "shared");
  EXPECT_EQ(ids(), "shared");
}
