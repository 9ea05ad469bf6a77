// The workbench bundle's database step over the real stores of a real
// database file: every slice of a furnished book, the statistics by triple
// source, and the edge cases of a bare book.

#include "application/workbench/workbench_database_step.h"

#include <gtest/gtest.h>

#include "application/bible/bible_service.h"
#include "application/knowledge/knowledge_service.h"
#include "application/novels/novel_service.h"
#include "application/snapshots/snapshot_service.h"
#include "application/workbench/workbench_context_bundle.h"
#include "domain/bible/bible.h"
#include "domain/bible/triple.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/runtime/tasks/task_pool.h"

namespace vellumor::application::workbench {
namespace {

using nlohmann::ordered_json;

// Puts the real repositories and services on one test database. The tests write rows through the
// repositories or plain SQL, then call bundle(), which reads them back through the database step
// and the triple store and has the builder assemble the answer.
class WorkbenchDatabaseStepTest : public DatabaseTest {
 protected:
  // The base set-up must come first, because each repository is built on *db_. The services follow
  // the repositories, since they are constructed from them.
  void SetUp() override {
    DatabaseTest::SetUp();
    // No writer runs here: the stores write on the test's thread.
    bypass_ = std::make_unique<persistence::SqliteWritesBypass>();
    novels_ = std::make_unique<persistence::SqliteNovelRepository>(*db_);
    chapters_ = std::make_unique<persistence::SqliteChapterRepository>(*db_);
    bibles_ = std::make_unique<persistence::SqliteBibleRepository>(*db_);
    storylines_ = std::make_unique<persistence::SqliteStorylineRepository>(*db_);
    confluence_ = std::make_unique<persistence::SqliteConfluencePointRepository>(*db_);
    arcs_ = std::make_unique<persistence::SqlitePlotArcRepository>(*db_);
    knowledge_repo_ = std::make_unique<persistence::SqliteKnowledgeRepository>(*db_);
    foreshadowing_ = std::make_unique<persistence::SqliteForeshadowingRepository>(*db_);
    triples_ = std::make_unique<persistence::SqliteTripleRepository>(*db_);
    novel_service_ = std::make_unique<NovelService>(*novels_, *chapters_, nullptr);
    bible_service_ =
        std::make_unique<BibleService>(BibleService::Collaborators{*bibles_, novels_.get()});
    snapshots_ = std::make_unique<snapshots::SnapshotServiceImpl>(
        snapshots::SnapshotServiceImpl::Collaborators{db_.get(), foreshadowing_.get(), {}});
    knowledge_ = std::make_unique<KnowledgeService>(*knowledge_repo_);
  }

  // Commits at once, so that the rows are not left in an open transaction when the step reads the
  // database from a pool thread.
  void exec(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    db_->get_connection().execute(sql, params);
    db_->get_connection().commit();
  }

  // Writes the row directly, so word_count is whatever the caller passes and is not derived from
  // the content, which is the same two characters for each chapter.
  void add_chapter(const std::string& novel_id, const std::string& id, int number,
                   const std::string& title, int word_count) {
    exec(
        "INSERT INTO chapters (id, novel_id, number, title, content, word_count) VALUES (?, ?, ?, "
        "?, ?, ?)",
        nlohmann::json::array({id, novel_id, number, title, "正文", word_count}));
  }

  // Goes through the triple store instead of plain SQL. The id is part of the subject, so "t1" and
  // "t2" become the distinct facts 甲t1 and 甲t2 although predicate and object are the same.
  void add_triple(const std::string& novel_id, const std::string& id, const std::string& source) {
    domain::bible::TripleInit init;
    init.id = id;
    init.novel_id = novel_id;
    init.subject_type = "character";
    init.subject_id = "甲" + id;
    init.predicate = "认识";
    init.object_type = "character";
    init.object_id = "乙";
    init.source_type = source;
    triples_->persist_triple_sync(novel_id, domain::bible::Triple(init));
  }

  // The result holds plain pointers to objects the fixture owns, so it is cheap to copy but must
  // not be used after the fixture is gone.
  WorkbenchStores stores() {
    WorkbenchStores stores;
    stores.novels = novel_service_.get();
    stores.bibles = bible_service_.get();
    stores.snapshots = snapshots_.get();
    stores.storylines = storylines_.get();
    stores.confluence_points = confluence_.get();
    stores.plot_arcs = arcs_.get();
    stores.knowledge = knowledge_.get();
    stores.foreshadowing = foreshadowing_.get();
    stores.database = db_.get();
    return stores;
  }

