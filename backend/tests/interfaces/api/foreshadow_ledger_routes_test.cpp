// The foreshadow ledger and entity-state routes of the real backend program:
// the ledger's answers and refusals, its time limit over a database another
// connection keeps locked, concurrent creates, and an entity replayed to a
// chapter.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "model_http_fixture.h"

namespace {

using nlohmann::ordered_json;
namespace persistence = vellumor::persistence;

// Runs the foreshadow ledger and entity-state routes over HTTP, with rows the routes do not create
// written straight into the database. Each ledger test works on a novel of its own, so the exact
// lists it expects hold no entries from other tests. Entries are mostly made with one shared valid
// body and then read back as a list of ids, which shows both what was saved and what was not. The
// later tests put the ledger under parallel requests and a locked database, then replay stored
// events for an entity.
class LedgerRoutesTest : public ModelHttpTest {
 protected:
  static std::string ledger(const std::string& novel_id, const std::string& rest = "") {
    return "/api/v1/novels/" + novel_id + "/foreshadow-ledger" + rest;
  }
  // A valid entry in its smallest form. The spaces around the character and the question are
  // deliberate, since the route is expected to trim them. Chapter 3 as the default leaves room
  // below it for a pay-off chapter that is too early.
  static ordered_json entry_body(const std::string& id, int chapter = 3) {
    return {{"entry_id", id},
            {"chapter", chapter},
            {"character_id", " 林舟 "},
            {"question", " 他为何总在雨夜出门？ "}};
  }
  // Puts a payload into the registry row of a novel without going through the program. The commit
  // is needed before the next request, because the program's connection does not see uncommitted
  // rows.
  static void store_hooks(const std::string& novel_id, const std::string& payload) {
    persistence::SqliteWritesBypass direct;
    auto& connection = db().get_connection();
    connection.execute(
        "INSERT OR REPLACE INTO novel_foreshadow_registry (novel_id, payload, updated_at) VALUES "
        "(?, ?, '')",
        nlohmann::json::array({novel_id, payload}));
    connection.commit();
  }
  // The status is checked with EXPECT because ASSERT needs a function that returns void, and this
  // one returns the ids. They keep the order of the answer, so callers can compare order as well
  // as content.
  static std::vector<std::string> listed_ids(const std::string& novel_id,
                                             const std::string& query = "") {
    const auto listed = call("GET", ledger(novel_id, query));
    EXPECT_EQ(listed.status, 200) << listed.body.dump();
    std::vector<std::string> ids;
    for (const auto& row : listed.body) ids.push_back(row["id"].get<std::string>());
    return ids;
  }
};

// Follows one entry through its life. An update changes only the fields it sends: starring the
// entry leaves the question as it was. Consuming it moves it from the pending list to the consumed
// one, and a second delete answers 404 because the first one really removed it.
TEST_F(LedgerRoutesTest, EntriesAreCreatedReadChangedAndDeleted) {
  create_novel("ledger-a");
  const auto created = call("POST", ledger("ledger-a"),
                            ordered_json{{"entry_id", "fsw-1"},
                                         {"chapter", 3},
                                         {"character_id", " 林舟 "},
                                         {"question", " 他为何总在雨夜出门？ "},
                                         {"importance", "critical"},
                                         {"suggested_resolve_chapter", 9}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  EXPECT_EQ(created.body["character_id"], "林舟");
  EXPECT_EQ(created.body["question"], "他为何总在雨夜出门？");
  EXPECT_EQ(created.body["status"], "pending");
  // The author's importance and pay-off chapter are kept, not dropped.
  EXPECT_EQ(created.body["importance"], "critical");
  EXPECT_EQ(created.body["suggested_resolve_chapter"], 9);
  EXPECT_EQ(created.body["is_priority_for_chapter"], false);

  const auto read = call("GET", ledger("ledger-a", "/fsw-1"));
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["importance"], "critical");

  const auto starred =
      call("PUT", ledger("ledger-a", "/fsw-1"), ordered_json{{"is_priority_for_chapter", true}});
  ASSERT_EQ(starred.status, 200) << starred.body.dump();
  EXPECT_EQ(starred.body["is_priority_for_chapter"], true);
  EXPECT_EQ(starred.body["question"], "他为何总在雨夜出门？");

  const auto consumed = call("PUT", ledger("ledger-a", "/fsw-1"),
                             ordered_json{{"status", "consumed"}, {"consumed_at_chapter", 8}});
  ASSERT_EQ(consumed.status, 200) << consumed.body.dump();
  EXPECT_EQ(consumed.body["consumed_at_chapter"], 8);
  EXPECT_EQ(listed_ids("ledger-a", "?status=consumed"), std::vector<std::string>{"fsw-1"});
  EXPECT_TRUE(listed_ids("ledger-a", "?status=pending").empty());

  const auto deleted = call("DELETE", ledger("ledger-a", "/fsw-1"));
  EXPECT_EQ(deleted.status, 204);
  // 204 means an answer without content, so the body must be null and not an empty object.
  EXPECT_TRUE(deleted.body.is_null());
  expect_refusal(call("DELETE", ledger("ledger-a", "/fsw-1")), 404,
                 "潜台词条目“fsw-1”不存在，可能已被删除，请刷新后重试");
}

// Hooks from the registry are translated into ledger entries: the description becomes the
// question, the character is empty, importance 3 reads "high" and 2 reads "medium", and an
// abandoned hook shows as "consumed". They keep the order of the payload, so fs-1 of chapter 2
// stands before fs-1's neighbour of chapter 1, and the ledger's own entry follows. Updates do not
// find hooks and answer 404.
TEST_F(LedgerRoutesTest, HooksOfTheRegistryAreListedFirstAndCannotBeChanged) {
  create_novel("ledger-b");
  store_hooks(
      "ledger-b",
      R"({"id": "fr-ledger-b", "novel_id": "ledger-b", "foreshadowings": [)"
      R"({"id": "fs-1", "planted_in_chapter": 2, "description": "断剑", "importance": 3, "status": "planted"},)"
      R"({"id": "fs-2", "planted_in_chapter": 1, "description": "旧信", "importance": 2, "status": "abandoned"}],)"
      R"("subtext_entries": []})");
  ASSERT_EQ(call("POST", ledger("ledger-b"), entry_body("fsw-9")).status, 201);
  const auto listed = call("GET", ledger("ledger-b"));
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), 3u);
  EXPECT_EQ(listed.body[0]["id"], "fs-1");
  EXPECT_EQ(listed.body[0]["character_id"], "");
  EXPECT_EQ(listed.body[0]["question"], "断剑");
  EXPECT_EQ(listed.body[1]["status"], "consumed");
  // A hook shows the importance it was planted with.
  EXPECT_EQ(listed.body[0]["importance"], "high");
  EXPECT_EQ(listed.body[1]["importance"], "medium");
  EXPECT_EQ(listed.body[2]["id"], "fsw-9");
  // As a filter an unknown status gives an empty list, while the same kind of value in an update
  // body is refused with 422.
  EXPECT_EQ(listed_ids("ledger-b", "?status=unknown").size(), 0u);
  expect_refusal(
      call("PUT", ledger("ledger-b", "/fs-1"), ordered_json{{"is_priority_for_chapter", true}}),
      404, "潜台词条目“fs-1”不存在，可能已被删除，请刷新后重试");
}

