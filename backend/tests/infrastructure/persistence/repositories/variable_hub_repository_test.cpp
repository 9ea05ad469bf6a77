/*
 * Checks the SQLite variable hub by writing values through it and then looking at both what a
 * lookup resolves and which rows remain in the tables. Most tests go through the fixture's write
 * helper and then either read, which follows the hub's fallback rules, or versions and plain SQL,
 * which see exact scopes. The hub is created lazily over the fixture's database and shared by a
 * test's steps, so later expectations depend on earlier writes. Pruning is observed right after
 * hub writes, which is why state changed by direct SQL is followed by one.
 */
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ids/ids.h"

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using Json = nlohmann::ordered_json;

namespace {

// A context is a chain of name:id parts joined by "|", broad to narrow. This one is the leading
// part of kChapter, which is what lets a chapter lookup reach the novel's values.
constexpr const char* kNovel = "novel_id:n1";
constexpr const char* kChapter = "novel_id:n1|chapter_number:3";

// Stored rows and resolved values are kept apart here: versions bypasses the hub and matches one
// exact scope, while read may answer from a broader one.
class VariableHubRepositoryTest : public DatabaseTest {
 protected:
  // Built on the first call, so db_ is dereferenced from within a test and not while the fixture
  // object is being constructed. Later calls return the same hub.
  SqliteVariableHubRepository& hub() {
    if (!hub_) hub_ = std::make_unique<SqliteVariableHubRepository>(*db_);
    return *hub_;
  }

  // Fills a request with fixed provenance so that tests vary only key, value, context and stage.
  // The metadata and source_ref expectations below depend on these constants.
  VariableValue write(const std::string& key, const Json& value,
                      const std::string& context = kNovel, const std::string& stage = "runtime") {
    VariableWrite request;
    request.key = key;
    request.value = value;
    request.context_key = context;
    request.source_session_id = "";
    // Comes back as source_ref when a write names no trace, as the version test checks.
    request.source_node_key = "node-a";
    request.display_name = "名称";
    // Taken from the value itself, so an array such as ["a"] is listed as "list" without the
    // caller saying so.
    request.value_type = infer_value_type(value);
    request.stage = stage;
    request.lineage = Json{{"source", "test"}};
    // Dereferenced unchecked: a test using this helper relies on set_value returning the stored
    // value.
    return *hub().set_value(request);
  }

  // The marker string stands for "no value", which keeps a missing variable distinct from a stored
  // JSON null.
  Json read(const std::string& key, const std::string& context) {
    auto value = hub().get_value(key, context);
    return value ? value->value : Json("<nothing>");
  }

  // Renders the rows of one exact scope in version order, with a star on a current one: "1,2*"
  // would mean that version 1 is still stored beside the current version 2.
  std::string versions(const std::string& key, const std::string& context) {
    std::string out;
    for (const auto& row :
         db_->fetch_all("SELECT version_number, is_current FROM variable_values "
                        "WHERE variable_key = ? AND scope_key = ? ORDER BY version_number",
                        nlohmann::json::array({key, context}))) {
      if (!out.empty()) out += ",";
      out += std::to_string(row["version_number"].get<int>()) +
             (row["is_current"].get<int>() == 1 ? "*" : "");
    }
    return out;
  }

