// The evolution, governance and chronicles routes of the real program: their
// flows over snapshots built on the program's own database file, and their
// answers to bad input.

#include "../model_http_fixture.h"
#include "application/evolution/evolution_action_extractor.h"
#include "application/evolution/evolution_override_service.h"
#include "application/evolution/evolution_snapshot_service.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"

namespace {

using nlohmann::ordered_json;
namespace persistence = vellumor::persistence;
namespace evolution = vellumor::application::evolution;

// Calls the evolution, governance and chronicles routes over HTTP and compares their JSON answers
// with state the tests stored beforehand. The suite seeds the book "evo" once, by running the
// snapshot and override services directly on the test's own database handle, and the tests then
// read and change that one book. State therefore carries over from test to test: the override test
// leaves chapter 1 blocked, so the snapshot test, which expects two active snapshots, has to run
// before it. A test that needs an untouched book creates its own, as "chron" does.
class StoryStateRoutesTest : public ModelHttpTest {
 protected:
  // This static function hides the one in the base fixture, and GoogleTest calls only the one it
  // finds here, so the base set-up must be called by hand. It goes first because creating the book
  // and opening the database both build on it.
  static void SetUpTestSuite() {
    ModelHttpTest::SetUpTestSuite();
    create_novel("evo");
    // Chapter 1 leaves an action open; chapter 2 is built, corrected by the
    // author and built again: the corrected one stays as history.
    build(1, "他拔剑冲向门口，正要推开那扇门？");
    build(2, "她站在门前，沉默");
    // The correction sits between the two builds of chapter 2 on purpose. Three builds and one
    // correction give the three snapshots the first test counts, two active and one stale, so a
    // correction adds no snapshot of its own.
    correct(2, ordered_json::array({ordered_json{
                   {"op", "add"}, {"path", "/scene/time_anchor"}, {"value", "黄昏"}}}));
    build(2, "她站在门前，犹豫");
  }
  // Applies the patches through the service instead of the route, so the seed does not depend on
  // the route under test. The bypass is declared first and so destroyed last, which keeps it in
  // force until the repository is gone.
  static void correct(int chapter, const ordered_json& patches) {
    persistence::SqliteWritesBypass direct;
    persistence::SqliteEvolutionRepository repository(db());
    evolution::EvolutionOverrideServiceImpl(repository)
        .apply_overrides("evo", chapter, patches, "main");
  }
  // Builds the snapshot in the test process from the bare chapter text, with an empty object as
  // the last argument. The state that tests later read, such as the location "门前", therefore comes
  // from the words of that text alone.
  static void build(int chapter, const std::string& text) {
    persistence::SqliteWritesBypass direct;
    persistence::SqliteEvolutionRepository repository(db());
    evolution::EvolutionActionExtractorImpl extractor;
    evolution::EvolutionSnapshotServiceImpl(repository, extractor)
        .build_after_chapter_saved("evo", chapter, text, "main", ordered_json::object());
  }
  static std::string evolution_path(const std::string& tail) {
    return "/api/v1/novels/evo/evolution" + tail;
  }
  static std::string governance_path(const std::string& tail) {
    return "/api/v1/novels/evo/governance" + tail;
  }
};

// The list runs from the latest chapter down, so the first entry is chapter 2. The limit shortens
// the list but not the counts: with limit=1 one snapshot comes back while "active" still says 2.
// An unknown status or an unknown book gives an empty list here, not a refusal.
TEST_F(StoryStateRoutesTest, SnapshotsListWithCountsAndPageByLimit) {
  const auto all = call("GET", evolution_path("/snapshots"));
  ASSERT_EQ(all.status, 200) << all.body.dump();
  EXPECT_EQ(all.body["snapshots"].size(), 3u);
  // The whole object is compared, so an additional status key in the counts would fail the test as
  // well.
  EXPECT_EQ(all.body["counts"], (ordered_json{{"active", 2}, {"stale", 1}}));
  EXPECT_EQ(all.body["snapshots"][0]["chapter_number"], 2);

  const auto newest = call("GET", evolution_path("/snapshots?limit=1"));
  ASSERT_EQ(newest.body["snapshots"].size(), 1u);
  EXPECT_EQ(newest.body["counts"]["active"], 2);
  EXPECT_EQ(call("GET", evolution_path("/snapshots?status=stale")).body["snapshots"].size(), 1u);
  EXPECT_EQ(call("GET", evolution_path("/snapshots?status=other")).body["snapshots"],
            ordered_json::array());
  EXPECT_EQ(call("GET", "/api/v1/novels/nobody/evolution/snapshots").body["snapshots"],
            ordered_json::array());

  const auto one = call("GET", evolution_path("/snapshots/2"));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body["status"], "active");
  EXPECT_EQ(one.body["ending_state"]["scene"]["location"], "门前");
  expect_refusal(call("GET", evolution_path("/snapshots/9")), 404,
                 "本章还没有故事演进快照，暂无可显示的内容：写入本章正文后稍后再来查看");
  // A chapter that is not a number and the limits 0 and 101 are refused as bad input, before any
  // question of whether a snapshot exists.
  for (const char* bad : {"/snapshots/x", "/snapshots?limit=0", "/snapshots?limit=101"}) {
    EXPECT_EQ(call("GET", evolution_path(bad)).status, 422) << bad;
  }
}