TEST_F(LedgerRoutesTest, BadInputIsRefusedAndNothingSaved) {
  create_novel("ledger-c");
  ASSERT_EQ(call("POST", ledger("ledger-c"), entry_body("fsw-1")).status, 201);
  std::string long_question;
  // 4001 characters make 12,003 bytes in UTF-8, as "问" takes three bytes.
  for (int k = 0; k < 4001; ++k) long_question += "问";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    ordered_json body;
    int status;
    // Holds the name of the offending field for a 422, and the full message for the other
    // statuses.
    std::string field_or_detail;
  };
  // Both helpers take the body by value and change the copy, so the shared base stays valid for
  // the next case.
  auto without = [](ordered_json body, const char* key) {
    body.erase(key);
    return body;
  };
  auto with = [](ordered_json body, const char* key, ordered_json value) {
    body[key] = std::move(value);
    return body;
  };
  // The base uses an id that is not stored yet. A case that wrongly saved it would show up as
  // "fsw-2" in the list checked at the end.
  const ordered_json base = entry_body("fsw-2");
  // The statuses fall into three groups: 422 for a field that is missing, of the wrong kind or out
  // of range, 400 for a body that is well formed but breaks a rule of the ledger, and 404 for a
  // novel or entry that does not exist. The pay-off case breaks such a rule by naming chapter 2
  // for an entry planted in chapter 3.
  const Case kCases[] = {
      {"missing entry id", "POST", ledger("ledger-c"), without(base, "entry_id"), 422,
       "body.entry_id"},
      {"missing character", "POST", ledger("ledger-c"), without(base, "character_id"), 422,
       "body.character_id"},
      {"chapter below 1", "POST", ledger("ledger-c"), with(base, "chapter", 0), 422,
       "body.chapter"},
      {"chapter not whole", "POST", ledger("ledger-c"), with(base, "chapter", 2.5), 422,
       "body.chapter"},
      {"empty question", "POST", ledger("ledger-c"), with(base, "question", ""), 422,
       "body.question"},
      {"question too long", "POST", ledger("ledger-c"), with(base, "question", long_question), 422,
       "body.question"},
      {"unknown importance", "POST", ledger("ledger-c"), with(base, "importance", "urgent"), 422,
       "body.importance"},
      {"pay-off before the chapter", "POST", ledger("ledger-c"),
       with(base, "suggested_resolve_chapter", 2), 400,
       "建议回收章节不能早于埋入章节，请修改后重试"},
      {"duplicate id", "POST", ledger("ledger-c"), entry_body("fsw-1"), 400,
       "潜台词条目“fsw-1”已存在，请换一个编号"},
      {"unknown novel", "POST", ledger("ledger-none"), base, 404,
       "小说“ledger-none”不存在，可能已被删除，请刷新后重试"},
      {"unknown status", "PUT", ledger("ledger-c", "/fsw-1"), ordered_json{{"status", "done"}}, 422,
       "body.status"},
      {"consumed without chapter", "PUT", ledger("ledger-c", "/fsw-1"),
       ordered_json{{"status", "consumed"}}, 400, "已兑现的潜台词须注明兑现章节，请填写后重试"},
      {"unknown entry", "PUT", ledger("ledger-c", "/fsw-404"), ordered_json{{"question", "新"}},
       404, "潜台词条目“fsw-404”不存在，可能已被删除，请刷新后重试"},
      {"unknown entry read", "GET", ledger("ledger-c", "/fsw-404"), nullptr, 404,
       "潜台词条目“fsw-404”不存在，可能已被删除，请刷新后重试"},
      {"list of unknown novel", "GET", ledger("ledger-none"), nullptr, 404,
       "小说“ledger-none”不存在，可能已被删除，请刷新后重试"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null body in the table stands for a request sent without one, as the GET cases need, and
    // not for a JSON null.
    expect_refusal(call(c.method, c.path,
                        c.body.is_null() ? std::nullopt : std::optional<ordered_json>(c.body)),
                   c.status, c.field_or_detail);
  }
  EXPECT_EQ(listed_ids("ledger-c"), std::vector<std::string>{"fsw-1"});
  // The refused updates were aimed at fsw-1, so its status must still be "pending".
  const auto kept = call("GET", ledger("ledger-c", "/fsw-1"));
  EXPECT_EQ(kept.body["status"], "pending");
}

