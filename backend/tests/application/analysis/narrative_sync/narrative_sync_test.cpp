/*
 * Runs the chapter sync that follows a save against a real database and a fake model server, then
 * reads back what was stored. The fixture registers the queue's handlers, points the provider at
 * the fake server and hands the sync raw pointers to its own stores. A typical test sets the
 * extraction reply, adds a chapter row, calls sync() and compares flags and tables; sync() waits
 * for idle() before it returns, so queued writes have landed by then. Other tests call one step
 * directly, such as foreshadow persistence, debt updates, the storyline writer or the plot point
 * step.
 */
#include "application/analysis/narrative_sync/narrative_sync.h"

#include <gtest/gtest.h>

#include "application/analysis/analysis_fixture.h"
#include "application/analysis/narrative_sync/sync_extras.h"
#include "application/analysis/narrative_sync/sync_foreshadowing.h"
#include "application/analysis/narrative_sync/sync_storylines.h"
#include "application/indexing/chapter_indexing_service.h"
#include "application/knowledge/knowledge_service.h"
#include "application/memory/narrative_memory_service.h"
#include "application/novels/write_barrier.h"
#include "fake_model_server/damage.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/embeddings/local_embedding_service.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_causal_edge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/vectors/file_vector_store.h"
#include "support/temp_dir.h"

namespace vellumor::application::narrative {
namespace {

// A real database file with its writer running, every store of the sync over
// it, and the fake model server answering the extraction and the tension score.
class NarrativeSyncTest : public AnalysisTest {
 protected:
  void SetUp() override {
    // The base class goes first because db_ and queue() are used right below.
    AnalysisTest::SetUp();
    persistence::register_storyline_progress_handler();
    persistence::register_persistence_handlers(queue(), *db_);
    llm::Settings settings;
    settings.api_key = "sk-test-0123456789";
    settings.base_url = server_.base_url() + "/v1";
    settings.default_model = "fake-model";
    // Makes the provider post to the chat completions path, the one route the fake server is given
    // here. The base URL already ends in /v1, which completes that path.
    settings.use_legacy_chat_completions = true;
    model_ = std::make_unique<llm::OpenAIProvider>(settings);
    // The handler captures this and reads the reply members when a request arrives, so a test can
    // change a reply between two syncs without registering the route again.
    server_.on("POST", "/v1/chat/completions", [this](const fake_model::RecordedRequest& request) {
      // Extraction requests are told apart by a phrase of their prompt, and whatever lacks it gets
      // the tension reply. If that phrase changes in the prompt, extraction would be answered with
      // tension scores and these tests would fail.
      const bool extraction = request.body.find("章末叙事同步员") != std::string::npos;
      if (extraction && damaged_extraction_)
        return fake_model::damage::chat_reply(*damaged_extraction_, false);
      const std::string answer = extraction ? extraction_reply_ : tension_reply_;
      return fake_model::Reply::json(fake_model::wire::chat_answer(answer));
    });
    vectors_ = std::make_shared<vectors::FileVectorStore>(vector_dir_.path());
    indexing_ = std::make_unique<ChapterIndexingService>(
        vectors_, std::make_shared<llm::LocalEmbeddingService>());
    stores_ = std::make_unique<Stores>(*db_);
  }
  void TearDown() override {
    // Pending writes are waited for first, and the stores, which were built from *db_, are
    // released before the base class takes the database down.
    idle();
    stores_.reset();
    AnalysisTest::TearDown();
  }