  std::unique_ptr<SqliteVariableHubRepository> hub_;
};

// The superseded versions go with their lineage (nothing reads them); the
// version number counts on, and the stored hash is a digest, not the value again.
TEST_F(VariableHubRepositoryTest, EachWriteAddsAVersionAndOnlyTheNewestIsCurrent) {
  write("chapter.outline", "一");
  write("chapter.outline", "二");
  const VariableValue third = write("chapter.outline", "三");
  // A different scope has its own chain, so this write is version 1 there and leaves the novel's
  // version 3 current.
  write("chapter.outline", "别处", kChapter);
  EXPECT_EQ(third.version_number, 3);
  EXPECT_EQ(third.source_ref, "node-a");
  // A lone "3*" shows that versions 1 and 2 were deleted and not just marked as superseded, while
  // the numbering did not restart.
  EXPECT_EQ(versions("chapter.outline", kNovel), "3*");
  EXPECT_EQ(versions("chapter.outline", kChapter), "1*");
  EXPECT_EQ(read("chapter.outline", kNovel), "三");
  // The lineage is kept in the value's own row, beside its source columns.
  EXPECT_EQ(count("SELECT COUNT(*) FROM variable_lineage"), 0);
  // The version alone identifies the row, since the chapter's chain has only reached 1.
  auto stored = db_->fetch_one(
      "SELECT value_json, value_hash, metadata_json FROM variable_values WHERE version_number = 3");
  EXPECT_EQ((*stored)["value_json"], "\"三\"");
  // The digest covers the value wrapped in an object, including the space after the colon.
  // Serializing it without that space would give a different hash for the same value.
  EXPECT_EQ((*stored)["value_hash"], vellumor::ids::sha256_hex("{\"value\": \"三\"}"));
  // Compared as text, so key order, spacing and the empty source_commit_id are part of what is
  // checked.
  EXPECT_EQ(
      (*stored)["metadata_json"],
      "{\"lineage\": {\"source\": \"test\"}, \"source_commit_id\": \"\", \"stage\": \"runtime\"}");
}

// The prose drafts a chapter's calls hand on repeat the stored chapter's
// text: a book keeps them for its two newest chapters written (beats
// included), while other keys, other books and a chapter written again
// among older ones are left alone.
TEST_F(VariableHubRepositoryTest, ProseDraftsStayForTheBooksNewestChaptersOnly) {
  // Ascending order matters: once chapter 4 is written, the drafts of 1 and 2 are out of the
  // window and those of 3 and 4 remain.
  for (int number = 1; number <= 4; ++number) {
    const std::string chapter = "novel_id:n1|chapter_number:" + std::to_string(number);
    write("chapter.prose.draft", "第" + std::to_string(number) + "章", chapter);
    write("beat.prose.draft", "节拍", chapter + "|beat_index:0");
    write("chapter.outline", "大纲", chapter);
  }
  // The id n10 begins with the text n1, so pruning that matched scopes without the following "|"
  // would also take this book's draft.
  write("chapter.prose.draft", "别的书", "novel_id:n10|chapter_number:1");
  // Scopes come back in text order, which puts n10 before n1 because "0" sorts ahead of "|".
  const auto kept = [&](const std::string& key) {
    std::string out;
    for (const auto& row :
         db_->fetch_all("SELECT scope_key FROM variable_values WHERE variable_key = ? "
                        "ORDER BY scope_key",
                        nlohmann::json::array({key}))) {
      out += (out.empty() ? "" : " ") + row["scope_key"].get<std::string>();
    }
    return out;
  };
  // Beat drafts follow their chapter: the beats of chapters 1 and 2 went, although their own
  // beat_index is the same as that of the kept ones.
  EXPECT_EQ(kept("beat.prose.draft"),
            "novel_id:n1|chapter_number:3|beat_index:0 novel_id:n1|chapter_number:4|beat_index:0");
  // A chapter written again among older ones takes none of the newer ones.
  write("chapter.prose.draft", "第二章改", "novel_id:n1|chapter_number:2");
  // Chapter 2 is back beside 3 and 4, so three drafts are stored for the moment; writing an old
  // chapter does not move the window.
  EXPECT_EQ(
      kept("chapter.prose.draft"),
      "novel_id:n10|chapter_number:1 novel_id:n1|chapter_number:2 novel_id:n1|chapter_number:3 "
      "novel_id:n1|chapter_number:4");
  // A jump to 12 clears 2, 3 and 4 together, so the window goes by chapter number and not by how
  // many drafts are stored. Numbers must be compared as numbers, since as text "12" sorts before
  // "2".
  write("chapter.prose.draft", "第十二章", "novel_id:n1|chapter_number:12");
  EXPECT_EQ(kept("chapter.prose.draft"),
            "novel_id:n10|chapter_number:1 novel_id:n1|chapter_number:12");
  // The four outlines share their scopes with the drafts, so this shows that draft pruning goes by
  // key as well as by scope.
  EXPECT_EQ(count("SELECT COUNT(*) FROM variable_values WHERE variable_key = 'chapter.outline'"),
            4);
  // The left join finds lineage rows whose value row is gone; zero means that deleting values left
  // no orphans.
  EXPECT_EQ(count("SELECT COUNT(*) FROM variable_lineage l LEFT JOIN variable_values v "
                  "ON v.id = l.variable_value_id WHERE v.id IS NULL"),
            0);
  EXPECT_EQ(read("chapter.prose.draft", "novel_id:n1|chapter_number:12"), "第十二章");
}

// The other values of a chapter and its beats stay for the chapters within
// three of the book's newest written (6 here), the chapters with no text yet
// (3, planned), the chapter being written to and a chapter whose call
// awaits the author (1); the book's own values and other books' stay.
TEST_F(VariableHubRepositoryTest, ChapterValuesStayForTheNewestWrittenAndOpenChaptersOnly) {
  auto& connection = db_->get_connection();
  connection.execute("INSERT INTO novels (id, title) VALUES ('n1', '书')");
  for (int number = 1; number <= 7; ++number) {
    // Chapters 3 and 7 are planned, with no text yet; the others are written.
    const bool written = number != 3 && number != 7;
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, content) VALUES (?, 'n1', ?, ?)",
        nlohmann::json::array({"c" + std::to_string(number), number, written ? "正文" : ""}));
  }
  // The waiting status together with the chapter number inside context_json is what makes chapter
  // 1 count as open. The last step changes only the status.
  connection.execute(
      "INSERT INTO ai_invocation_sessions (id, operation, status, context_json, novel_id) VALUES "
      "('s-open', 'chapter.generate.prose', 'awaiting_pre_call_review', '{\"chapter_number\": 1, "
      "\"novel_id\": "
      "\"n1\"}', 'n1')");
  // Ends the transaction that the direct statements opened on this connection, so the hub's writes
  // start from committed chapters.
  connection.commit();
  // These two are controls: a value at book level, and a chapter of a book whose id merely starts
  // with the same text.
  write("novel.style.guide", "冷峻", kNovel);
  write("chapter.outline", "别的书", "novel_id:n10|chapter_number:1");
  const auto chapter = [](int number) {
    return "novel_id:n1|chapter_number:" + std::to_string(number);
  };
  // Chapter 8 has no row in chapters at all, so it also covers a chapter unknown to that table. Of
  // the eight, only 2 is written, outside the window and not open.
  for (int number = 1; number <= 8; ++number) {
    write("chapter.outline", "大纲" + std::to_string(number), chapter(number));
    write("chapter.summary", "摘要", chapter(number));
    write("beat.current", "节拍", chapter(number) + "|beat_index:0");
  }
  // Gives the chapter numbers that still own some row, with a chapter and its beats merged by the
  // set. The set sorts as text, which matches numeric order only while numbers have one digit.
  const auto chapters_kept = [&] {
    std::set<std::string> kept;
    for (const auto& row : db_->fetch_all(
             "SELECT scope_key FROM variable_values WHERE scope_key LIKE 'novel_id:n1|%'")) {
      const std::string key = row["scope_key"].get<std::string>();
      const auto start = key.find("chapter_number:") + std::string("chapter_number:").size();
      // Cuts at the next "|", so a beat scope of chapter 2 yields "2". Without a further "|" find
      // returns npos, the length becomes huge and substr stops at the end of the string.
      kept.insert(key.substr(start, key.find('|', start) - start));
    }
    std::string out;
    for (const auto& number : kept) out += (out.empty() ? "" : " ") + number;
    return out;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* kept;
  };
  // The steps share one database and run in order, so each expectation builds on the state the
  // previous step left. The first does nothing and checks the result of the setup writes.
  const Step steps[] = {
      {"chapter 2 is old; chapter 1 awaits the author and chapter 3 has no text", [] {},
       "1 3 4 5 6 7 8"},
      {"an old chapter written to again keeps what it was given",
       [&] { write("chapter.summary", "改后摘要", chapter(2)); }, "1 2 3 4 5 6 7 8"},
      {"and gives it up once another chapter is written to",
       [&] { write("chapter.summary", "摘要", chapter(4)); }, "1 3 4 5 6 7 8"},
      {"a chapter whose call ended is old like the others",
       [&] {
         // This update goes around the hub and prunes nothing by itself; the title write below
         // gives the hub the occasion to drop chapter 1.
         db_->get_connection().execute("UPDATE ai_invocation_sessions SET status = 'completed'");
         db_->get_connection().commit();
         VariableWrite title;
         title.key = "chapter.title";
         title.value = "第八章";
         title.context_key = chapter(8);
         // Uses the batch call, so pruning is checked for set_values as well as for set_value.
         hub().set_values({title});
       },
       "3 4 5 6 7 8"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(chapters_kept(), step.kept);
  }
  EXPECT_EQ(read("chapter.outline", chapter(5)), "大纲5");
  EXPECT_EQ(read("chapter.outline", chapter(2)), "<nothing>");
  // Chapter 2 lost its own rows but still resolves the book's value through fallback.
  EXPECT_EQ(read("novel.style.guide", chapter(2)), "冷峻");
  EXPECT_EQ(read("chapter.outline", "novel_id:n10|chapter_number:1"), "别的书");
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM variable_values WHERE scope_key = 'novel_id:n1|chapter_number:2'"),
      0);
}

