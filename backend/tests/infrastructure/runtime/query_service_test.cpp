// The status and workbench reads: from the typed record, a raw record, and the
// database when memory has nothing.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/runtime/query/query_service.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

namespace vellumor::runtime {
namespace {

// Gives each test a real database and an in-memory shared dictionary, with one QueryService
// reading both. A test chooses the path by what it fills: put_record makes the dictionary answer,
// while rows written with exec and no record leave the answer to the database. The service is
// first built with a null database and replaced in SetUp, after the base class has run its own
// SetUp and db_ can be handed over.
class QueryServiceTest : public DatabaseTest {
 protected:
  // Commits at once, so the rows are visible to the service's reads whichever connection those
  // use.
  void exec(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    auto& connection = db_->get_connection();
    connection.execute(sql, params);
    connection.commit();
  }
  // Writes straight to the dictionary, past the repository, and replaces the whole record. Taking
  // JSON text lets a test store odd shapes, such as a number held as a string or a record without
  // its novel_id.
  void put_record(const std::string& id, const std::string& record) {
    dict->set("novel:" + id, Json::parse(record));
  }
  // An unknown novel becomes a null Json. Indexing that gives null values, so a missing status
  // shows up as failed comparisons and not as an exception.
  Json status_dict(const std::string& id) {
    auto status = service.get_novel_status_dict(id);
    return status ? *status : Json();
  }

  // The order of these three members matters: repo is built from dict and service from repo.
  // Because they share one dictionary, whatever a test puts in dict or sets through repo is what
  // the service reads.
  std::shared_ptr<LocalSharedDict> dict = std::make_shared<LocalSharedDict>();
  std::shared_ptr<SharedStateRepository> repo = std::make_shared<SharedStateRepository>(dict);
  QueryService service{repo, nullptr};
  void SetUp() override {
    DatabaseTest::SetUp();
    service = QueryService(repo, db_.get());
  }
};

// Fault: the chapter number was estimated as (act - 1) * 5 + chapter in act,
// reading the 0-based act as 1-based; the chapters themselves now say it.
TEST_F(QueryServiceTest, TypedRecordGivesCountsFromSummariesAndTheChapterRule) {
  exec("INSERT INTO novels (id, title) VALUES ('n1', '长夜')");
  exec(
      "INSERT INTO chapters (id, novel_id, number, status, content, word_count) VALUES "
      "('k1', 'n1', 1, 'completed', '一', 1), ('k2', 'n1', 2, 'completed', '二', 1)");
  put_record(
      "n1",
      R"({"novel_id":"n1","title":"长夜","current_act":2,"current_chapter_in_act":3,"target_chapters":4,
                      "target_words_per_chapter":1000,"current_stage":"writing","autopilot_status":"running"})");
  // This list disagrees with the table on purpose: it would give 1000 words and one completed
  // chapter, where the rows give 2 words and two completed chapters.
  repo->set_chapters("n1", {{"c1", 1, "", "completed", 900}, {"c2", 2, "", "draft", 100}});
  Json status = status_dict("n1");
  EXPECT_EQ(status["current_chapter_number"], 3) << "the highest completed chapter plus one";
  // The stored chapters, not the dictionary's list filled at start-up, give
  // the counts: the author may have written or deleted chapters since.
  EXPECT_EQ(status["total_words"], 2);
  EXPECT_EQ(status["completed_chapters"], 2);
  EXPECT_EQ(status["manuscript_chapters"], 2);
  // Two completed chapters of the four planned; the planned total below is 4 * 1000 words.
  EXPECT_EQ(status["progress_pct"], 50.0);
  EXPECT_EQ(status["target_plan_total_words"], 4000);
  // The record names no limit, so this is the default.
  EXPECT_EQ(status["max_auto_chapters"], 9999);
  EXPECT_EQ(status["_from_shared_memory"], true);
  EXPECT_FALSE(status.contains("review_gate"));