  // Gathers plain pointers to objects the fixture owns. The result owns nothing and must not
  // outlive the test. The registry and the gateway come from the base fixture.
  NarrativeSyncStores stores() {
    NarrativeSyncStores s;
    s.llm = model_.get();
    s.knowledge = &stores_->knowledge;
    s.db = db_.get();
    s.indexing = indexing_.get();
    s.triples = &stores_->triples;
    s.foreshadowing = &stores_->foreshadowing;
    s.storylines = &stores_->storylines;
    s.chapters = &stores_->chapters;
    s.plot_arcs = &stores_->arcs;
    s.events = &stores_->events;
    s.causal_edges = &stores_->edges;
    s.character_states = &stores_->states;
    s.debts = &stores_->debts;
    s.bibles = &stores_->bibles;
    s.story_nodes = &stores_->nodes;
    s.memory = &stores_->memory;
    s.registry = registry_.get();
    s.gateway = gateway_.get();
    return s;
  }
  // Inserts the row directly and commits, without going through the queue, so the chapter exists
  // before a sync looks for it. No tension columns are given, so they keep their defaults until
  // the sync writes a score.
  void add_chapter(int number, const std::string& content) {
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content) VALUES (?, 'n1', ?, ?, ?)",
        nlohmann::json::array({"n1-c" + std::to_string(number), number, "章", content}));
    connection.commit();
  }
  // The flags are taken as the sync returns them, and the wait comes after. Reading tables without
  // that wait could miss writes still in the queue.
  Json sync(int number, const std::string& content) {
    Json flags = sync_chapter_narrative_after_save("n1", number, content, stores());
    idle();
    return flags;
  }
  // A query without a row gives a null JSON value. Indexing that by column name yields null again,
  // so a missing row fails the comparison instead of crashing the test.
  nlohmann::json one(const std::string& sql) {
    const auto row = db_->fetch_one(sql);
    return row ? *row : nlohmann::json();
  }
  void plant(int chapter, const std::string& description, domain::ImportanceLevel importance,
             std::optional<int> due = std::nullopt) {
    auto registry = *stores_->foreshadowing.get_by_novel_id(domain::NovelId("n1"));
    // The id is the current number of entries, so the first planted one is f-0. The idle() at the
    // end lets the next call load a registry that already holds this entry and take the next
    // number.
    registry.register_(domain::Foreshadowing("f-" + std::to_string(registry.foreshadowing_count()),
                                             chapter, description, importance,
                                             domain::ForeshadowingStatus::kPlanted, due));
    stores_->foreshadowing.save(registry);
    idle();
  }
  // Counts unresolved entries, so one that was consumed or given up no longer counts.
  std::size_t planted() {
    return stores_->foreshadowing.get_by_novel_id(domain::NovelId("n1"))->get_unresolved().size();
  }

  fake_model::FakeModelServer server_;
  std::unique_ptr<llm::OpenAIProvider> model_;
  std::string extraction_reply_ = "{}";
  std::optional<fake_model::damage::Damaged>
      damaged_extraction_;  // set: the extraction answers this instead
  // The tests expect a composite of 61.0 from these three, while their plain mean would be 60, so
  // the parts do not weigh the same.
  std::string tension_reply_ =
      R"({"plot_tension": 70, "emotional_tension": 60, "pacing_tension": 50})";
  TempDir vector_dir_;
  std::shared_ptr<vectors::FileVectorStore> vectors_;
  std::unique_ptr<ChapterIndexingService> indexing_;
  // The stores over the test's database, built once it is open.
  struct Stores {
    // Members are initialized in the order of their declaration, not of this list. knowledge_store
    // has to stay declared before knowledge and memory_store before memory, because the services
    // are constructed from them.
    explicit Stores(persistence::DatabaseConnection& db)
        : knowledge_store(db),
          knowledge(knowledge_store),
          triples(db),
          foreshadowing(db),
          storylines(db),
          chapters(db),
          arcs(db),
          events(db),
          edges(db),
          states(db),
          debts(db),
          bibles(db),
          nodes(db),
          memory_store(db),
          memory(memory_store) {}
    persistence::SqliteKnowledgeRepository knowledge_store;
    KnowledgeService knowledge;
    persistence::SqliteTripleRepository triples;
    persistence::SqliteForeshadowingRepository foreshadowing;
    persistence::SqliteStorylineRepository storylines;
    persistence::SqliteChapterRepository chapters;
    persistence::SqlitePlotArcRepository arcs;
    persistence::SqliteNarrativeEventRepository events;
    persistence::SqliteCausalEdgeRepository edges;
    persistence::SqliteCharacterStateRepository states;
    persistence::SqliteNarrativeDebtRepository debts;
    persistence::SqliteBibleRepository bibles;
    persistence::SqliteStoryNodeRepository nodes;
    persistence::SqliteNarrativeMemoryRepository memory_store;
    memory::NarrativeMemoryServiceImpl memory;
  };
  std::unique_ptr<Stores> stores_;
};