// The gate for chapter 2 judges its outline against the state chapter 1 left, which ends with the
// door about to be pushed open. The outline "去集市" does not take that up, so the gate blocks. With
// the tag "[HardCut]" the same outline passes and the first violation drops to the level "info".
TEST_F(StoryStateRoutesTest, TheGateBlocksAnOpenActionAndCarriesTheBudget) {
  const auto blocked = call("POST", evolution_path("/gate"),
                            ordered_json{{"chapter_number", 2}, {"outline_content", "去集市"}});
  ASSERT_EQ(blocked.status, 200) << blocked.body.dump();
  EXPECT_FALSE(blocked.body["is_pass"]);
  EXPECT_EQ(blocked.body["violations"][0]["type"], "UNRESOLVED_ACTION");
  EXPECT_TRUE(blocked.body["governance_budget"].is_object());
  EXPECT_EQ(blocked.body["governance_context_request"]["chapter_number"], 2);

  const auto cut = call(
      "POST", evolution_path("/gate"),
      ordered_json{{"chapter_number", 2}, {"outline_content", "去集市"}, {"tags", {"[HardCut]"}}});
  EXPECT_TRUE(cut.body["is_pass"]);
  EXPECT_EQ(cut.body["violations"][0]["level"], "info");

  // Promise tags the outline leaves out become one warning; the pass stays.
  ASSERT_EQ(
      call("POST", governance_path("/contract"), ordered_json{{"theme_anchors", {"孤独", "救赎"}}})
          .status,
      200);
  // Chapter 1 has no chapter before it and so no open action to answer for, which leaves the
  // promise tags as the only source of violations. The contract holds "孤独" and "救赎"; the outline
  // names the first, so the single warning and the repair plan name just the second.
  const auto tagged =
      call("POST", evolution_path("/gate"),
           ordered_json{{"chapter_number", 1}, {"outline_content", "关于孤独的一章"}});
  EXPECT_TRUE(tagged.body["is_pass"]);
  ASSERT_EQ(tagged.body["violations"].size(), 1u);
  EXPECT_EQ(tagged.body["violations"][0]["message"],
            "下一章大纲尚未服务治理预算要求的承诺标签：救赎");
  EXPECT_EQ(tagged.body["repair_plan"], ordered_json::array({"补入承诺标签：救赎"}));

  // The four bodies are, in order, one without a chapter number, one with the number as a string,
  // one with tags as a plain string and one with a tag that is not a string.
  for (const ordered_json& bad :
       {ordered_json{{"outline_content", "x"}}, ordered_json{{"chapter_number", "2"}},
        ordered_json{{"chapter_number", 2}, {"tags", "孤独"}},
        ordered_json{{"chapter_number", 2}, {"tags", {1}}}}) {
    EXPECT_EQ(call("POST", evolution_path("/gate"), bad).status, 422) << bad.dump();
  }
  expect_refusal(
      call("POST", "/api/v1/novels/nobody/evolution/gate", ordered_json{{"chapter_number", 1}}),
      404, "小说不存在: nobody");
  // The 404 alone would not show whether the gate had recorded something before it looked up the
  // book, so the event table is checked too.
  EXPECT_EQ(db().fetch_one("SELECT COUNT(*) AS n FROM governance_events WHERE novel_id = 'nobody'")
                ->at("n"),
            0);
}