// An act's planning inputs stay for the book's two acts written to last,
// the act being written to and an act whose planning awaits the author.
TEST_F(VariableHubRepositoryTest, ActValuesStayForTheLastActsWrittenAndOpenOnesOnly) {
  auto& connection = db_->get_connection();
  // Here the open planning is tied to its act by the act_id inside context_json, which protects a1
  // from the writes that follow.
  connection.execute(
      "INSERT INTO ai_invocation_sessions (id, operation, status, context_json, novel_id) VALUES "
      "('s-open', 'autopilot.act.plan', 'awaiting_pre_call_review', '{\"act_id\": \"a1\", "
      "\"novel_id\": "
      "\"n1\"}', 'n1')");
  connection.commit();
  const auto act = [](const std::string& id) { return "novel_id:n1|act_id:" + id; };
  // Another book has an act of the same id, so pruning by act id alone would remove it when n1's
  // a2 goes.
  write("novel.planning.act.context", "别的书", "novel_id:n10|act_id:a2");
  // After the loop a3 and a4 are the last two written and a1 is open, which leaves a2 as the one
  // to go.
  for (const char* id : {"a1", "a2", "a3", "a4"}) {
    write("novel.planning.act.context", std::string("背景") + id, act(id));
    write("novel.planning.act.chapter_count", 3, act(id));
  }
  const auto acts_kept = [&] {
    std::string out;
    // DISTINCT is needed because an act holds two keys under one scope and would otherwise be
    // listed twice.
    for (const auto& row :
         db_->fetch_all("SELECT DISTINCT scope_key FROM variable_values WHERE scope_key LIKE "
                        "'novel_id:%|act_id:%' ORDER BY scope_key")) {
      out += (out.empty() ? "" : " ") + row["scope_key"].get<std::string>();
    }
    return out;
  };
  EXPECT_EQ(
      acts_kept(),
      "novel_id:n10|act_id:a2 novel_id:n1|act_id:a1 novel_id:n1|act_id:a3 novel_id:n1|act_id:a4");
  // An older act written to again is among the last two; the one it pushes
  // out goes, and so does the first once its planning ended.
  write("novel.planning.act.chapter_count", 4, act("a2"));
  // Recency goes by write and not by id: a2 and a4 are now the last two, so a3 is dropped although
  // it sorts after a2.
  EXPECT_EQ(
      acts_kept(),
      "novel_id:n10|act_id:a2 novel_id:n1|act_id:a1 novel_id:n1|act_id:a2 novel_id:n1|act_id:a4");
  db_->get_connection().execute("UPDATE ai_invocation_sessions SET status = 'completed'");
  db_->get_connection().commit();
  // A write to a2, already among the last two, pushes nothing out. Only a1 goes, because its
  // session no longer waits.
  write("novel.planning.act.chapter_count", 5, act("a2"));
  EXPECT_EQ(acts_kept(), "novel_id:n10|act_id:a2 novel_id:n1|act_id:a2 novel_id:n1|act_id:a4");
  EXPECT_EQ(read("novel.planning.act.context", act("a4")), "背景a4");
  EXPECT_EQ(read("novel.planning.act.context", act("a1")), "<nothing>");
}