TEST_F(NarrativeSyncTest, OneSyncWritesEveryStore) {
  add_chapter(1, "林岚在城门倒塌后入城。");
  // The first planted entry gets the id f-0, which is looked up again below. Its text is repeated
  // word for word in consumed_foreshadows.
  plant(1, "井底藏着断剑", domain::ImportanceLevel::kHigh);
  // An edge of an earlier chapter and its open debt: this chapter reaches its target.
  stores_->edges.save(
      domain::CausalEdge("e-old", "n1", "地震", 0, domain::CausalType::kCauses, "城门倒塌"));
  stores_->debts.save(domain::NarrativeDebt("d-old", "n1", domain::DebtType::kCausalChain,
                                            "地震 → 城门倒塌", 1, 11, 3));
  idle();
  // The reply carries something for nearly every store, plus some values that need correcting: a
  // triple with a subject alone, a resolve offset of 100 and a scar intensity of 12. It holds no
  // storyline progress, yet a main line is still expected at the end.
  extraction_reply_ =
      Json{
          {"summary", "林岚在城门倒塌后入城，寻得断剑。"},
          {"key_events", "入城；寻剑"},
          {"relation_triples",
           {{{"subject", "林岚"}, {"predicate", "持有"}, {"object", "断剑"}},
            {{"subject", "缺字段"}}}},
          {"foreshadow_hints",
           {{{"description", "黑衣人袖口的火纹"},
             {"suggested_resolve_offset", 100},
             {"importance", "high"}}}},
          {"consumed_foreshadows", {"井底藏着断剑"}},
          {"dialogues", {{{"speaker", "林岚"}, {"content", "剑在这里。"}, {"context", "井边"}}}},
          {"timeline_events", {{{"event", "入城"}, {"description", "黄昏"}}}},
          {"causal_edges",
           {{{"source_event", "寻得断剑"},
             {"target_event", "剑主现身"},
             {"strength", 0.95},
             {"involved_characters", "林岚"}}}},
          {"character_mutations",
           {{{"character_name", "林岚"},
             {"mutation_type", "scar"},
             {"source_event", "城门倒塌"},
             {"impact_or_description", "怕巨响"},
             {"intensity", 12},
             {"sensitivity_tags_or_priority", {"巨响"}}},
            {{"character_name", "林岚"},
             {"mutation_type", "motivation"},
             {"impact_or_description", "找到剑主"},
             {"sensitivity_tags_or_priority", 9}}}},
          {"character_states", {{{"character_name", "林岚"}, {"mental_state", "警惕"}}}},
      }
          .dump();

  const Json flags = sync(1, "林岚在城门倒塌后入城。");

  // The whole object is compared, so a flag added to the sync or renamed there must be changed
  // here too.
  EXPECT_EQ(flags, (Json{{"vector_stored", true},
                         {"foreshadow_stored", true},
                         {"triples_extracted", true},
                         {"causal_edges_stored", true},
                         {"character_mutations_stored", true},
                         {"memory_atoms_stored", true},
                         {"debt_updated", true},
                         {"bundle_extracted", true},
                         {"tension_composite", 61.0}}));
  const auto entry = stores_->knowledge.get_chapter_summary("n1", 1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->sync_status, "synced");
  // The reply has no open threads, and this placeholder is stored in their place.
  EXPECT_EQ(entry->open_threads, "无");
  // Two triples were sent, but the one with just a subject is dropped, which leaves a count of 1.
  // With a single row MIN simply reads its value.
  EXPECT_EQ(one("SELECT COUNT(*) AS n, MIN(source_type) AS s, MIN(confidence) AS c FROM triples "
                "WHERE novel_id = 'n1'"),
            (nlohmann::json{{"n", 1}, {"s", "autopilot_extract"}, {"c", 0.5}}));
  const auto registry = *stores_->foreshadowing.get_by_novel_id(domain::NovelId("n1"));
  // The consumed text closed the entry planted above, so the one still unresolved is the new hint.
  EXPECT_EQ(registry.get_by_id("f-0")->resolved_in_chapter(), 1);
  const auto unresolved = registry.get_unresolved();
  ASSERT_EQ(unresolved.size(), 1u);
  // The offset of 100 is limited to 30 and added to chapter 1, giving 31.
  EXPECT_EQ(unresolved[0].suggested_resolve_chapter(), 31);
  EXPECT_EQ(unresolved[0].importance(), domain::ImportanceLevel::kHigh);
  // Step 12 closed the old edge; step 15 settled its debt.
  EXPECT_EQ(one("SELECT is_resolved, resolved_chapter FROM causal_edges WHERE id = 'e-old'"),
            (nlohmann::json{{"is_resolved", 1}, {"resolved_chapter", 1}}));
  EXPECT_EQ(
      one("SELECT resolved_chapter FROM narrative_debts WHERE id = 'd-old'")["resolved_chapter"],
      1);
  // Two new debts have importance 4, one from the edge of strength 0.95 and one from the
  // motivation of priority 9. The old debt has importance 3 and is resolved, so it fails both
  // conditions.
  EXPECT_EQ(one("SELECT COUNT(*) AS n FROM narrative_debts WHERE novel_id = 'n1' AND "
                "resolved_chapter IS NULL "
                "AND importance = 4")["n"],
            2);
  const auto state = stores_->states.get("林岚", "n1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->current_state_summary, "警惕");  // the end state after the mutations
  ASSERT_EQ(state->scars.size(), 1u);
  // The reply said 12; the stored intensity stops at 10.
  EXPECT_EQ(state->scars[0].intensity, 10);
  EXPECT_EQ(state->motivations.size(), 1u);
  // The event gave no time of its own, so the chapter label is used.
  EXPECT_EQ(one("SELECT time_point FROM bible_timeline_notes WHERE novel_id = 'n1'")["time_point"],
            "第1章");
  EXPECT_EQ(
      one("SELECT COUNT(*) AS n FROM novel_snapshots WHERE novel_id = 'n1' AND name = '第1章完成'")
          ["n"],
      1);
  // A dialogue becomes an event whose summary joins speaker and content; the context 井边 is left
  // out of it.
  EXPECT_EQ(
      one("SELECT event_summary FROM narrative_events WHERE novel_id = 'n1'")["event_summary"],
      "林岚: 剑在这里。");
  // Without storyline progress in the reply, the first chapter still begins a main line. It runs
  // from chapter 1 to 1 + 20 = 21, as this book sets no nearer end.
  const auto lines = stores_->storylines.get_by_novel_id(domain::NovelId("n1"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].name, "主线");
  EXPECT_EQ(lines[0].estimated_chapter_start, 1);
  EXPECT_EQ(lines[0].estimated_chapter_end, 21);
  EXPECT_EQ(one("SELECT tension_score, plot_tension, emotional_tension, pacing_tension FROM "
                "chapters WHERE number = 1"),
            (nlohmann::json{{"tension_score", 61.0},
                            {"plot_tension", 70.0},
                            {"emotional_tension", 60.0},
                            {"pacing_tension", 50.0}}));
  // The query is embedded with the same kind of service that indexed the chapter, so the vectors
  // are comparable. Up to 5 hits are asked for, and the single one returned shows that one entry
  // was stored.
  const auto hits = vectors_->search(ChapterIndexingService::collection_name("n1"),
                                     llm::LocalEmbeddingService().embed("林岚入城"), 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].payload.value("kind", ""), "chapter_summary");
  EXPECT_GE(
      count("SELECT COUNT(*) FROM memory_atoms WHERE novel_id = 'n1' AND status = 'candidate'"), 5);
}