  struct Row {
    const char* name;
    const char* extra;
    Json expected;
  };
  // Novel n2 has no chapter rows, so the number can come only from the record. A cached number
  // stored as the string "12" must come out as the integer 12, and with no source at all the
  // answer is null, not a guess from the act.
  const Row rows[] = {
      {"record's own number wins", R"({"current_chapter_number":14})", 14},
      {"cached number", R"({"_cached_current_chapter_number":"12"})", 12},
      {"no number, no chapters", R"({"current_act":0})", Json()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The record is rewritten for each row before the extra fields are merged in; otherwise the 14
    // of the first row would still win in the second.
    put_record("n2", R"({"novel_id":"n2","current_act":2,"current_chapter_in_act":3})");
    ASSERT_TRUE(repo->merge_raw_state("n2", Json::parse(row.extra)));
    EXPECT_EQ(status_dict("n2")["current_chapter_number"], row.expected);
  }
  // A target of zero must not be used as a divisor; the progress is then plain 0.
  put_record("n3", R"({"novel_id":"n3","target_chapters":0})");
  EXPECT_EQ(status_dict("n3")["progress_pct"], 0.0);
}

// Fault: the typed path counted the dictionary's chapter list only, which is
// filled at start-up, so a running book's progress froze.
TEST_F(QueryServiceTest, TheWorkersCachedAggregatesAndLastAuditFieldsReachTheStatus) {
  put_record(
      "n1",
      R"({"novel_id":"n1","autopilot_status":"running","current_stage":"writing","target_chapters":10,
                      "_cached_completed_chapters":4,"_cached_manuscript_chapters":5,"_cached_total_words":9000,
                      "last_audit_chapter_number":"4","last_chapter_tension":72.6,"last_audit_drift_alert":1,
                      "last_audit_similarity":0.81,"last_audit_at":"2026-01-01T00:00:00","last_audit_issues":["重复"]})");
  // One chapter of 900 words stands in the list, yet the cached 4, 5 and 9000 in the record win.
  // Progress follows from them: 4 of 10 is 40 %, and 5 of 10 is 50 % for the manuscript.
  repo->set_chapters("n1", {{"c1", 1, "", "completed", 900}});
  Json status = status_dict("n1");
  EXPECT_EQ(status["completed_chapters"], 4);
  EXPECT_EQ(status["manuscript_chapters"], 5);
  EXPECT_EQ(status["total_words"], 9000);
  EXPECT_EQ(status["progress_pct"], 40.0);
  EXPECT_EQ(status["progress_pct_manuscript"], 50.0);
  // Comparing the dumped text also pins key order and number types, which a plain Json comparison
  // could let pass: 72 equals 72.0 as a value but not as text. The audit fields are normalised on
  // the way: "4" becomes 4, a tension of 72.6 is cut to 72, and a drift alert of 1 becomes true.
  // Fields the record lacks get defaults: narrative_sync_ok is true, anti_ai is null and the
  // stored flags are false.
  EXPECT_EQ(
      status["last_chapter_audit"].dump(),
      Json::parse(
          R"({"chapter_number":4,"tension":72,"drift_alert":true,"anti_ai":null,"similarity_score":0.81,
                            "narrative_sync_ok":true,"at":"2026-01-01T00:00:00","vector_stored":false,
                            "foreshadow_stored":false,"triples_extracted":false,"causal_edges_stored":false,
                            "character_mutations_stored":false,"debt_updated":false,"quality_scores":{},
                            "issues":["重复"]})")
          .dump());

  put_record(
      "n2",
      R"({"novel_id":"n2","autopilot_status":"stopped","current_stage":"paused_for_review"})");
  Json stopped = status_dict("n2");
  EXPECT_TRUE(stopped["last_chapter_audit"].is_null()) << "no audit yet";
  // The stage alone decides needs_review, so it stays true for a stopped novel even though the
  // gate is left out.
  EXPECT_TRUE(stopped["needs_review"]);
  EXPECT_FALSE(stopped.contains("review_gate")) << "a stopped novel has no gate";
}