// A lookup tries the full context, then shorter leading parts of it, and finally "global".
TEST_F(VariableHubRepositoryTest, LookupFallsBackByLeadingPartsOnly) {
  write("novel.style.guide", "冷峻", kNovel);
  write("chapter.goal", "破局", kChapter);
  write("global.tone", "全局", "global");
  EXPECT_EQ(read("novel.style.guide", kChapter), "冷峻");
  EXPECT_EQ(read("global.tone", "novel_id:n1|chapter_number:3|beat_index:1"), "全局");
  // Fallback only widens: asking at the novel does not find a value stored for one of its
  // chapters.
  EXPECT_EQ(read("chapter.goal", kNovel), "<nothing>");
  // An act part between the novel and the chapter hides the chapter's value.
  EXPECT_EQ(read("chapter.goal", "novel_id:n1|act_id:a1|chapter_number:3"), "<nothing>");
  // The most specific context wins over the global value.
  write("global.tone", "本书", kNovel);
  EXPECT_EQ(read("global.tone", kChapter), "本书");
}

// The two keys name one value but are stored as separate rows. Reading either key returns
// whichever was written last, here 乙.
TEST_F(VariableHubRepositoryTest, AliasPairKeepsTwoChainsAndTheNewerWins) {
  write("novel.title", "甲");
  write("novel.setup.title", "乙");
  EXPECT_EQ(read("novel.title", kNovel), "乙");
  EXPECT_EQ(read("novel.setup.title", kNovel), "乙");
  // The result carries the key that was asked for, even though the value came from the row of the
  // other one.
  EXPECT_EQ(hub().get_value("novel.title", kNovel)->key, "novel.title");
  std::vector<std::string> listed;
  // Listing shows the rows as stored, without merging the pair, so the older 甲 still appears under
  // its own key.
  for (const auto& row : hub().list_current_values(kNovel))
    listed.push_back(row.variable_key + "=" + row.value.dump());
  EXPECT_EQ(listed, (std::vector<std::string>{"novel.setup.title=\"乙\"", "novel.title=\"甲\""}));
}

