// Loading the shared state from a real database file.

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/runtime/bootstrap/chronicle_rows.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

namespace vellumor::runtime {
namespace {

// Fills a database with SQL rows, runs the bootstrap over it and checks what lands under the
// "novel:<id>" keys of an in-memory dictionary. `dict` and `repo` are two views of one store:
// tests read `dict` for the exact stored layout and `repo` for typed or raw records. Rows must be
// inserted before the load, since later ones show up only after another load or refresh. The
// summary refresh takes no repository, so its tests first install `dict` as the process-wide store
// and clear it at the end. The chronicle tests at the bottom need no database and feed the row
// builders directly.
class StateBootstrapTest : public DatabaseTest {
 protected:
  // Commits after each statement, so no inserted row sits in an open transaction when the loader
  // reads.
  void exec(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    auto& connection = db_->get_connection();
    connection.execute(sql, params);
    connection.commit();
  }
  // The NULL act and the 1 for auto approval are there to be converted: the record test expects a
  // JSON null and a JSON `true` from them.
  void add_novel_in_stage(const std::string& id, const std::string& stage) {
    exec(
        "INSERT INTO novels (id, title, current_stage, current_act, auto_approve_mode) VALUES (?, "
        "?, ?, NULL, 1)",
        nlohmann::json::array({id, "书 " + id, stage}));
  }
  // The volume's id is built from the novel's, so a novel can get one volume here and several
  // novels do not collide.
  void add_volume(const std::string& novel_id) {
    exec("INSERT INTO story_nodes (id, novel_id, node_type, number) VALUES (?, ?, 'Volume', 1)",
         nlohmann::json::array({"vol-" + novel_id, novel_id}));
  }
  // Builds a new bootstrap for each call; what outlives the call is what was written through
  // `repo`, plus the returned counters.
  Json load_all() { return StateBootstrap(repo, db_.get()).load_all(); }
  // Tells a missing key from one that holds an empty list; the tests below treat the two as
  // different results.
  bool has(const std::string& key) { return dict->get(key).has_value(); }