// Tension is scored by a request of its own, so it still arrives at 61.0 while the flags that
// depend on the bundle stay false. The chapter keeps a draft entry with placeholder text instead
// of having none.
TEST_F(NarrativeSyncTest, AReplyWithoutJsonIsAFailedExtraction) {
  add_chapter(2, "一章正文。");
  extraction_reply_ = "这一章写得很好，没有可以提取的内容。";
  const Json flags = sync(2, "一章正文。");
  EXPECT_FALSE(flags["bundle_extracted"]);
  EXPECT_FALSE(flags["triples_extracted"]);
  EXPECT_FALSE(flags["foreshadow_stored"]);
  EXPECT_FALSE(flags["debt_updated"]);
  EXPECT_EQ(flags["tension_composite"], 61.0);
  const auto entry = stores_->knowledge.get_chapter_summary("n1", 2);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->sync_status, "draft");
  EXPECT_EQ(entry->key_events, "（未提取）");
}

// An answer that holds no bundle learnt nothing: never a "synced" entry, no
// triples. One wrapper key or a list around the bundle alone loses nothing
// and is read through.
TEST_F(NarrativeSyncTest, AnAnswerWithoutTheBundleIsAFailedExtraction) {
  using fake_model::damage::Mode;
  // OBJECT is a placeholder that the loop below swaps for a name unique to the chapter.
  const std::string bundle =
      Json{{"summary", "林岚入城，寻得断剑。"},
           {"relation_triples",
            {{{"subject", "林岚"}, {"predicate", "持有"}, {"object", "OBJECT"}}}},
           {"foreshadow_hints", {{{"description", "黑衣人袖口的火纹"}, {"importance", "high"}}}},
           {"character_states", {{{"character_name", "林岚"}, {"mental_state", "警惕"}}}}}
          .dump();
  struct Case {
    const char* name;
    std::vector<Mode> modes;
    std::string clean;
    bool extracted;
  };
  // The damage modes are applied to the clean text, and the last field says whether a bundle can
  // still be read from it. A single wrapper or sloppy syntax is recoverable. A truncated answer,
  // an object with none of the expected fields and a list of two bundles count as failures, the
  // last although both its items are complete.
  const Case kCases[] = {
      {"the bundle under one wrapper key", {Mode::kWrapperKey}, bundle, true},
      {"the bundle alone in a list", {Mode::kListForObject}, bundle, true},
      {"sloppy JSON with chat wrapping", {Mode::kSloppyJson, Mode::kPreambleSignOff}, bundle, true},
      {"cut at the token limit", {Mode::kCutAtLength}, bundle, false},
      {"an object without any asked-for field", {}, R"({"chapter": 5, "verdict": "很好"})", false},
      {"a wrapper around something else", {Mode::kWrapperKey}, R"({"verdict": "很好"})", false},
      {"a list of two bundles", {}, "[" + bundle + ", " + bundle + "]", false},
  };
  // Incremented before use, so the cases run on chapters 11 to 17 and cannot see one another's
  // entries.
  int chapter = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++chapter;
    add_chapter(chapter, "林岚入城。");
    // Each chapter its own triple, so that none is merged into an earlier one.
    std::string clean = c.clean;
    // The case with two bundles contains OBJECT twice, so the search repeats until none is left.
    // It may start again from the front because the replacement does not contain the word, and the
    // loop therefore ends.
    for (auto at = clean.find("OBJECT"); at != std::string::npos; at = clean.find("OBJECT")) {
      clean.replace(at, 6, "断剑" + std::to_string(chapter));
    }
    // Takes precedence over extraction_reply_ in the server's handler, while tension requests are
    // answered as usual.
    damaged_extraction_ = fake_model::damage::apply(c.modes, clean);
    const Json flags = sync(chapter, "林岚入城。");
    EXPECT_EQ(flags["bundle_extracted"], c.extracted);
    EXPECT_EQ(flags["triples_extracted"], c.extracted);
    EXPECT_EQ(flags["foreshadow_stored"], c.extracted);
    const auto entry = stores_->knowledge.get_chapter_summary("n1", chapter);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->sync_status, c.extracted ? "synced" : "draft");
    // A failed extraction stores an empty summary, so nothing from the unreadable answer is passed
    // on as knowledge.
    EXPECT_EQ(entry->summary, c.extracted ? "林岚入城，寻得断剑。" : "");
    // Counted by chapter number, because triples of the earlier successful cases remain in the
    // table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE novel_id = 'n1' AND chapter_number = " +
                    std::to_string(chapter)),
              c.extracted ? 1 : 0);
  }
}