TEST_F(QueryServiceTest, TheDatabasePathGivesTheManuscriptFigures) {
  // No record is put in the dictionary for n9, which is what sends the read to the database.
  exec("INSERT INTO novels (id, title, target_chapters) VALUES ('n9', '书', 10)");
  const auto repeated = [](const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  // Counted as words these are 1500, 1400, 1501 (the Latin word adds one) and 1200.
  const std::string a = repeated("字，", 1500), b = repeated("夜，", 1400),
                    c = repeated("雨。", 1500) + " rain", d = repeated("风", 1200);
  // The words as the book's statistics and top bar count them: punctuation
  // is no word, a Latin word is one; not the characters, nor the rows'
  // `word_count` (the desk never wrote it). The count a row keeps is read
  // instead of its text (here it differs from the text to show which is
  // read); a row that keeps none is counted from its text.
  exec(
      "INSERT INTO chapters (id, novel_id, number, status, content, word_count, content_words) "
      "VALUES "
      "('x1', 'n9', 1, 'completed', ?, 0, 1499), ('x2', 'n9', 2, 'completed', ?, 7, NULL), "
      "('x3', 'n9', 3, 'completed', ?, 7, NULL), ('x4', 'n9', 4, 'draft', ?, 7, NULL)",
      nlohmann::json::array({a, b, c, d}));
  Json status = status_dict("n9");
  EXPECT_EQ(status["completed_chapters"], 3);
  EXPECT_EQ(status["manuscript_chapters"], 4);
  // The first term is the stored content_words, one less than the text would give; the other three
  // are counted from the text. The word_count values of 0 and 7 play no part.
  EXPECT_EQ(status["total_words"], 1499 + 1400 + 1501 + 1200);
  EXPECT_EQ(status["progress_pct"], 30.0);
  EXPECT_EQ(status["progress_pct_manuscript"], 40.0);
  // Chapter 4 is both the draft that holds text and the one after the highest completed chapter,
  // so the two ways of finding the number agree here.
  EXPECT_EQ(status["current_chapter_number"], 4);
  EXPECT_EQ(status["_from_shared_memory"], false);
  EXPECT_FALSE(status.contains("review_gate"));
}

TEST_F(QueryServiceTest, ARecordWithoutNovelIdIsAnsweredByTheRawPath) {
  put_record(
      "n1",
      R"({"title":"无名","_cached_total_words":5000,"audit_progress":{"step":2},"autopilot_status":"stopped"})");
  auto status = service.get_novel_status("n1");
  ASSERT_TRUE(status);
  // The record carries no id, so this one comes from the request.
  EXPECT_EQ(status->novel_id, "n1");
  EXPECT_EQ(status->title, "无名");
  EXPECT_EQ(status->total_words, 5000);
  EXPECT_EQ(status->audit_progress["step"], 2);
  EXPECT_TRUE(status->_from_shared_memory);
  // Pins the number of top-level keys in the dictionary form; adding or removing a field there
  // changes this count.
  EXPECT_EQ(status->to_dict().size(), 27u);
}

TEST_F(QueryServiceTest, TheDatabasePathCountsChaptersByStatus) {
  // Both targets are stored as 0 to show the fallbacks: one chapter, and 2500 words per chapter.
  exec(
      "INSERT INTO novels (id, title, target_chapters, target_words_per_chapter) VALUES ('n1', "
      "'书', 0, 0)");
  exec(
      "INSERT INTO chapters (id, novel_id, number, status, content, word_count, tension_score) "
      "VALUES "
      "('a', 'n1', 1, 'completed', '一二三', 3, 40), ('b', 'n1', 2, 'completed', '', 0, 50), "
      "('c', 'n1', 3, 'completed', '四', 1, 70), ('d', 'n1', 4, 'draft', '五六', 2, 10), ('e', "
      "'n1', 5, 'draft', '', 0, 10)");
  auto status = service.get_novel_status("n1");
  ASSERT_TRUE(status);
  // The figures agree: an emptied chapter counts as neither (it read "13 completed / 12 in the
  // manuscript").
  EXPECT_EQ(status->completed_chapters, 2) << "the emptied completed 2 is no finished chapter";
  EXPECT_EQ(status->manuscript_chapters, 3)
      << "only chapters that hold text: not the empty 2 and 5";
  // 3 + 1 + 2 from chapters 1, 3 and 4.
  EXPECT_EQ(status->total_words, 6);
  EXPECT_EQ(status->target_chapters, 1);
  EXPECT_EQ(status->target_words_per_chapter, 2500);
  EXPECT_EQ(status->progress_pct_manuscript, 100.0)
      << "three chapters of a one-chapter book: done, never 300 %";
  // Two finished chapters against a target of one would be 200 %, so this figure is capped as
  // well.
  EXPECT_EQ(status->progress_pct, 100.0);
  // From chapter 3, the latest completed one; the drafts after it carry 10.
  EXPECT_EQ(status->last_chapter_tension, 70.0);
  EXPECT_EQ(status->current_chapter_number, 4) << "the newest draft with content";
  EXPECT_FALSE(status->_from_shared_memory);
  EXPECT_EQ(service.get_novel_status("ghost"), std::nullopt);
}

TEST_F(QueryServiceTest, APendingAutopilotInvocationIsRestoredFromTheDatabase) {
  struct Row {
    const char* session_status;
    const char* stage;
    const char* reason;  // "" when nothing is restored
  };
  // A failed call of a running book is a failed step the worker retries by
  // itself: restoring it as the book's gate would leave the author at a dead
  // end. Only a book that waits for the author stands at it.
  const Row rows[] = {{"awaiting_acceptance", "macro_planning", "awaiting_ai_review"},
                      {"failed", "paused_for_review", "ai_invocation_retry_required"},
                      {"failed", "macro_planning", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.session_status) + " at " + row.stage);
    // The session ids are fixed, so the rows of the previous round have to go before the insert.
    exec("DELETE FROM ai_invocation_sessions");
    // The session "other" is newer but belongs to n2, and its metadata is not valid JSON: it must
    // be passed over without spoiling the search. The session of n1 names its novel one level
    // down, under "ctx", so the lookup has to find the id there too.
    exec(
        "INSERT INTO ai_invocation_sessions (id, operation, node_key, policy, status, "
        "context_json, metadata_json, "
        "updated_at) VALUES ('other', 'autopilot.macro.plan', 'k', 'p', ?, "
        "'{\"novel_id\":\"n2\"}', 'not json', "
        "'2026-01-02'), ('s1', 'autopilot.macro.plan', 'macro.node', NULL, ?, "
        "'{\"ctx\":{\"novel_id\":\"n1\"}}', "
        "'{}', '2026-01-01')",
        nlohmann::json::array({row.session_status, row.session_status}));
    put_record(
        "n1",
        Json{{"novel_id", "n1"}, {"autopilot_status", "running"}, {"current_stage", row.stage}}
            .dump());
    Json status = status_dict("n1");
    // An empty reason marks the case where the session must leave no trace in the status, neither
    // its id nor a gate.
    if (row.reason[0] == '\0') {
      EXPECT_FALSE(status.contains("active_invocation_session_id")) << status.dump();
      EXPECT_TRUE(status["review_gate"].is_null()) << status["review_gate"].dump();
      continue;
    }
    EXPECT_EQ(status["active_invocation_session_id"], "s1");
    EXPECT_EQ(status["active_invocation_node_key"], "macro.node");
    // The policy column is NULL in the row and comes out as an empty string.
    EXPECT_EQ(status["active_invocation_policy"], "");
    EXPECT_EQ(status["requires_ai_review"], true);
    EXPECT_EQ(status["autopilot_pause_reason"], row.reason);
    // The substep is derived from the restored session: it is the same in both restored cases,
    // although the second record's stage is paused_for_review.
    EXPECT_EQ(status["writing_substep"], "macro_planning");
    EXPECT_EQ(status["writing_substep_label"], "宏观规划 · AI 请求面板");
    EXPECT_EQ(status["macro_structure_ready"], false);
    EXPECT_EQ(status["review_gate"]["type"], "macro_plan");
  }
}