// Twenty creates at once: every one is kept, none undoes another.
TEST_F(LedgerRoutesTest, ConcurrentCreatesAreAllKept) {
  create_novel("ledger-d");
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int k = 0; k < 20; ++k) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The counter is atomic because all threads raise it. The chapter is k + 1, since chapter 0
    // would be refused.
    threads.emplace_back([&, k] {
      if (call("POST", ledger("ledger-d"), entry_body("fsw-" + std::to_string(k), k + 1)).status ==
          201)
        ++created;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 20);
  EXPECT_EQ(listed_ids("ledger-d").size(), 20u);
}

// Another connection holds the write lock past the limit: the create answers
// 503, and once the lock goes its save is refused, so a retry is a fresh create.
TEST_F(LedgerRoutesTest, ATimedOutCreateSavesNothing) {
  create_novel("ledger-e");
  auto blocker =
      persistence::SqliteConnection::open((backend_->data_dir() / "vellumor.db").string(), 1000);
  // BEGIN IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would wait for the first
  // write and block nobody.
  blocker->execute("BEGIN IMMEDIATE");
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = call("POST", ledger("ledger-e"), entry_body("fsw-slow"));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lock is released only after the answer has arrived, so the 503 must come from the
  // program's own time limit and not from the lock going away. It has to be released before the
  // next create, which would otherwise time out too.
  blocker->rollback();
  expect_refusal(timed_out, 503, "数据库繁忙，请稍后重试");
  EXPECT_LT(waited, std::chrono::seconds(15));
  // Queued behind the refused save: once it is stored, the other has run.
  ASSERT_EQ(call("POST", ledger("ledger-e"), entry_body("fsw-after")).status, 201);
  EXPECT_EQ(listed_ids("ledger-e"), std::vector<std::string>{"fsw-after"});
  // An id already in the ledger is refused with 400, so the 201 here confirms that the timed-out
  // create left nothing behind.
  EXPECT_EQ(call("POST", ledger("ledger-e"), entry_body("fsw-slow")).status, 201);
}