  // The builder over the real step and the real triple store, as the
  // process wires it.
  ordered_json bundle(const std::string& novel_id) {
    WorkbenchBundleSources sources;
    // The step captures this struct by value. Its copy lives inside the function object and does
    // not depend on this local, even if a pool thread is still running the step when the builder
    // stops waiting.
    const WorkbenchStores reads = stores();
    sources.database_step = [reads](const std::string& id) {
      return read_workbench_database_slices(id, reads);
    };
    // Each triple is reduced to its source text, the only key the builder needs here for its
    // counts by source.
    sources.triples = [this](const std::string& id) {
      ordered_json maps = ordered_json::array();
      for (const auto& triple : triples_->get_by_novel_sync(id)) {
        maps.push_back({{"source_type", domain::bible::to_text(triple.source_type)}});
      }
      return maps;
    };
    sources.pool = pool_;
    // The step reads on a pool thread, which has no write bypass of its own;
    // a generous limit, as the step's time is not what is tested here.
    sources.limit = std::chrono::milliseconds(30000);
    return build_workbench_context_bundle(novel_id, sources);
  }

  // Members are destroyed in reverse order: the pool first, then the services, then the
  // repositories they were built from, and the write bypass last. Keep that order when adding a
  // store.
  std::unique_ptr<persistence::SqliteWritesBypass> bypass_;
  std::unique_ptr<persistence::SqliteNovelRepository> novels_;
  std::unique_ptr<persistence::SqliteChapterRepository> chapters_;
  std::unique_ptr<persistence::SqliteBibleRepository> bibles_;
  std::unique_ptr<persistence::SqliteStorylineRepository> storylines_;
  std::unique_ptr<persistence::SqliteConfluencePointRepository> confluence_;
  std::unique_ptr<persistence::SqlitePlotArcRepository> arcs_;
  std::unique_ptr<persistence::SqliteKnowledgeRepository> knowledge_repo_;
  std::unique_ptr<persistence::SqliteForeshadowingRepository> foreshadowing_;
  std::unique_ptr<persistence::SqliteTripleRepository> triples_;
  std::unique_ptr<NovelService> novel_service_;
  std::unique_ptr<BibleService> bible_service_;
  std::unique_ptr<snapshots::SnapshotServiceImpl> snapshots_;
  std::unique_ptr<KnowledgeService> knowledge_;
  std::shared_ptr<runtime::TaskPool> pool_ = std::make_shared<runtime::TaskPool>(2);
};

TEST_F(WorkbenchDatabaseStepTest, AFurnishedBookGivesEverySliceAndTheTripleCountsBySource) {
  add_novel("n1");
  // Chapter 3 is inserted before chapter 1 on purpose. The digest below expects 1 and then 3, so
  // the order must come from the chapter number and not from insertion.
  add_chapter("n1", "n1-c3", 3, "第三章", 1200);
  add_chapter("n1", "n1-c1", 1, "第一章", 800);

  domain::bible::Bible bible("n1-bible", domain::NovelId("n1"));
  bible.add_character(domain::bible::Character(domain::CharacterId("ch1"), "甲", "剑客"));
  bible.add_character(domain::bible::Character(domain::CharacterId("ch2"), "乙", "船娘"));
  // The note is tied to a chapter only by the text 第3章, from which the chronicle takes the index
  // 3.
  bible.add_timeline_note(domain::bible::TimelineNote("tn1", "山门夜战", "第3章", "甲负伤"));
  bibles_->save(bible);
  // The pointers are chapter ids kept as JSON text, not numbers. Here n1-c1 is chapter 1 and n1-c3
  // is chapter 3, so the later of the two places the snapshot at chapter 3, in the same row as the
  // note.
  exec(
      "INSERT INTO novel_snapshots (id, novel_id, name, chapter_pointers, created_at) VALUES (?, "
      "?, ?, ?, ?)",
      nlohmann::json::array(
          {"s1", "n1", "夜战之后", "[\"n1-c1\", \"n1-c3\"]", "2026-01-01T00:00:00"}));

  domain::Storyline line("sl1", domain::NovelId("n1"), domain::StorylineType::kRevenge,
                         domain::StorylineStatus::kActive, 1, 40);
  line.name = "复仇";
  line.role = domain::StorylineRole::kSub;
  // No storyline "sl0" is saved in this test. The parent here and the confluence target below are
  // expected back as bare ids, so neither has to name an existing storyline.
  line.parent_id = "sl0";
  storylines_->save(line);
  confluence_->save(domain::ConfluencePoint("cp1", "n1", "sl1", "sl0", 30, "absorb",
                                            "复仇线并入主线", "", {"不提前揭露"}));
  arcs_->save(domain::PlotArc(
      "arc1", domain::NovelId("n1"),
      {domain::PlotPoint(5, domain::PlotPointType::kClimax, "决战", domain::TensionLevel::kHigh)}));
  knowledge_repo_->save_knowledge("n1", "复仇不是终点");
  domain::knowledge::ChapterSummary summary;
  // This is the chapter's number, not a row id such as "n1-c1".
  summary.chapter_id = 1;
  summary.summary = "甲下山";
  summary.beat_sections = {"起", "承"};
  knowledge_repo_->upsert_chapter_summary("n1", summary);
  domain::ForeshadowingRegistry registry("n1-registry", domain::NovelId("n1"));
  // The creation time and the consuming chapter are left unset. The ledger checks below expect the
  // first to be filled in all the same and the second to be null.
  domain::SubtextLedgerEntry::Fields entry;
  entry.id = "q1";
  entry.chapter = 2;
  entry.character_id = "ch1";
  entry.question = "师兄为何背叛";
  registry.add_subtext_entry(domain::SubtextLedgerEntry(entry));
  foreshadowing_->save(registry);
  // Two rows with different event ids for the same chapter, so the expected count of 2 is one of
  // events and not of chapters.
  for (const char* id : {"e1", "e2"}) {
    exec("INSERT INTO narrative_events (event_id, novel_id, chapter_number) VALUES (?, ?, 1)",
         nlohmann::json::array({id, "n1"}));
  }
  for (const char* id : {"t1", "t2", "t3"}) add_triple("n1", id, "manual");
  // The triple store files its own inferences as "chapter_inferred"; rows of
  // other writers keep the text they were given.
  for (const char* id : {"t4", "t5"}) {
    exec(
        "INSERT INTO triples (id, novel_id, subject, predicate, object, source_type) VALUES (?, ?, "
        "?, ?, ?, ?)",
        nlohmann::json::array({id, "n1", "乙", "敬畏", "甲", "auto_inferred"}));
  }

  const ordered_json built = bundle("n1");
  // Must stop the test here: built is const, and operator[] on a const json object may not be
  // given a key that is absent, as the sections would be in an error map.
  ASSERT_FALSE(built.contains("error")) << built.dump();
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so comparing the keys as a vector fixes the order of
  // the sections as well as their names.
  for (const auto& item : built.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"novel_id", "generated_at", "chronicles", "storylines",
                                            "confluence_points", "plot_arc", "knowledge",
                                            "foreshadow_ledger", "knowledge_graph", "macro",
                                            "sandbox", "chapters_digest"}));
  // t1 to t3 are manual, t4 and t5 inferred. Objects of ordered_json compare their keys in order,
  // so "manual" also has to come first in by_source.
  EXPECT_EQ(
      built["knowledge_graph"],
      ordered_json({{"total_triples", 5}, {"by_source", {{"manual", 3}, {"auto_inferred", 2}}}}));
  EXPECT_EQ(built["macro"]["narrative_event_count"], 2);
  EXPECT_EQ(built["sandbox"]["bible_character_count"], 2);
  EXPECT_EQ(
      built["chapters_digest"],
      ordered_json({{{"id", "n1-c1"}, {"number", 1}, {"title", "第一章"}, {"word_count", 800}},
                    {{"id", "n1-c3"}, {"number", 3}, {"title", "第三章"}, {"word_count", 1200}}}));
  // This is the highest chapter number, not the number of chapters, which is 2.
  EXPECT_EQ(built["chronicles"]["max_chapter_in_book"], 3);
  EXPECT_EQ(built["chronicles"]["note"],
            "剧情节点来自 Bible.timeline_notes；快照来自 novel_snapshots。");
  // The note names chapter 3 and the snapshot's latest pointer is chapter 3.
  const ordered_json& rows = built["chronicles"]["rows"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["chapter_index"], 3);
  EXPECT_EQ(rows[0]["story_events"].size(), 1u);
  EXPECT_EQ(rows[0]["snapshots"].size(), 1u);
  // The three keys are the ones checked just above, so a field added to the row fails here.
  EXPECT_EQ(rows[0].size(), 3u);