TEST_F(QueryServiceTest, WorkbenchComesFromTheDatabaseUntilMemoryHasTheNovel) {
  exec("INSERT INTO novels (id, title) VALUES ('n1', '书')");
  exec("INSERT INTO chapters (id, novel_id, number, status) VALUES ('c7', 'n1', 7, 'draft')");
  Json first = service.get_workbench_context("n1");
  EXPECT_EQ(first["chronicles"]["note"], "剧情节点来自数据库");
  // The highest chapter number, not the number of chapters: the book has a single row, numbered 7.
  EXPECT_EQ(first["chronicles"]["max_chapter_in_book"], 7);
  EXPECT_EQ(first["_from_shared_memory"], false);
  EXPECT_TRUE(first["knowledge"].is_null());
  // Nothing is written between the two calls, so the first one itself must have loaded the novel
  // into shared memory. That makes the order of the calls part of the test.
  Json second = service.get_workbench_context("n1");
  EXPECT_EQ(second["chronicles"]["note"], "剧情节点来自共享内存");
  EXPECT_EQ(second["chapters_digest"][0]["id"], "c7");
  // Both sources must give the same empty sections; the dumps fix the key order too.
  for (const Json& context : {first, second}) {
    EXPECT_EQ(context["knowledge_graph"].dump(), R"({"total_triples":0,"by_source":{}})");
    EXPECT_EQ(context["macro"].dump(), R"({"narrative_event_count":0})");
    EXPECT_EQ(context["sandbox"].dump(), R"({"bible_character_count":0})");
  }
  Json empty = service.get_workbench_context("ghost");
  // A novel found nowhere still gets a context, and its highest chapter is 1, not 0.
  EXPECT_EQ(empty["chronicles"]["max_chapter_in_book"], 1);
}