TEST_F(NarrativeSyncTest, BlankTextCallsNothing) {
  // Called without the sync() helper, since no write is expected that would need waiting for.
  // Equality with the initial flags, together with the request count of 0, shows that the call
  // stopped before doing any work.
  const Json flags = sync_chapter_narrative_after_save("n1", 3, "  \n ", stores());
  EXPECT_EQ(flags, initial_sync_flags());
  EXPECT_EQ(server_.count("/v1/chat/completions"), 0u);
}

TEST_F(NarrativeSyncTest, LongChapterIsSentAsItsOpeningAndTheMark) {
  std::string content;
  // Each character takes three bytes in UTF-8, so these are 30000 characters in 90000 bytes. The
  // limit of 24000 counts characters.
  for (int i = 0; i < 30000; ++i) content += "字";
  add_chapter(4, content);
  sync(4, content);
  const auto requests = server_.requests("/v1/chat/completions");
  ASSERT_FALSE(requests.empty());
  // The messages are compared as dumped JSON, where a line break appears as a backslash and an n.
  // That is why the expected text below doubles its backslashes.
  const std::string body = requests[0].json()["messages"].dump();
  std::string expected;
  for (int i = 0; i < 24000; ++i) expected += "字";
  EXPECT_NE(body.find(expected + "\\n\\n…（正文过长已截断）"), std::string::npos);
  // A run of 24001 must not occur, which proves that the cut falls exactly at the limit and not
  // somewhere after it.
  EXPECT_EQ(body.find(expected + "字"), std::string::npos);
}