  // The whole object is compared, so a field that is added, dropped or moved fails the test. The
  // weight, description and progress summary were not set above and show their defaults.
  EXPECT_EQ(built["storylines"], ordered_json({{{"id", "sl1"},
                                                {"storyline_type", "revenge"},
                                                {"status", "active"},
                                                {"estimated_chapter_start", 1},
                                                {"estimated_chapter_end", 40},
                                                {"name", "复仇"},
                                                {"description", ""},
                                                {"role", "sub"},
                                                {"parent_id", "sl0"},
                                                {"chapter_weight", 1.0},
                                                {"progress_summary", ""}}}));
  EXPECT_EQ(built["confluence_points"], ordered_json({{{"id", "cp1"},
                                                       {"source_storyline_id", "sl1"},
                                                       {"target_storyline_id", "sl0"},
                                                       {"target_chapter", 30},
                                                       {"merge_type", "absorb"},
                                                       {"context_summary", "复仇线并入主线"},
                                                       {"pre_reveal_hint", ""},
                                                       {"behavior_guards", {"不提前揭露"}},
                                                       {"resolved", false}}}));
  // Enumerations leave the domain in different forms: the tension level kHigh becomes the number
  // 7, while the point type kClimax becomes the text "climax".
  EXPECT_EQ(built["plot_arc"], ordered_json({{"id", "arc1"},
                                             {"novel_id", "n1"},
                                             {"key_points",
                                              {{{"chapter_number", 5},
                                                {"tension", 7},
                                                {"description", "决战"},
                                                {"point_type", "climax"}}}}}));
  EXPECT_EQ(built["knowledge"]["premise_lock"], "复仇不是终点");
  ASSERT_EQ(built["knowledge"]["chapters"].size(), 1u);
  EXPECT_EQ(built["knowledge"]["chapters"][0]["beat_sections"], ordered_json({"起", "承"}));
  ASSERT_EQ(built["foreshadow_ledger"].size(), 1u);
  const ordered_json& ledger = built["foreshadow_ledger"][0];
  EXPECT_EQ(ledger["question"], "师兄为何背叛");
  EXPECT_TRUE(ledger["consumed_at_chapter"].is_null());
  // The test does not choose this time, so it can check only that one is present.
  EXPECT_FALSE(ledger["created_at"].get<std::string>().empty());
  EXPECT_EQ(ledger.size(), 7u);
}