// The state starts from the entity's core attributes, and the mutations of each event up to and
// including the asked chapter are laid over them. The events are stored as chapters 5, 2, 7 and 7,
// so the right moods appear only if the replay sorts by chapter. A mutation without an entity_id
// reaches char-1, while the one naming char-2 must not: "sad" never shows.
TEST_F(LedgerRoutesTest, EntityStateReplaysEventsUpToTheChapter) {
  create_novel("state-a");
  create_novel("state-b");
  {
    persistence::SqliteWritesBypass direct;
    auto& connection = db().get_connection();
    connection.execute(
        "INSERT INTO entity_base (id, novel_id, entity_type, name, core_attributes) VALUES (?, ?, "
        "?, ?, ?)",
        nlohmann::json::array(
            {"char-1", "state-a", "character", "林舟", R"({"mood": "calm", "entity_id": "x"})"}));
    const char* insert_event =
        "INSERT INTO narrative_events (event_id, novel_id, chapter_number, event_summary, "
        "mutations) VALUES (?, ?, ?, '', ?)";
    connection.execute(
        insert_event,
        nlohmann::json::array(
            {"e5", "state-a", 5, R"([{"attribute": "mood", "action": "add", "value": "tired"}])"}));
    connection.execute(
        insert_event,
        nlohmann::json::array(
            {"e2", "state-a", 2,
             R"([{"attribute": "mood", "action": "add", "value": "angry"}, {"entity_id": "char-2", "attribute": "mood", "action": "add", "value": "sad"}])"}));
    // Two events of one chapter replay in the order they were stored.
    connection.execute(
        insert_event,
        nlohmann::json::array(
            {"e7b", "state-a", 7, R"([{"attribute": "weapon", "action": "add", "value": "刀"}])"}));
    connection.execute(
        insert_event,
        nlohmann::json::array({"e7a", "state-a", 7,
                               R"([{"attribute": "weapon", "action": "append", "value": "剑"}])"}));
    connection.commit();
  }
  struct Case {
    int chapter;
    ordered_json mood;
  };
  // Mood is "calm" before the first event, "angry" from chapter 2 and "tired" from chapter 5.
  // Chapter 4 lies between two events and keeps the earlier value, and chapter 9 lies past the
  // last one.
  for (const Case& c :
       {Case{1, "calm"}, Case{2, "angry"}, Case{4, "angry"}, Case{5, "tired"}, Case{9, "tired"}}) {
    SCOPED_TRACE(c.chapter);
    const auto state = call(
        "GET", "/api/v1/novels/state-a/entities/char-1/state?chapter=" + std::to_string(c.chapter));
    ASSERT_EQ(state.status, 200) << state.body.dump();
    EXPECT_EQ(state.body.begin().key(), "entity_id");
    EXPECT_EQ(state.body["entity_id"],
              "x");  // an attribute of that name takes the first place's value
    EXPECT_EQ(state.body["mood"], c.mood);
  }
  const auto seventh = call("GET", "/api/v1/novels/state-a/entities/char-1/state?chapter=7");
  // Event e7b was stored first and sets the weapon to "刀"; e7a then appends "剑", and as the value
  // is not a list, a new list with "剑" replaces it. Replayed in the order of their ids, the append
  // would come first and the result would be the plain string "刀".
  EXPECT_EQ(seventh.body["weapon"], ordered_json::array({"剑"}));

  expect_refusal(call("GET", "/api/v1/novels/state-a/entities/nobody/state?chapter=3"), 404,
                 "实体“nobody”不存在，可能已被删除，请刷新后重试");
  // The entity belongs to another book than the path names.
  expect_refusal(call("GET", "/api/v1/novels/state-b/entities/char-1/state?chapter=3"), 404,
                 "实体“char-1”不存在，可能已被删除，请刷新后重试");
  // The chapter is required and has no default: leaving it out is refused just like 0, a fraction
  // or a word.
  for (const char* query : {"", "?chapter=0", "?chapter=2.5", "?chapter=abc"}) {
    SCOPED_TRACE(query);
    expect_refusal(call("GET", std::string("/api/v1/novels/state-a/entities/char-1/state") + query),
                   422, "query.chapter");
  }
}

TEST_F(LedgerRoutesTest, ChapterStateExtractionPromptIsPublished) {
  const auto prompt = call("GET", "/api/v1/llm-control/prompts/chapter-state-extraction");
  ASSERT_EQ(prompt.status, 200) << prompt.body.dump().substr(0, 300);
  // The answer is searched as plain text, so a key counts wherever in the prompt it stands. The
  // names are given without quotes because dumping the JSON escapes quotes inside strings.
  const std::string text = prompt.body.dump();
  for (const char* key : {"new_characters", "character_actions", "relationship_changes",
                          "foreshadowing_planted", "foreshadowing_resolved", "events",
                          "timeline_events", "advanced_storylines", "new_storylines"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

}  // namespace