// Patch paths follow JSON Pointer escaping, where "~1" stands for a slash inside a key:
// "/characters/张~1三" writes to the key "张/三" and not to a member "三" under "张". Patches that are
// well formed but cannot be applied answer 409, a patch that is not an object answers 422, and a
// chapter without a snapshot answers 404 even when the patch list is empty.
TEST_F(StoryStateRoutesTest, OverridesPatchTheStateOrSayWhyNot) {
  const auto patched = call(
      "POST", evolution_path("/snapshots/1/overrides"),
      ordered_json{
          {"patches",
           {{{"op", "add"}, {"path", "/characters/张~1三"}, {"value", {{"status", "dead"}}}}}}});
  ASSERT_EQ(patched.status, 200) << patched.body.dump();
  EXPECT_EQ(patched.body["ending_state"]["characters"]["张/三"]["status"], "dead");

  expect_refusal(call("POST", evolution_path("/snapshots/1/overrides"),
                      ordered_json{{"patches", {{{"op", "add"}, {"path", "scene"}}}}}),
                 409, "invalid patch path: scene");
  // In JSON Pointer "/" addresses a member with an empty name, and the empty string is the root.
  // This service counts "/" as the root and refuses it.
  expect_refusal(call("POST", evolution_path("/snapshots/1/overrides"),
                      ordered_json{{"patches", {{{"op", "add"}, {"path", "/"}}}}}),
                 409, "cannot patch document root");
  // "move" is a standard JSON Patch operation, so a client may well send it, but the service does
  // not support it.
  expect_refusal(call("POST", evolution_path("/snapshots/1/overrides"),
                      ordered_json{{"patches", {{{"op", "move"}, {"path", "/scene"}}}}}),
                 409, "unsupported patch op: move");
  // The snapshot is no longer active once these patches have been sent, so a later test cannot
  // count on chapter 1 being active.
  EXPECT_EQ(call("GET", evolution_path("/snapshots/1")).body["status"], "blocked");
  EXPECT_EQ(
      call("POST", evolution_path("/snapshots/1/overrides"), ordered_json{{"patches", {1}}}).status,
      422);
  expect_refusal(call("POST", evolution_path("/snapshots/7/overrides"),
                      ordered_json{{"patches", ordered_json::array()}}),
                 404, "本章还没有故事演进快照，暂无可显示的内容：写入本章正文后稍后再来查看");

  // The program chooses the conflict id, so the test reads it from the table. The row exists
  // because of the overrides sent before, which is why resolving is tested here and not on its
  // own.
  const auto conflict =
      db().fetch_one("SELECT conflict_id FROM chapter_evolution_conflicts WHERE novel_id = 'evo'");
  ASSERT_TRUE(conflict);
  const std::string id = conflict->at("conflict_id");
  const auto resolved =
      call("POST", evolution_path("/conflicts/" + id + "/resolve"), ordered_json::object());
  ASSERT_EQ(resolved.status, 200);
  EXPECT_EQ(resolved.body["resolution_status"], "resolved");
  expect_refusal(call("POST", evolution_path("/conflicts/none/resolve"), ordered_json::object()),
                 404, "冲突“none”不存在，可能已被删除，请刷新后重试");
}