TEST_F(WorkbenchDatabaseStepTest, ABareBookAnUnreadableSnapshotTableAndAnUnknownBook) {
  add_novel("bare");
  const ordered_json bare = bundle("bare");
  // With no chapters at all the maximum is 1 and not 0, so the chronicle's range is never empty.
  EXPECT_EQ(bare["chronicles"]["max_chapter_in_book"], 1);
  EXPECT_EQ(bare["chapters_digest"], ordered_json::array());
  // A missing plot arc is null, whereas a missing list such as the digest above is an empty array.
  // Callers have to tell the two apart.
  EXPECT_TRUE(bare["plot_arc"].is_null());
  EXPECT_EQ(bare["sandbox"]["bible_character_count"], 0);
  EXPECT_EQ(bare["macro"]["narrative_event_count"], 0);
  EXPECT_EQ(bare["knowledge_graph"],
            ordered_json({{"total_triples", 0}, {"by_source", ordered_json::object()}}));

  // The timeline notes still place their events when the snapshots cannot
  // be read at all.
  add_novel("noted");
  domain::bible::Bible bible("noted-bible", domain::NovelId("noted"));
  bible.add_timeline_note(domain::bible::TimelineNote("tn1", "初遇", "第2章"));
  bibles_->save(bible);
  // Dropping the table makes the snapshot read fail instead of finding no rows. It comes after the
  // bare book was read, because the table stays gone for each later bundle in this test.
  exec("DROP TABLE novel_snapshots");
  const ordered_json noted = bundle("noted");
  ASSERT_FALSE(noted.contains("error")) << noted.dump();
  ASSERT_EQ(noted["chronicles"]["rows"].size(), 1u);
  EXPECT_EQ(noted["chronicles"]["rows"][0]["chapter_index"], 2);
  // The failed read appears as an empty list inside the row, so the row keeps its shape and the
  // note's event keeps its place at chapter 2.
  EXPECT_EQ(noted["chronicles"]["rows"][0]["snapshots"], ordered_json::array());

  // An unknown book gets an error map of just these two keys, with none of the sections a bare
  // book still has.
  EXPECT_EQ(bundle("ghost"), ordered_json({{"error", "novel_not_found"}, {"novel_id", "ghost"}}));
  // Nothing past the lookup is read for an unknown book.
  const WorkbenchDatabaseSlices ghost = read_workbench_database_slices("ghost", stores());
  EXPECT_FALSE(ghost.novel_found);
}

}  // namespace
}  // namespace vellumor::application::workbench