TEST_F(NarrativeSyncTest, ForeshadowBudgets) {
  struct Case {
    const char* name;
    int pending_before;
    int hints;
    std::size_t planted_after;
  };
  // Two limits work together: at most 2 new entries for a chapter and at most 15 unresolved in
  // total. From 0, five hints give 2; from 14, three hints give 15, as just one place is free;
  // from 15 nothing is added.
  const Case kCases[] = {{"two per chapter", 0, 5, 2},
                         {"one short of the cap", 14, 3, 15},
                         {"cap reached", 15, 3, 15}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so the registry is emptied first. Otherwise the entries of the
    // previous case would count toward the cap.
    db_->get_connection().execute("DELETE FROM novel_foreshadow_registry");
    db_->get_connection().commit();
    for (int i = 0; i < c.pending_before; ++i)
      plant(1, "旧伏笔" + std::to_string(i), domain::ImportanceLevel::kHigh);
    Json hints = Json::array();
    // Hints are passed in the wrapped form, with the text under data and a pending status.
    for (int i = 0; i < c.hints; ++i)
      hints.push_back(Json{{"data", "新伏笔" + std::to_string(i)}, {"status", "pending"}});
    persist_bundle_foreshadows("n1", 3, Json{{"foreshadow_hints", hints}}, stores_->foreshadowing);
    EXPECT_EQ(planted(), c.planted_after);
  }
}

TEST_F(NarrativeSyncTest, TtlDowngradeRunsOnEveryTenthChapterOnly) {
  plant(5, "路人的一句闲话", domain::ImportanceLevel::kLow);
  // This text matches no planted entry, so when the count drops below it is the sweep that removed
  // the entry and not a consumption.
  const Json consumed = Json{{"consumed_foreshadows", Json::array({"无关的文字"})}};
  // Chapter 41 comes before 40 on purpose: by 41 the entry is 36 chapters old and still stays,
  // while at 40, a multiple of ten, it goes at an age of 35. The chapter number triggers the
  // sweep, not the age alone.
  persist_bundle_foreshadows("n1", 41, consumed, stores_->foreshadowing);
  EXPECT_EQ(planted(), 1u);
  persist_bundle_foreshadows("n1", 40, consumed, stores_->foreshadowing);
  EXPECT_EQ(planted(), 0u);
}

TEST_F(NarrativeSyncTest, DebtThresholds) {
  // The values sit on both sides of the thresholds. Strength 0.59 creates no debt and 0.6 does;
  // priority 6 creates none and 7 does. Motivation with a capital letter and the priority 9 given
  // as text are accepted as well.
  const Json bundle = {{"causal_edges",
                        {{{"source_event", "甲"}, {"target_event", "a"}, {"strength", 0.59}},
                         {{"source_event", "乙"}, {"target_event", "b"}, {"strength", 0.6}},
                         {{"source_event", "丙"}, {"target_event", "c"}, {"strength", 0.85}},
                         {{"source_event", "丁"}, {"target_event", "d"}, {"strength", 0.95}}}},
                       {"character_mutations",
                        {{{"character_name", "林岚"},
                          {"mutation_type", "motivation"},
                          {"impact_or_description", "六"},
                          {"sensitivity_tags_or_priority", 6}},
                         {{"character_name", "林岚"},
                          {"mutation_type", "Motivation"},
                          {"impact_or_description", "七"},
                          {"sensitivity_tags_or_priority", 7}},
                         {{"character_name", "林岚"},
                          {"mutation_type", "motivation"},
                          {"impact_or_description", "九"},
                          {"sensitivity_tags_or_priority", "9"}}}}};
  // Five debts are new: three from the edges of 0.6, 0.85 and 0.95, and two from the motivations
  // of 7 and 9.
  EXPECT_EQ(update_narrative_debts("n1", 10, bundle, stores_->debts, nullptr), 5);
  idle();
  std::map<std::string, std::pair<int, int>> found;  // description -> importance, due
  for (const auto& debt : stores_->debts.get_by_novel("n1"))
    found[debt.description] = {debt.importance, *debt.due_chapter};
  EXPECT_EQ(found.count("甲 → a"), 0u);
  // Due chapters count from chapter 10: 10 more for importance 2, 15 more for the two stronger
  // edges and 20 more for motivations. A description that is missing from the map would be
  // inserted here as a pair of zeros and fail the comparison.
  EXPECT_EQ(found["乙 → b"], std::make_pair(2, 20));
  EXPECT_EQ(found["丙 → c"], std::make_pair(3, 25));
  EXPECT_EQ(found["丁 → d"], std::make_pair(4, 25));
  EXPECT_EQ(found.count("林岚的执念: 六"), 0u);
  EXPECT_EQ(found["林岚的执念: 七"], std::make_pair(3, 30));
  EXPECT_EQ(found["林岚的执念: 九"], std::make_pair(4, 30));
  // Due at 20: overdue from chapter 21, not at 20.
  update_narrative_debts("n1", 20, Json::object(), stores_->debts, nullptr);
  idle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM narrative_debts WHERE is_overdue = 1"), 0);
  // An empty bundle brings no edges or motivations, so this call is about the overdue mark. At
  // chapter 21 just 乙 → b is past its due chapter 20; the others are due at 25 and 30.
  update_narrative_debts("n1", 21, Json::object(), stores_->debts, nullptr);
  idle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM narrative_debts WHERE is_overdue = 1"), 1);
}