TEST_F(StoryStateRoutesTest, GovernanceRoutesServeTheStateAndRefuseBadInput) {
  const auto state = call("GET", governance_path("/state"));
  ASSERT_EQ(state.status, 200) << state.body.dump();
  EXPECT_TRUE(state.body["contract"].is_object());
  EXPECT_TRUE(state.body["chapter_budget_preview"].is_object());
  // The null core_question must be accepted like a field left out, while the three anchors must
  // come back complete.
  const auto contract =
      call("POST", governance_path("/contract"),
           ordered_json{{"theme_anchors", {"孤独", "成长", "救赎"}}, {"core_question", nullptr}});
  ASSERT_EQ(contract.status, 200);
  EXPECT_EQ(contract.body["theme_anchors"].size(), 3u);
  const auto preview =
      call("POST", governance_path("/chapter-budget/preview"), ordered_json{{"chapter_number", 5}});
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body["budget"]["chapter_number"], 5);
  // An empty report_id is accepted here, whereas the bad body further down leaves the field out.
  const auto review = call("POST", governance_path("/review-action"),
                           ordered_json{{"report_id", ""}, {"action", "ignore"}});
  EXPECT_EQ(review.body["status"], "ignored");

  const auto first =
      call("POST", governance_path("/storylines/merge"), ordered_json{{"title", "复仇之路"}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  // A storyline made elsewhere under the same key refuses a second one.
  persistence::SqliteWritesBypass direct;
  // Merging again under the same key would normally meet the storyline's own id. Changing the
  // stored id makes the key "复仇之路" belong to a different storyline, which sets up the clash. The
  // update finds its row because the first merge stored the title unchanged as the key.
  db().get_connection().execute(
      "UPDATE canonical_storylines SET canonical_id = 'csl_elsewhere' WHERE novel_id = 'evo' AND "
      "canonical_key = ?",
      nlohmann::json::array({"复仇之路"}));
  // Other connections do not see the new id until it is committed, so the merge below would
  // otherwise still find the old one.
  db().get_connection().commit();
  // The title differs from the first one by the prefix "主线：", yet it clashes, so both titles lead
  // to the same key.
  const auto clash =
      call("POST", governance_path("/storylines/merge"), ordered_json{{"title", "主线：复仇之路"}});
  EXPECT_EQ(clash.status, 500);
  // Only the start of the message is compared, since the text after the bracket carries the
  // particular cause.
  EXPECT_EQ(clash.body["detail"].get<std::string>().rfind("合并故事线失败（", 0), 0u);

  for (const auto& [path, body] : std::vector<std::pair<std::string, ordered_json>>{
           {"/review-action", ordered_json{{"action", "accept"}}},
           {"/contract", ordered_json{{"theme_anchors", {1, 2}}}},
           {"/chapter-budget/preview", ordered_json{{"chapter_number", "x"}}},
           {"/storylines/merge", ordered_json{{"source_ids", "a"}}}}) {
    EXPECT_EQ(call("POST", governance_path(path), body).status, 422) << path;
  }
  expect_refusal(call("GET", "/api/v1/novels/nobody/governance/state"), 404, "小说不存在: nobody");
  // Asking for the state of an unknown book must not leave a contract row behind for it.
  EXPECT_EQ(
      db().fetch_one("SELECT COUNT(*) AS n FROM narrative_contracts WHERE novel_id = 'nobody'")
          ->at("n"),
      0);
}

// The book has evolution snapshots for chapters 1 and 2, yet the rows are empty and the highest
// chapter is 1. Those snapshots therefore count neither as chronicle rows nor towards the chapter
// range.
TEST_F(StoryStateRoutesTest, ChroniclesAnswerAnEmptyBookAndRefuseAnUnknownOne) {
  const auto empty = call("GET", "/api/v1/novels/evo/chronicles");
  ASSERT_EQ(empty.status, 200) << empty.body.dump();
  EXPECT_EQ(empty.body["rows"], ordered_json::array());
  EXPECT_EQ(empty.body["max_chapter_in_book"], 1);
  expect_refusal(call("GET", "/api/v1/novels/nobody/chronicles"), 404, "小说不存在: nobody");
}

// Notes and snapshots written after the program started (by the worker or
// the narrative sync) show at once, each at its chapter.
TEST_F(StoryStateRoutesTest, ChroniclesShowWhatWasStoredAfterStartUp) {
  create_novel("chron");
  // This first read matters: it gives the program the chance to keep an empty answer for the book,
  // which the read after the inserts would then expose.
  ASSERT_EQ(call("GET", "/api/v1/novels/chron/chronicles").body["rows"], ordered_json::array());
  {
    persistence::SqliteWritesBypass direct;
    auto& connection = db().get_connection();
    connection.execute(
        "INSERT OR IGNORE INTO bibles (id, novel_id) VALUES ('bible-chron', 'chron')");
    // The notes are stored against chapter order: sort_order 0 belongs to chapter 3 and sort_order
    // 1 to chapter 2. The answer must list chapter 2 first, so rows follow the number read from
    // time_point ("第3章 · 三日后" gives 3), while the event keeps the full text as its time.
    connection.execute(
        "INSERT INTO bible_timeline_notes (id, novel_id, event, time_point, description, "
        "sort_order) VALUES "
        "('tl-1', 'chron', '渡口夜袭', '第3章 · 三日后', '', 0), ('tl-2', 'chron', '钟声再响', "
        "'第2章', '', 1)");
    connection.commit();
  }
  const auto answer = call("GET", "/api/v1/novels/chron/chronicles");
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const auto& rows = answer.body["rows"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["chapter_index"], 2);
  EXPECT_EQ(rows[0]["story_events"][0]["title"], "钟声再响");
  EXPECT_EQ(rows[1]["chapter_index"], 3);
  EXPECT_EQ(rows[1]["story_events"][0]["time"], "第3章 · 三日后");
}

}  // namespace