TEST_F(QueryServiceTest, StorylinesAndThePlotArcComeFromTheDatabaseUntilTheDictionaryHoldsThem) {
  exec("INSERT INTO novels (id, title) VALUES ('n1', '书')");
  exec(
      "INSERT INTO storylines (id, novel_id, storyline_type, estimated_chapter_start, "
      "estimated_chapter_end, name, "
      "role, parent_id, chapter_weight, created_at) VALUES ('s1', 'n1', 'romance', 1, 9, '主线', "
      "'main', NULL, 1.0, "
      "'2026-01-01'), ('s2', 'n1', 'mystery', 3, 5, '暗线', 'dark', 's1', 0.5, '2026-01-02')");
  exec("INSERT INTO plot_arcs (id, novel_id, slug) VALUES ('n1-arc', 'n1', 'default')");
  exec(
      "INSERT INTO plot_points (id, plot_arc_id, sort_order, chapter_number, point_type, "
      "description, tension) "
      "VALUES ('p1', 'n1-arc', 0, 3, 'rising', '起', 2)");

  // Nothing has been published for n1 yet, so these reads fall through to the tables. The NULL
  // parent of the main line must arrive as null, and its child must name it.
  const Json storylines = service.get_storylines("n1");
  ASSERT_EQ(storylines.size(), 2u);
  EXPECT_EQ(storylines[0]["role"], "main");
  EXPECT_TRUE(storylines[0]["parent_id"].is_null());
  EXPECT_EQ(storylines[1]["role"], "dark");
  EXPECT_EQ(storylines[1]["parent_id"], "s1");
  EXPECT_EQ(storylines[1]["chapter_weight"], 0.5);
  const auto arc = service.get_plot_arc("n1");
  ASSERT_TRUE(arc.has_value());
  EXPECT_EQ((*arc)["id"], "n1-arc");
  EXPECT_EQ((*arc)["key_points"][0]["description"], "起");
  // The two reads report absence differently: no plot arc is an empty optional, no storylines an
  // empty list.
  EXPECT_FALSE(service.get_plot_arc("ghost").has_value());
  EXPECT_TRUE(service.get_storylines("ghost").empty());

  // Once published, the dictionary's copy answers (here: an empty list).
  repo->set_storylines("n1", Json::array());
  repo->set_plot_arc("n1", Json{{"id", "shared"}, {"key_points", Json::array()}});
  EXPECT_TRUE(service.get_storylines("n1").empty());
  EXPECT_EQ((*service.get_plot_arc("n1"))["id"], "shared");
}

TEST_F(QueryServiceTest, KnowledgeGraphCountsTriplesBySource) {
  // The third triple has no source_type and is counted under "unknown", so the sources still add
  // up to the total of 3.
  repo->set_triples("n1", Json::parse(R"([{"source_type":"bible"},{"source_type":"bible"},{}])"));
  EXPECT_EQ(service.get_knowledge_graph("n1").dump(),
            R"({"total_triples":3,"by_source":{"bible":2,"unknown":1}})");
}

}  // namespace
}  // namespace vellumor::runtime