TEST_F(NarrativeSyncTest, StorylineRowsMergeWithoutTakingAStepBack) {
  // The stored line is further along than the row written below: it stands at milestone 2 and ends
  // at chapter 30, against milestone 0 and chapter 20.
  domain::Storyline ahead("s1", domain::NovelId("n1"), domain::StorylineType::kMainPlot,
                          domain::StorylineStatus::kActive, 1, 30, {}, 2);
  ahead.name = "主线";
  domain::Storyline done("s2", domain::NovelId("n1"), domain::StorylineType::kRomance,
                         domain::StorylineStatus::kCompleted, 1, 40);
  done.name = "感情线";
  stores_->storylines.save(ahead);
  stores_->storylines.save(done);
  QueuedStorylineWriter writer(*db_);
  // Rows built before the direct changes above, arriving after them.
  writer.write("n1", {Json{{"id", "s1"},
                           {"current_milestone_index", 0},
                           {"last_active_chapter", 9},
                           {"progress_summary", "推进"},
                           {"estimated_chapter_end", 20}},
                      Json{{"id", "s2"}, {"status", "active"}, {"estimated_chapter_end", 12}},
                      Json{{"name", "新线"}, {"role", "dark"}, {"storyline_type", "growth"}}});
  const auto s1 = *stores_->storylines.get_by_id("s1");
  // The milestone and the end chapter keep the larger value, while the summary and the last active
  // chapter are taken from the row.
  EXPECT_EQ(s1.current_milestone_index, 2);
  EXPECT_EQ(s1.estimated_chapter_end, 30);
  EXPECT_EQ(s1.progress_summary, "推进");
  EXPECT_EQ(s1.last_active_chapter, 9);
  const auto s2 = *stores_->storylines.get_by_id("s2");
  // A completed line is not reopened by a row that still says active, and its end stays at 40
  // instead of dropping to 12.
  EXPECT_EQ(s2.status, domain::StorylineStatus::kCompleted);
  EXPECT_EQ(s2.estimated_chapter_end, 40);
  const auto all = stores_->storylines.get_by_novel_id(domain::NovelId("n1"));
  ASSERT_EQ(all.size(), 3u);
  bool created = false;
  for (const auto& line : all)
    created = created || (line.name == "新线" && line.role == domain::StorylineRole::kDark);
  EXPECT_TRUE(created);
}

TEST_F(NarrativeSyncTest, ProgressThenRangeInOneChapter) {
  // The line is planned to end at chapter 10 but is still in play at chapter 12, so progress and
  // range both have to change in one sync.
  domain::Storyline ending("s1", domain::NovelId("n1"), domain::StorylineType::kMainPlot,
                           domain::StorylineStatus::kActive, 1, 10);
  ending.name = "北境之战";
  stores_->storylines.save(ending);
  add_chapter(12, "北境之战终于解决。");
  extraction_reply_ =
      Json{{"summary", "北境之战落下帷幕"},
           {"storyline_progress",
            {{{"type", "主线"}, {"arc_label", "北境之战"}, {"description", "北境之战解决"}},
             {{"type", "感情线"}, {"description", "两人和解"}}}}}
          .dump();
  sync(12, "北境之战终于解决。");
  const auto s1 = *stores_->storylines.get_by_id("s1");
  EXPECT_EQ(s1.status, domain::StorylineStatus::kCompleted);
  // The end moves from 10 to 12, the chapter in which the line was resolved. A line that stays
  // active would get extra chapters beyond the current one.
  EXPECT_EQ(s1.estimated_chapter_end, 12);
  EXPECT_EQ(s1.last_active_chapter, 12);
  EXPECT_EQ(s1.progress_summary, "北境之战解决");
  EXPECT_EQ(stores_->storylines.get_by_novel_id(domain::NovelId("n1")).size(),
            2u);  // the romance line was created
}