  // Declared before `repo`, whose initializer takes it: members are initialized in declaration
  // order.
  std::shared_ptr<LocalSharedDict> dict = std::make_shared<LocalSharedDict>();
  std::shared_ptr<SharedStateRepository> repo = std::make_shared<SharedStateRepository>(dict);
};

TEST_F(StateBootstrapTest, AnEmptyDatabaseLoadsNothing) {
  Json stats = load_all();
  EXPECT_EQ(stats["novels_loaded"], 0);
  EXPECT_EQ(stats["chapters_loaded"], 0);
  EXPECT_EQ(stats["foreshadows_loaded"], 0);
  // The error list is present and empty, rather than left out, when nothing went wrong.
  EXPECT_EQ(stats["errors"], Json::array());
  EXPECT_TRUE(stats["elapsed_ms"].is_number());
  // Pins the order of the keys as well: with sorted keys "chapters_loaded" would come first.
  EXPECT_EQ(stats.begin().key(), "novels_loaded");
}

// A review stage alone sets `needs_review`, and a volume alone sets `macro_structure_ready`. The
// planning sub-step needs a volume and the exact text "paused_for_review".
TEST_F(StateBootstrapTest, ReviewStagesAndTheMacroStructureShapeTheRecord) {
  struct Row {
    const char* id;
    const char* stage;
    bool volume;
    bool needs_review;
    bool sub_step;
  };
  // "paused" meets every condition for the sub-step and each other row breaks one: "capital" has a
  // different review stage, "no-volume" lacks the volume, and "writing" is in no review stage.
  const Row rows[] = {
      {"paused", "paused_for_review", true, true, true},
      {"capital", "Reviewing", true, true,
       false},  // the sub-step test compares the stored text exactly
      {"no-volume", "paused_for_review", false, true, false},
      {"writing", "writing", true, false, false},
  };
  for (const auto& row : rows) {
    add_novel_in_stage(row.id, row.stage);
    if (row.volume) add_volume(row.id);
  }
  // One load covers all four novels, so a value carried over from one novel to the next would show
  // in the records below.
  EXPECT_EQ(load_all()["novels_loaded"], 4);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    Json record = *repo->get_raw_state(row.id);
    EXPECT_EQ(record["needs_review"], row.needs_review);
    EXPECT_EQ(record["macro_structure_ready"], row.volume);
    // Checked with `contains` because the key must be absent, not null. It also has to come before
    // any `[]` on that key, which would insert it into this mutable copy.
    EXPECT_EQ(record.contains("writing_substep"), row.sub_step);
    if (row.sub_step) {
      EXPECT_EQ(record["writing_substep"], "macro_planning");
      EXPECT_EQ(record["writing_substep_label"], "宏观规划 · 结构已生成");
    }
    EXPECT_EQ(record["auto_approve_mode"], true);
    EXPECT_TRUE(record["current_act"].is_null());
  }
  auto ids = repo->get_all_novel_ids();
  EXPECT_EQ(ids.size(), 4u);
}

// No reader asks for a book's triples from the shared state: none is
// written, not even an empty list per book.
TEST_F(StateBootstrapTest, AbsentStoresLeaveMapKeysOutButListKeysExist) {
  add_novel_in_stage("n1", "writing");
  load_all();
  // These hold one object per novel, so with no row there is nothing to write and the key stays
  // out.
  for (const char* side : {"foreshadows", "plot_arc", "bible", "triples"}) {
    EXPECT_FALSE(has("novel:n1:" + std::string(side))) << side;
  }
  for (const char* side : {"chapters", "storylines", "snapshots", "chronicles"}) {
    // The left side is an optional, so a missing key compares unequal to the empty array; this
    // checks presence and content together.
    EXPECT_EQ(dict->get("novel:n1:" + std::string(side)), Json::array()) << side;
  }
}

// Every store gets rows tied to "n1", and the stored JSON is compared as text, which fixes key
// order and default values along with the data.
TEST_F(StateBootstrapTest, LoadsEveryStoreInItsLayoutAndBuildsTheChronicle) {
  add_novel_in_stage("n1", "writing");
  // A summary's word count is the count the row keeps with its text (what
  // the status and the statistics sum), not the row's `word_count`.
  exec(
      "INSERT INTO chapters (id, novel_id, number, title, status, word_count, content_words) "
      "VALUES "
      "('c2', 'n1', 2, '二', 'completed', 7, 20), ('c1', 'n1', 1, '一', 'draft', 7, 10)");
  exec(
      "INSERT INTO novel_foreshadow_registry (novel_id, payload) VALUES ('n1', "
      "'{\"subtext_entries\":[{\"id\":\"f1\"}]}')");
  exec(
      "INSERT INTO storylines (id, novel_id, name, created_at) VALUES ('s1', 'n1', '主线', "
      "'2026-01-01')");
  // The prerequisites are stored as JSON text in one column and must come out as a real array
  // under `prerequisites`.
  exec(
      "INSERT INTO storyline_milestones (id, storyline_id, milestone_order, title, "
      "prerequisite_list) VALUES "
      "('m1', 's1', 0, '开端', '[\"x\"]')");
  exec(
      "INSERT INTO plot_arcs (id, novel_id, slug, display_name) VALUES ('a1', 'n1', 'default', "
      "'弧')");
  // Points are tied to the novel only through their arc: 'p1' names 'a1', and 'a1' names 'n1'.
  exec(
      "INSERT INTO plot_points (id, plot_arc_id, sort_order, chapter_number, point_type, tension) "
      "VALUES "
      "('p1', 'a1', 0, 3, 'climax', 9)");
  exec("INSERT INTO bibles (id, novel_id) VALUES ('b1', 'n1')");
  exec(
      "INSERT INTO bible_characters (id, novel_id, name, description, role) VALUES ('ch1', 'n1', "
      "'林', '剑客', 'lead')");
  // The blanks in "第 2 章" are part of the case: the note still has to be read as belonging to
  // chapter 2.
  exec(
      "INSERT INTO bible_timeline_notes (id, novel_id, event, time_point, description) VALUES "
      "('t1', 'n1', '入城', '第 2 章 黄昏', '')");
  // The pointers are chapter ids, not numbers. 'c1' and 'c2' resolve to 1 and 2, and the higher
  // one anchors the snapshot.
  exec(
      "INSERT INTO novel_snapshots (id, novel_id, name, chapter_pointers, created_at) VALUES "
      "('snap', 'n1', '存档', '[\"c1\",\"c2\"]', '2026-01-02')");

  Json stats = load_all();
  EXPECT_EQ(stats["chapters_loaded"], 2);
  EXPECT_EQ(stats["foreshadows_loaded"], 1);
  // Chapter 2 was inserted first, so this order shows that summaries are sorted by number and not
  // by insertion.
  EXPECT_EQ(dict->get("novel:n1:chapters")->dump(),
            R"([{"id":"c1","number":1,"title":"一","status":"draft","word_count":10},)"
            R"({"id":"c2","number":2,"title":"二","status":"completed","word_count":20}])");
  // The insert gave only id, novel, name and date. Type, status, role and weight are therefore
  // defaults, and the missing chapter estimates stay as nulls.
  EXPECT_EQ(
      dict->get("novel:n1:storylines")->dump(),
      R"([{"id":"s1","storyline_type":"main_plot","status":"active","estimated_chapter_start":null,)"
      R"("estimated_chapter_end":null,"name":"主线","description":"","milestones":[{"order":0,"title":"开端",)"
      R"("description":"","target_chapter_start":null,"target_chapter_end":null,"prerequisites":["x"],)"
      R"("triggers":[]}],"current_milestone_index":0,"last_active_chapter":0,"progress_summary":"",)"
      R"("role":"main","parent_id":null,"chapter_weight":1.0}])");
  EXPECT_EQ(
      dict->get("novel:n1:plot_arc")->dump(),
      R"({"id":"a1","novel_id":"n1","slug":"default","display_name":"弧","key_points":[{"chapter_number":3,)"
      R"("point_type":"climax","description":"","tension":9}]})");
  // The character's role is expected to be empty although its row holds 'lead'.
  EXPECT_EQ(
      dict->get("novel:n1:bible")->dump(),
      R"({"novel_id":"n1","title":"","logline":"","theme":"","genre":"","characters":[{"name":"林","role":"",)"
      R"("description":"剑客"}],"timeline_notes":[{"id":"t1","time_point":"第 2 章 黄昏","event":"入城",)"
      R"("description":""}]})");
  Json chronicles = *dict->get("novel:n1:chronicles");
  // The note and the snapshot both belong to chapter 2, so they must share one row instead of
  // making two.
  ASSERT_EQ(chronicles.size(), 1u);
  EXPECT_EQ(chronicles[0]["chapter_index"], 2)
      << "the note says chapter 2; the snapshot's newest chapter is 2";
  EXPECT_EQ(chronicles[0]["story_events"][0]["source_chapter"], 2);
  EXPECT_EQ(chronicles[0]["snapshots"][0]["anchor_chapter"], 2);
}

// The audit rebuilds the chronicle after each chapter from the chapters the
// snapshots point at and the book's last one, read from the book's rows: a
// chapter stored since the summaries were loaded is seen, and another book's
// chapter of the named id anchors nothing.
TEST_F(StateBootstrapTest, TheChronicleAnchorsSnapshotsToTheBooksOwnChaptersAsStoredNow) {
  // The second novel exists only to own chapter 'x9', whose number 9 is higher than any number in
  // "n1".
  add_novel_in_stage("n1", "writing");
  add_novel_in_stage("n2", "writing");
  exec(
      "INSERT INTO chapters (id, novel_id, number, title) VALUES ('c1', 'n1', 1, '一'), ('c2', "
      "'n1', 2, '二'), "
      "('c5', 'n1', 5, '五'), ('x9', 'n2', 9, '别书')");
  // One snapshot points at the book's own chapters, one at a chapter of another book and one at
  // nothing. The last two have no usable pointer and fall back to the book's last chapter.
  exec(
      "INSERT INTO novel_snapshots (id, novel_id, name, chapter_pointers, created_at) VALUES "
      "('at-2', 'n1', '甲', '[\"c1\",\"c2\"]', '2026-01-02'), ('other-book', 'n1', '乙', "
      "'[\"x9\"]', '2026-01-03'), "
      "('none', 'n1', '丙', '[]', '2026-01-04')");
  load_all();
  // Reads the dictionary anew on each call, so the same lambda shows the rows before and after the
  // rebuild. It maps each snapshot id to the chapter of the row that holds it.
  const auto anchors = [&] {
    std::map<std::string, long long> found;
    const Json rows = dict->get("novel:n1:chronicles").value_or(Json::array());
    for (const Json& row : rows) {
      for (const Json& snapshot : row["snapshots"])
        found[snapshot["id"].get<std::string>()] = row["chapter_index"].get<long long>();
    }
    return found;
  };
  // 'at-2' takes the higher of 1 and 2. The other two take 5, the last chapter of "n1"; a 9 here
  // would mean that 'x9' had been counted.
  EXPECT_EQ(anchors(),
            (std::map<std::string, long long>{{"at-2", 2}, {"other-book", 5}, {"none", 5}}));

  exec("INSERT INTO chapters (id, novel_id, number, title) VALUES ('c7', 'n1', 7, '七')");
  // Only the chronicle is rebuilt. The summaries in the dictionary still end at chapter 5, so the
  // 7 expected below can come only from the table.
  StateBootstrap(repo, db_.get())._load_chronicles("n1");
  // A snapshot with a known pointer keeps its chapter, while the two on the fallback move with the
  // end of the book.
  EXPECT_EQ(anchors(),
            (std::map<std::string, long long>{{"at-2", 2}, {"other-book", 7}, {"none", 7}}));
}

TEST_F(StateBootstrapTest, RefreshingTheContractOfAnUnknownNovelWritesOnlyEmptyStorylines) {
  init_shared_state_repository(dict);
  // The process-wide handle is not this test's file, so read through our own.
  StateBootstrap bootstrap(nullptr, db_.get());
  // An unknown novel gives no bible and leaves no key, while the storylines loader writes an empty
  // list, the same split as for a known novel without rows.
  EXPECT_EQ(bootstrap._load_bible("ghost"), std::nullopt);
  bootstrap._load_storylines("ghost");
  EXPECT_FALSE(has("novel:ghost:bible"));
  EXPECT_EQ(dict->get("novel:ghost:storylines"), Json::array());
  // Clears the process-wide repository, so that tests run later in this process do not write into
  // this test's dictionary.
  init_shared_state_repository(nullptr);
}

// Fault: a chapter saved for a novel the shared state did not hold wrote its
// summaries alone, and the workbench then answered from memory without the
// novel's storylines, plot arc and foreshadows.
TEST_F(StateBootstrapTest, RefreshingSummariesTouchesOnlyNovelsTheSharedStateHolds) {
  init_shared_state_repository(dict);
  // The three novels have identical rows and differ only in what the dictionary holds: nothing, a
  // chapter list, or a novel record.
  for (const char* id : {"absent", "loaded", "running"}) {
    add_novel_in_stage(id, "writing");
    exec(
        "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count) VALUES "
        "(?, ?, 1, '', '正文', "
        "'draft', 2)",
        nlohmann::json::array({std::string(id) + "-c1", id}));
  }
  // An empty list is enough to count as held: the key's presence matters, not its content.
  repo->set_chapters("loaded", {});
  // This novel has a record but no chapter list yet, so the refresh has to create the list.
  dict->set("novel:running", Json::parse(R"({"novel_id":"running","autopilot_status":"running"})"));

  for (const char* id : {"absent", "loaded", "running"})
    refresh_chapter_summaries(id, std::nullopt, db_.get());
  EXPECT_FALSE(has("novel:absent:chapters"));
  EXPECT_EQ(repo->get_chapters("loaded").size(), 1u);
  EXPECT_EQ(repo->get_chapters("running").size(), 1u);
  init_shared_state_repository(nullptr);
}

// A chapter save reloaded every summary of the book, walking every text;
// now only the saved chapter's row is read, and its summary takes the word
// count the row keeps with its text (what the status and the statistics
// sum), not the row's `word_count`.
TEST_F(StateBootstrapTest, ASavedChapterRefreshesItsOwnSummaryInNumberOrder) {
  init_shared_state_repository(dict);
  add_novel_in_stage("b", "writing");
  // The row's `word_count` of 99 is a decoy: every summary is expected to show 2, from
  // `content_words`.
  for (int number = 1; number <= 3; ++number) {
    exec(
        "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count, "
        "content_words) "
        "VALUES (?, 'b', ?, ?, '正文', 'draft', 99, 2)",
        nlohmann::json::array(
            {"c" + std::to_string(number), number, "第" + std::to_string(number) + "章"}));
  }
  // Marks the book as held. Without this the refresh on the next line would leave the dictionary
  // untouched.
  repo->set_chapters("b", {});
  refresh_chapter_summaries("b", std::nullopt, db_.get());
  // Renders the list as "number:id:status:words " per chapter, so one string comparison covers
  // order, count and fields.
  const auto held = [&] {
    std::string out;
    for (const auto& chapter : repo->get_chapters("b")) {
      out += std::to_string(chapter.number) + ":" + chapter.id + ":" + chapter.status + ":" +
             std::to_string(chapter.word_count) + " ";
    }
    return out;
  };
  // Fatal on failure, because every step below builds on this starting list.
  ASSERT_EQ(held(), "1:c1:draft:2 2:c2:draft:2 3:c3:draft:2 ");

  struct Step {
    const char* what;
    const char* sql;
    long long number;
    const char* held;
  };
  // The steps are cumulative, so their order matters: each starts from the table and list the
  // previous ones left. A NULL count makes the text be counted, "三个字" giving 3. Moving 'c7' to
  // number 6 must drop its old entry at 7, though only 6 is refreshed, so the entry has to be
  // matched by id too. Refreshing number 5 after its row is deleted removes that summary.
  const Step steps[] = {
      {"a text saved with its count",
       "UPDATE chapters SET content = '改写后的正文', content_words = 6 WHERE id = 'c2'", 2,
       "1:c1:draft:2 2:c2:draft:6 3:c3:draft:2 "},
      {"a status changed", "UPDATE chapters SET status = 'completed' WHERE id = 'c1'", 1,
       "1:c1:completed:2 2:c2:draft:6 3:c3:draft:2 "},
      {"a text written without its count",
       "UPDATE chapters SET content = '三个字', content_words = NULL WHERE id = 'c3'", 3,
       "1:c1:completed:2 2:c2:draft:6 3:c3:draft:3 "},
      {"a chapter ensured past the end",
       "INSERT INTO chapters (id, novel_id, number, content) VALUES ('c7', 'b', 7, '')", 7,
       "1:c1:completed:2 2:c2:draft:6 3:c3:draft:3 7:c7:draft:0 "},
      {"a chapter placed between",
       "INSERT INTO chapters (id, novel_id, number, content) VALUES ('c5', 'b', 5, '五')", 5,
       "1:c1:completed:2 2:c2:draft:6 3:c3:draft:3 5:c5:draft:1 7:c7:draft:0 "},
      {"a chapter moved to a free number", "UPDATE chapters SET number = 6 WHERE id = 'c7'", 6,
       "1:c1:completed:2 2:c2:draft:6 3:c3:draft:3 5:c5:draft:1 6:c7:draft:0 "},
      {"a number left without a row", "DELETE FROM chapters WHERE id = 'c5'", 5,
       "1:c1:completed:2 2:c2:draft:6 3:c3:draft:3 6:c7:draft:0 "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    exec(step.sql);
    refresh_chapter_summaries("b", step.number, db_.get());
    EXPECT_EQ(held(), step.held);
  }
  init_shared_state_repository(nullptr);
}

TEST(ChronicleRowsTest, PlacesNotesAndSnapshotsByTheirChapters) {
  // The three notes take their chapter from three places: the event text gives 3, the second
  // position in the list gives 2, and a written chapter 0 is raised to 1.
  std::vector<TimelineNote> notes = {
      {"n1", "  ", "第３章  决战", ""},  // full-width digit in the event
      {"n2", "清晨", "出发", "无章节"},  // none: its position (2)
      {"n3", "第0章", "", ""},           // never below 1
  };
  // "x" is not in the map below, so 's1' falls back to the newest chapter, 9, which is also where
  // 's2' is anchored by its own pointer.
  Json snapshots = Json::parse(R"([{"id":"s1","chapter_pointers":["x"],"description":"  "},
                                   {"id":"s2","trigger_type":"MANUAL","chapter_pointers":["c9"]}])");
  Json rows = build_chronicles_rows(notes, snapshots, {{"c4", 4}, {"c9", 9}});
  // Each row becomes "chapter:events/snapshots", so "9:0/2" is chapter 9 with no events and two
  // snapshots.
  std::string placed;
  for (const auto& row : rows) {
    placed += std::to_string(row["chapter_index"].get<long long>()) + ":" +
              std::to_string(row["story_events"].size()) + "/" +
              std::to_string(row["snapshots"].size()) + " ";
  }
  // Rows are sorted by chapter, not by input: the last note comes first. Chapter 4 is known but
  // has neither note nor snapshot, so it gets no row.
  EXPECT_EQ(placed, "1:1/0 2:1/0 3:1/0 9:0/2 ");
  EXPECT_EQ(rows[0]["story_events"][0]["time"], "第0章");
  // This is the first note, whose time is only blanks; it gets the placeholder for an unstated
  // time.
  EXPECT_EQ(rows[2]["story_events"][0]["time"], "（未标注时间）");
  EXPECT_EQ(rows[2]["story_events"][0]["title"], "第３章  决战");
  // 's1' names no trigger type and so counts as automatic; its blank description becomes null
  // below.
  EXPECT_EQ(rows[3]["snapshots"][0]["kind"], "AUTO");
  EXPECT_TRUE(rows[3]["snapshots"][0]["description"].is_null());
  EXPECT_TRUE(rows[3]["snapshots"][0]["anchor_chapter"].is_null())
      << "no known pointer: the book's newest chapter";
  EXPECT_EQ(build_chronicles_rows({}, Json::array(), {}), Json::array());
}

// The Part-like edge cases of placement: blanks around the number, Chinese
// numerals not read, an event's chapter before its description's, the highest
// known pointer, and a shared row with the events first.
TEST(ChronicleRowsTest, PlacementFollowsTheFirstChapterMentionAndTheHighestKnownPointer) {
  struct Case {
    const char* name;
    TimelineNote note;
    long long index;
    Json source_chapter;
  };
  const std::vector<Case> kCases = {
      {"blanks around the number", {"a", "第 12 章", "", ""}, 12, 12},
      {"Chinese numerals are not read", {"b", "第十二章", "", ""}, 2, nullptr},
      {"the event before the description", {"c", "", "第5章 交锋", "回到第3章的桥"}, 5, 5},
      {"ideographic space and full-width digits", {"d", "", "", "第\u3000１２\u3000章"}, 12, 12},
  };
  // Puts case number `at` behind `at` fillers, at position `at` + 1. The numeral case is second,
  // so when its "第十二章" is not read as a number it lands on 2 with a null source chapter.
  for (std::size_t at = 0; at < kCases.size(); ++at) {
    std::vector<TimelineNote> notes(at);
    // The filler text contains no chapter number, so fillers are placed by position alone and
    // cannot affect the case's own placement.
    for (std::size_t filler = 0; filler < at; ++filler) notes[filler] = {"f", "", "无章节", ""};
    notes.push_back(kCases[at].note);
    const Json rows = build_chronicles_rows(notes, Json::array(), {});
    // Without this flag a note missing from the rows would pass, since the checks inside the loops
    // would never run.
    bool found = false;
    for (const auto& row : rows) {
      for (const auto& event : row["story_events"]) {
        if (event["note_id"] != kCases[at].note.id) continue;
        found = true;
        EXPECT_EQ(row["chapter_index"], kCases[at].index) << kCases[at].name;
        EXPECT_EQ(event["source_chapter"], kCases[at].source_chapter) << kCases[at].name;
      }
    }
    EXPECT_TRUE(found) << kCases[at].name;
  }

  // Both events name chapter 7, and the snapshot points at 3 and 7 and takes the higher, so
  // everything falls into one row, with the events in input order.
  const Json shared = build_chronicles_rows(
      {{"n1", "", "第7章 甲", ""}, {"n2", "", "第7章 乙", ""}},
      Json::parse(R"([{"id":"s","chapter_pointers":["c3","c7"]}])"), {{"c3", 3}, {"c7", 7}});
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0]["chapter_index"], 7);
  EXPECT_EQ(shared[0]["story_events"][0]["title"], "第7章 甲");
  EXPECT_EQ(shared[0]["story_events"][1]["title"], "第7章 乙");
  EXPECT_EQ(shared[0]["snapshots"][0]["anchor_chapter"], 7);
}