// No aggregate is stored; it is built from the dimension keys under both prefixes. Culture is left
// out because its value is text and not an object.
TEST_F(VariableHubRepositoryTest, WorldbuildingAggregateIsComposedFromStoredDimensions) {
  write("worldbuilding.society", Json{{"阶层", "三等"}});
  write("novel.worldbuilding.geography", Json{{"地形", "群山"}});
  write("novel.worldbuilding.geography", Json{{"地形", "群岛"}});
  write("worldbuilding.culture", "只是文字");
  auto aggregate = hub().get_value("novel.worldbuilding", kChapter);
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->value.dump(), R"({"geography":{"地形":"群岛"},"society":{"阶层":"三等"}})");
  EXPECT_EQ(aggregate->source_ref, "derived:worldbuilding_dimensions");
  EXPECT_EQ(aggregate->context_key, kNovel);
  // Geography was written twice and society once; the 2 agrees with the higher of those versions,
  // not with their sum.
  EXPECT_EQ(aggregate->version_number, 2);
}

TEST_F(VariableHubRepositoryTest, StoredValuesReadBackCleanAndTyped) {
  // Text stored before the premise rule existed is cleaned on reading.
  db_->get_connection().execute(
      "INSERT INTO variable_values (id, variable_key, scope_level, scope_key, value_json, "
      "version_number, is_current) "
      "VALUES ('v1', 'novel.premise', 'novel', ?, ?, 1, 1)",
      nlohmann::json::array({kNovel, Json("【系统内部·叙事结构规划】\n块\n\n正文").dump()}));
  db_->get_connection().commit();
  // The row is found through the other premise key, and the bracketed heading with its paragraph
  // is removed up to the blank line.
  EXPECT_EQ(read("novel.setup.premise", kNovel), "正文");

  // A null is a value like others: the lookup must succeed and hold null, not report the variable
  // as missing.
  write("chapter.null", nullptr);
  auto null_value = hub().get_value("chapter.null", kNovel);
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->value.is_null());

  // The version 7 given here is ignored, as the hub numbers the chain itself and starts at 1. The
  // reference "trace-9" is stored as the trace id.
  VariableValue plain{"chapter.plain", "v", kNovel, "trace-9", 7};
  auto stored = hub().set_value(plain);
  EXPECT_EQ(stored->version_number, 1);
  EXPECT_EQ(stored->source_ref, "trace-9");
  auto row = db_->fetch_one(
      "SELECT source_trace_id, metadata_json FROM variable_values WHERE variable_key = "
      "'chapter.plain'");
  EXPECT_EQ((*row)["source_trace_id"], "trace-9");
  // Without lineage in the write, the metadata has no lineage key at all rather than an empty one.
  EXPECT_EQ((*row)["metadata_json"], "{\"source_commit_id\": \"\", \"stage\": \"runtime\"}");
  // Writing a value also registers a definition for its key, with the type inferred from the text.
  auto definition = hub().get_definition("chapter.plain");
  ASSERT_TRUE(definition);
  EXPECT_EQ(definition->value_type, "string");
  EXPECT_FALSE(hub().get_definition("chapter.none"));
}