// A book of 14 chapters: the main line its first chapter begins, a line a
// later chapter begins and one it extends all end with the book.
TEST_F(NarrativeSyncTest, StorylinesTheSyncBeginsOrExtendsEndWithTheBook) {
  auto& connection = db_->get_connection();
  // Gives the book a length, which then limits the end of its storylines.
  connection.execute("UPDATE novels SET target_chapters = 14 WHERE id = 'n1'");
  connection.commit();
  add_chapter(1, "渡口起雾。");
  extraction_reply_ = Json{{"summary", "渡口起雾"}}.dump();
  sync(1, "渡口起雾。");
  auto lines = stores_->storylines.get_by_novel_id(domain::NovelId("n1"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].name, "主线");
  // The usual 1 + 20 = 21 would run past the book, so the end is held at 14.
  EXPECT_EQ(lines[0].estimated_chapter_end, 14);

  // Ends at chapter 10, so progress in chapter 12 has to extend it. The romance item in the same
  // reply matches no line and begins a new one.
  domain::Storyline short_line("s1", domain::NovelId("n1"), domain::StorylineType::kMystery,
                               domain::StorylineStatus::kActive, 2, 10);
  short_line.name = "旧信之谜";
  stores_->storylines.save(short_line);
  add_chapter(12, "旧信又被翻出。");
  extraction_reply_ =
      Json{{"summary", "旧信又被翻出"},
           {"storyline_progress",
            {{{"type", "支线"}, {"arc_label", "旧信之谜"}, {"description", "旧信又被翻出"}},
             {{"type", "感情线"}, {"description", "两人重逢"}}}}}
          .dump();
  sync(12, "旧信又被翻出。");
  lines = stores_->storylines.get_by_novel_id(domain::NovelId("n1"));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line.name);
    EXPECT_LE(line.estimated_chapter_end, 14);
    // Holding the end to the length of the book must not push it before the start. The romance
    // line begins at chapter 12 and would run beyond 14 without the limit.
    EXPECT_GE(line.estimated_chapter_end, line.estimated_chapter_start);
  }
  EXPECT_EQ(stores_->storylines.get_by_id("s1")->estimated_chapter_end,
            14);  // 12 + 5 past the book
}

}  // namespace
}  // namespace vellumor::application::narrative

namespace vellumor::application::narrative {
namespace {

// A chapter row that was never scored holds the column default; the plot arc
// takes no rise from it ("张力从 50 跃升至 80" would be invented).
TEST_F(NarrativeSyncTest, AnUnscoredChapterStartsNoPlotPoint) {
  auto& connection = db_->get_connection();
  // The rows are inserted without tension columns, so all four begin with the defaults. The update
  // after it fills the four tension columns of chapter 3, which marks it as scored.
  connection.execute(
      "INSERT INTO chapters (id, novel_id, number, content) VALUES ('u1', 'n1', 1, '一'), ('u2', "
      "'n1', 2, '二'), "
      "('u3', 'n1', 3, '三'), ('u4', 'n1', 4, '四')");
  // Chapter 3 was scored 50 by the model: that one is a real 50.
  connection.execute(
      "UPDATE chapters SET tension_score = 50, plot_tension = 50, emotional_tension = 50, "
      "pacing_tension = 50 "
      "WHERE id = 'u3'");
  connection.commit();
  // The lookup goes to the chapter just before the one given: 2 finds the unscored chapter 1 and
  // gets nothing, while 4 finds chapter 3 and its score of 50.
  EXPECT_EQ(previous_chapter_tension(*db_, "n1", 2), std::nullopt);
  EXPECT_EQ(previous_chapter_tension(*db_, "n1", 4), 50.0);

  // Both calls pass a tension of 80. For chapter 2 there is no earlier score to compare with and
  // nothing is recorded; for chapter 4 the rise from 50 to 80 adds the single point expected
  // below.
  auto_generate_plot_point(*db_, stores_->arcs, "n1", 2, 80);
  auto_generate_plot_point(*db_, stores_->arcs, "n1", 4, 80);
  idle();
  const auto arc = stores_->arcs.get_by_novel_id(domain::NovelId("n1"));
  ASSERT_TRUE(arc.has_value());
  ASSERT_EQ(arc->key_points.size(), 1u);
  EXPECT_EQ(arc->key_points[0].chapter_number(), 4);
}

}  // namespace
}  // namespace vellumor::application::narrative