// One reader serves the shared state and the chronicles route: the rows sit
// at the same chapters, and the route differs only where its input reading
// does (id-less notes, `kind`, an empty first key, a missing snapshot id).
TEST(ChronicleRowsTest, TheSharedStateAndTheRouteReadOneInputIntoTheSameRows) {
  // The second note has no id, uses `time` and `title`, and writes its chapter in Chinese
  // numerals, so it is placed by position at 2. The bare string is not an object and yields no
  // event. The last note names chapter 5 in its event and 3 in its description; the event wins.
  const Json bible = Json::parse(R"({"timeline_notes":[
      {"id":"n0","time_point":"第 12 章","event":"夜袭","description":""},
      {"time":"清晨","title":"第十二章 出发","description":" 无 "},
      "not a note",
      {"id":"n3","time_point":"","time":"黄昏","event":"第5章 决战","description":"呼应第3章"}]})");
  // 's1' goes to 7, the higher of its pointers. The pointer "gone" is unknown, and the last
  // snapshot has a string where a list belongs; both fall back to the newest chapter, 12.
  const Json snapshots = Json::parse(R"([
      {"id":"s1","kind":"MANUAL","chapter_pointers":["c3","c7"]},
      {"name":"无编号","chapter_pointers":["gone"]},
      {"id":"s3","trigger_type":"AUTO","chapter_pointers":"c3"}])");
  const std::map<std::string, long long> numbers = {{"c3", 3}, {"c7", 7}, {"c12", 12}};
  const Json shared = read_chronicle_rows(bible, snapshots, numbers, ChronicleReader::kSharedState);
  const Json route = read_chronicle_rows(bible, snapshots, numbers, ChronicleReader::kRoute);

  for (const Json* rows : {&shared, &route}) {
    std::string placed;
    for (const auto& row : *rows) {
      placed += std::to_string(row["chapter_index"].get<long long>()) + ":" +
                std::to_string(row["story_events"].size()) + "/" +
                std::to_string(row["snapshots"].size()) + " ";
    }
    EXPECT_EQ(placed, "2:1/0 5:1/0 7:0/1 12:1/2 ");
  }

  struct Field {
    const char* pointer;
    Json shared;
    Json route;
  };
  // The first number in a pointer is the row: 0 to 3 stand for chapters 2, 5, 7 and 12. An id-less
  // note is "" in the shared state and "tn-1" on the route, after its zero-based index. With an
  // empty `time_point` the shared state shows the placeholder, while the route goes on to `time`.
  // Only the route reads `kind`, so 's1' is AUTO in one and MANUAL in the other.
  const std::vector<Field> kFields = {
      {"/0/story_events/0/note_id", "", "tn-1"},
      {"/0/story_events/0/time", "清晨", "清晨"},
      {"/0/story_events/0/title", "第十二章 出发", "第十二章 出发"},
      {"/0/story_events/0/source_chapter", nullptr, nullptr},
      {"/1/story_events/0/time", "（未标注时间）", "黄昏"},
      {"/1/story_events/0/source_chapter", 5, 5},
      {"/2/snapshots/0/kind", "AUTO", "MANUAL"},
      {"/2/snapshots/0/anchor_chapter", 7, 7},
      {"/3/story_events/0/note_id", "n0", "n0"},
      {"/3/snapshots/0/id", nullptr, ""},
      {"/3/snapshots/0/anchor_chapter", nullptr, nullptr},
      {"/3/snapshots/1/kind", "AUTO", "AUTO"},
  };
  for (const Field& field : kFields) {
    const Json::json_pointer pointer(field.pointer);
    // `at` throws on a path that does not exist, so a missing field fails the test instead of
    // passing as an expected null.
    EXPECT_EQ(shared.at(pointer), field.shared) << "shared state " << field.pointer;
    EXPECT_EQ(route.at(pointer), field.route) << "route " << field.pointer;
  }
  // An array in place of the bible object and a null in place of the snapshots give an empty
  // result, not an error.
  EXPECT_EQ(read_chronicle_rows(Json::array(), Json(), {}, ChronicleReader::kRoute), Json::array());
}

}  // namespace
}  // namespace vellumor::runtime