TEST_F(VariableHubRepositoryTest, ListingLabelsRowsByDefinitionOrKeyRules) {
  write("novel.setup.genre_label", "仙侠", kNovel, "setup");
  write("chapter.outline", Json::array({"a"}), kChapter, "runtime");
  write("novel.setup.genre_label", "都市", "global", "setup");
  const auto rows = hub().list_current_values(kChapter);
  // Three rows were written but two are listed: the global genre label is hidden by the novel's,
  // which is closer to the chapter.
  ASSERT_EQ(rows.size(), 2u);
  // The dump fixes field order too. Scope reads "novel" although the context is a chapter's, so it
  // must not be derived from context_key.
  EXPECT_EQ(
      rows[0].to_dict().dump(),
      R"({"variable_key":"chapter.outline","display_name":"名称","value":["a"],"value_type":"list",)"
      R"("scope":"novel","stage":"runtime","source":"variable_hub","context_key":"novel_id:n1|chapter_number:3",)"
      R"("version_number":1})");
  EXPECT_EQ(rows[1].variable_key, "novel.setup.genre_label");
  EXPECT_EQ(rows[1].value, "仙侠");
  EXPECT_EQ(rows[1].stage, "setup");
}

TEST_F(VariableHubRepositoryTest, ConcurrentWritersGetDistinctVersionsAndOneCurrentRow) {
  // Writers that read the next version outside their transaction produced
  // duplicate versions and two current rows.
  constexpr int kThreads = 4;
  constexpr int kWritesEach = 10;
  std::vector<std::thread> writers;
  for (int thread = 0; thread < kThreads; ++thread) {
    writers.emplace_back([this, thread] {
      // Separate repositories over one database mean that distinct versions cannot come from state
      // inside a single hub object. The fixture's hub() also creates its object without a lock.
      SqliteVariableHubRepository own(*db_);
      for (int i = 0; i < kWritesEach; ++i) {
        VariableWrite request;
        request.key = "chapter.outline";
        request.value = std::to_string(thread) + ":" + std::to_string(i);
        request.context_key = kNovel;
        own.set_value(request);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Each write took the next version: a shared one would leave the last below the count.
  EXPECT_EQ(count("SELECT MAX(version_number) FROM variable_values"), kThreads * kWritesEach);
  // With 4 threads of 10 writes the last version is 40, and only that row is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM variable_values"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM variable_values WHERE is_current = 1"), 1);
}

TEST_F(VariableHubRepositoryTest, FailedWriteLeavesNoVersionAndKeepsTheCurrentRow) {
  write("chapter.outline", "一");
  // A value row refused once it went in fails the write after the current
  // one was superseded and dropped: the whole write must roll back.
  db_->get_connection().execute(
      "CREATE TRIGGER test_refused_value AFTER INSERT ON variable_values WHEN NEW.source_trace_id "
      "= 't' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Committed first, so that rolling back the refused write cannot take the trigger with it.
  db_->get_connection().commit();
  VariableWrite request;
  request.key = "chapter.outline";
  request.value = "二";
  request.context_key = kNovel;
  request.source_trace_id = "t";
  EXPECT_THROW(hub().set_value(request), std::exception);
  // The star matters as much as the number: the rollback must restore the row and its current
  // flag.
  EXPECT_EQ(versions("chapter.outline", kNovel), "1*");
  EXPECT_EQ(read("chapter.outline", kNovel), "一");
}

}  // namespace

namespace {

// Sets only the two names, leaving the other fields at the defaults that the tests below check.
VariableBinding binding(const std::string& alias, const std::string& key) {
  VariableBinding made;
  made.alias = alias;
  made.variable_key = key;
  return made;
}

TEST_F(VariableHubRepositoryTest, BindingSetsReplaceAliasByAliasAndKeepTheirFields) {
  VariableBinding a = binding("a", "novel.title");
  a.required = true;
  // A default that is JSON null differs from having no default, and the difference must survive
  // storage; binding b covers the other case.
  a.default_value = nlohmann::json(nullptr);
  a.source_path = "x[0]";
  a.projection_key = "characters.brief";
  a.render_mode = "json";
  a.scope = "novel";
  a.stage = "setup";
  a.display_name = "书名";
  VariableBinding b = binding("b", "chapter.outline");
  hub().set_bindings("node-1:input:v1", "node-1", {a, b});
  const auto first = hub().get_bindings("node-1:input:v1", "node-1");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].source_path, "x[0]");
  EXPECT_EQ(first[0].projection_key, "characters.brief");
  EXPECT_EQ(first[0].render_mode, "json");
  EXPECT_EQ(first[0].display_name, "书名");
  EXPECT_TRUE(first[0].required);
  ASSERT_TRUE(first[0].default_value.has_value());
  EXPECT_TRUE(first[0].default_value->is_null());
  EXPECT_FALSE(first[1].default_value.has_value());
  EXPECT_EQ(first[1].source, "library_template");
  EXPECT_TRUE(hub().get_output_bindings("node-1:input:v1", "node-1").empty());

  VariableBinding b2 = binding("b", "chapter.goal");
  b2.enabled = false;
  // The new list replaces the whole set: a is gone, b points to another key and c is added. A
  // disabled binding is still returned, with its flag.
  hub().set_bindings("node-1:input:v1", "node-1", {b2, binding("c", "beat.current")});
  std::string aliases;
  for (const auto& each : hub().get_bindings("node-1:input:v1", "node-1")) {
    aliases += each.alias + "=" + each.variable_key + (each.enabled ? "" : "(off)") + ";";
  }
  EXPECT_EQ(aliases, "b=chapter.goal(off);c=beat.current;");

  hub().set_bindings("node-1:output:v1", "node-1", {binding("out", "chapter.summary")}, "output");
  EXPECT_EQ(hub().get_output_bindings("node-1:output:v1", "node-1")[0].source,
            "ai_invocation_output");
  // An empty set id makes the call do nothing, without throwing, even though a binding is passed.
  hub().set_bindings("", "node-1", {a});
  EXPECT_TRUE(hub().get_bindings("", "node-1").empty());
}

// The first set of a node becomes active and later ones stay inactive. Repeating v2 reuses its
// set, so no fourth version appears.
TEST_F(VariableHubRepositoryTest, FurtherSetsOfANodeTakeTheNextVersionInactive) {
  for (const char* id : {"n:input:v1", "n:input:v2", "n:input:v3", "n:input:v2"}) {
    hub().set_bindings(id, "n", {binding("a", "k")});
  }
  std::string sets;
  for (const auto& row : db_->fetch_all(
           "SELECT id, version_number, is_active FROM prompt_variable_binding_sets ORDER BY id")) {
    sets += row["id"].get<std::string>() + "=" + std::to_string(row["version_number"].get<int>()) +
            (row["is_active"].get<int>() == 1 ? "*" : "") + ";";
  }
  EXPECT_EQ(sets, "n:input:v1=1*;n:input:v2=2;n:input:v3=3;");
}

}  // namespace

namespace {

TEST_F(VariableHubRepositoryTest, WriteJoinsATransactionTheThreadLeftOpen) {
  // A direct-mode statement leaves its implicit transaction open on the
  // thread's connection; a Hub write there must not fail on "transaction
  // within a transaction".
  db_->get_connection().execute("INSERT INTO novels (id, title) VALUES ('n9', '书')");
  VariableWrite request;
  request.key = "chapter.outline";
  request.value = "一";
  request.context_key = kNovel;
  EXPECT_EQ(hub().set_value(request)->version_number, 1);
  // The hub commits the transaction it joined, so the thread is not left inside one and the
  // novel's insert is committed with the value.
  EXPECT_FALSE(db_->get_connection().in_transaction());
  EXPECT_EQ(versions("chapter.outline", kNovel), "1*");
}

}  // namespace
