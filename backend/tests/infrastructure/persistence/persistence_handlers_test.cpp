/*
 * Pushes commands through the real persistence queue and checks what its handlers leave in the
 * database. The consumer started by the fixture does the writing, so a test pushes, waits for the
 * queue to go idle and only then reads. One test holds the consumer back to let writes pile up and
 * examines how they are committed as a group. The queue belongs to the process and outlives each
 * test, which is why its counters are compared as differences.
 */
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "infrastructure/persistence/persistence_fixture.h"

using namespace vellumor::persistence;
using nlohmann::json;

namespace {

// Adds a push-and-wait step and a row lookup to the queue fixture, so each test can read as a
// plain sequence of commands and checks.
class HandlersTest : public QueuedWriteTest {
 protected:
  // Success here means the command was accepted and dealt with, not that its write took effect: a
  // refused write passes too, so tests must check the rows. A failed ASSERT leaves only this
  // helper, not the calling test.
  void run(const std::string& type, json payload) {
    ASSERT_TRUE(queue().push(type, std::move(payload)));
    ASSERT_TRUE(idle());
  }
  // The novel must exist; value() throws on an empty result, which fails the test.
  Row novel(const std::string& id) {
    return db_->fetch_one("SELECT * FROM novels WHERE id = ?", json::array({id})).value();
  }
};

}  // namespace

TEST_F(HandlersTest, UpsertChapterCreatesThenUpdatesTheSameRow) {
  add_novel("n1");
  // The stored count is the content's words, not the pusher's.
  run("upsert_chapter", {{"novel_id", "n1"},
                         {"chapter_number", 1},
                         {"content", "第一章，开始。"},
                         {"word_count", 999}});
  auto first =
      db_->fetch_one("SELECT * FROM chapters WHERE novel_id = 'n1' AND number = 1").value();
  EXPECT_EQ(first["status"], "draft");
  // Seven characters, two of them punctuation, count as 5 words; the pushed 999 is ignored.
  EXPECT_EQ(first["word_count"], 5);
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  // The payload carries no row id, so the existing chapter has to be found by novel and number.
  // The id check below shows it was updated, not deleted and inserted anew.
  run("upsert_chapter",
      {{"novel_id", "n1"}, {"chapter_number", 1}, {"content", "改写"}, {"status", "completed"}});
  auto second =
      db_->fetch_one("SELECT * FROM chapters WHERE novel_id = 'n1' AND number = 1").value();
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["content"], "改写");
  EXPECT_EQ(second["status"], "completed");
  EXPECT_EQ(second["word_count"], 2);
  // A chapter of a novel that does not exist is refused and only logged.
  run("upsert_chapter", {{"novel_id", "ghost"}, {"chapter_number", 1}, {"content", "x"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 1);
}

TEST_F(HandlersTest, ChapterColumnUpdatesTouchOneChapter) {
  add_novel("n1");
  run("upsert_chapter", {{"novel_id", "n1"}, {"chapter_number", 1}, {"content", "a"}});
  run("upsert_chapter", {{"novel_id", "n1"}, {"chapter_number", 2}, {"content", "b"}});
  run("update_chapter_status",
      {{"novel_id", "n1"}, {"chapter_number", 2}, {"status", "reviewing"}});
  run("update_chapter_tension",
      {{"novel_id", "n1"}, {"chapter_number", 2}, {"tension_score", 77.5}});
  // Unlike upsert_chapter, this command stores the count it is given: 4321 stays although the
  // content is one letter.
  run("update_chapter_word_count",
      {{"novel_id", "n1"}, {"chapter_number", 2}, {"word_count", 4321}});
  auto rows =
      db_->fetch_all("SELECT status, tension_score, word_count FROM chapters ORDER BY number");
  // Chapter 1 was in the table during all three updates, so a handler that matched on the novel
  // alone would show here.
  EXPECT_EQ(rows[0], (json{{"status", "draft"}, {"tension_score", 50.0}, {"word_count", 1}}));
  EXPECT_EQ(rows[1],
            (json{{"status", "reviewing"}, {"tension_score", 77.5}, {"word_count", 4321}}));
}

TEST_F(HandlersTest, NovelStateWritesOnlyPresentFields) {
  add_novel("n1");
  db_->get_connection().execute(
      "UPDATE novels SET current_act = 3, auto_approve_mode = 1, updated_at = 'old'");
  db_->get_connection().commit();
  // Three cases in one payload: false is a value and is stored as 0, null leaves the column alone
  // so the act stays 3, and title isn't a field this command writes.
  run("update_novel_state", {{"novel_id", "n1"},
                             {"auto_approve_mode", false},
                             {"current_act", nullptr},
                             {"current_stage", "writing"},
                             {"title", "ignored"}});
  Row row = novel("n1");
  EXPECT_EQ(row["auto_approve_mode"], 0);
  EXPECT_EQ(row["current_act"], 3);
  EXPECT_EQ(row["current_stage"], "writing");
  EXPECT_EQ(row["title"], "书 n1");
  EXPECT_NE(row["updated_at"], "old");

  db_->get_connection().execute("UPDATE novels SET updated_at = 'old'");
  db_->get_connection().commit();
  // With nothing but nulls there is no write at all, so even updated_at keeps its marker.
  run("update_novel_state",
      {{"novel_id", "n1"}, {"current_act", nullptr}, {"current_stage", nullptr}});
  EXPECT_EQ(novel("n1")["updated_at"], "old");
}

// Column names in a patch come from the payload: only real columns of
// `novels` may be named, and a patch naming anything else writes nothing.
TEST_F(HandlersTest, PatchNovelAcceptsOnlyRealColumns) {
  add_novel("n1");
  run("patch_novel",
      {{"novel_id", "n1"}, {"fields", {{"title", "新书名"}, {"beats_completed", true}}}});
  EXPECT_EQ(novel("n1")["title"], "新书名");
  EXPECT_EQ(novel("n1")["beats_completed"], 1);
  // The first key would add a second assignment if it were pasted into the SQL, "id" is a real
  // column that is refused all the same, and the last doesn't exist.
  const char* kHostile[] = {"title = 'pwned', author", "id", "no_such_column"};
  for (const char* key : kHostile) {
    SCOPED_TRACE(key);
    // The valid premise travels with the bad key, and its staying empty proves the patch is
    // refused whole, not just stripped of the bad part.
    run("patch_novel", {{"novel_id", "n1"}, {"fields", {{"premise", "changed"}, {key, "x"}}}});
    EXPECT_EQ(novel("n1")["title"], "新书名");
    EXPECT_EQ(novel("n1")["premise"], "");
  }
  db_->get_connection().execute("UPDATE novels SET updated_at = 'old'");
  db_->get_connection().commit();
  run("patch_novel", {{"novel_id", "n1"}, {"fields", json::object()}});
  EXPECT_EQ(novel("n1")["updated_at"], "old");
}

// Replacing the subtext entries must not wipe the foreshadowings that the
// same registry document holds.
TEST_F(HandlersTest, UpdateForeshadowsReplacesOnlySubtextEntries) {
  add_novel("n1");
  // No registry row exists yet, so this command creates one whose document holds only the subtext
  // entries.
  run("update_foreshadows",
      {{"novel_id", "n1"}, {"entries", {{{"id", "s1"}, {"question", "谁？"}}}}});
  auto payload = json::parse(db_->fetch_one("SELECT payload FROM novel_foreshadow_registry")
                                 .value()["payload"]
                                 .get<std::string>());
  EXPECT_EQ(payload, (json{{"subtext_entries", {{{"id", "s1"}, {"question", "谁？"}}}}}));

  // Puts a fuller document in place of the stored one, with a foreshadowing that the next command
  // doesn't mention and so must leave untouched.
  const json registry = {{"id", "r1"},
                         {"novel_id", "n1"},
                         {"foreshadowings", {{{"id", "f1"}}}},
                         {"subtext_entries", json::array()}};
  db_->get_connection().execute("UPDATE novel_foreshadow_registry SET payload = ?",
                                json::array({registry.dump()}));
  db_->get_connection().commit();
  run("update_foreshadows", {{"novel_id", "n1"}, {"entries", {{{"id", "s2"}}}}});
  const std::string stored =
      db_->fetch_one("SELECT payload FROM novel_foreshadow_registry").value()["payload"];
  payload = json::parse(stored);
  EXPECT_EQ(payload["foreshadowings"], registry["foreshadowings"]);
  // The entries are replaced, not merged: s2 stands alone.
  EXPECT_EQ(payload["subtext_entries"], json::parse(R"([{"id": "s2"}])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM novel_foreshadow_registry"), 1);
}

TEST_F(HandlersTest, ExecuteSqlIgnoresBlankStatements) {
  // Earlier tests may have moved the counters already, so only the change since this point means
  // anything.
  const json before = queue().get_stats();
  run("execute_sql", {{"sql", "   "}});
  run("execute_sql_txn_batch", {{"operations", json::array()}});
  // Both blank commands count as processed and neither as failed.
  EXPECT_EQ(
      queue().get_stats()["processed"].get<long long>() - before["processed"].get<long long>(), 2);
  EXPECT_EQ(queue().get_stats()["failed"], before["failed"]);
}

// Writes that queue up while the writer is busy share one transaction, yet
// each keeps its own outcome: a refused one is undone alone, its neighbours
// stay, a statement that cannot share a transaction runs on its own, and
// nobody is answered before the group has committed.
TEST_F(HandlersTest, QueuedWritesCommitTogetherWithTheirOwnOutcomes) {
  add_novel("n1");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler blocks the consumer until the promise is set, so whatever is pushed meanwhile has
  // to queue up. A shared_future is used because it can be copied into the handler.
  queue().register_handler("gate", [released](const json&) { released.wait(); });
  ASSERT_TRUE(queue().push("gate", json::object()));

  auto insert = [](int number) {
    return json{{"sql",
                 "INSERT INTO chapters (id, novel_id, number, title, content) VALUES (?, 'n1', ?, "
                 "'t', 'c')"},
                {"params", json::array({"c" + std::to_string(number), number})}};
  };
  std::vector<std::future<CommandResult>> answers;
  const long long queued_before = queue().get_stats()["queued"].get<long long>();
  auto push = [&](const std::string& type, json payload) {
    // push_and_wait blocks until it is answered, and no answer comes while the gate is shut, so
    // each call needs its own thread. Type and payload are captured by copy because this lambda
    // returns while that thread still uses them.
    answers.push_back(std::async(std::launch::async, [type, payload] {
      return queue().push_and_wait(type, payload, std::chrono::seconds(20));
    }));
    // Arrival order is the order of the table below: each write is queued
    // before the next is sent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The new answer is already in the vector, so the third push waits for the starting count plus
    // 3. The deadline keeps a push that never arrives from hanging the test.
    while (queue().get_stats()["queued"].get<long long>() <
               queued_before + static_cast<long long>(answers.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  push("execute_sql", insert(1));
  push("execute_sql", insert(1));  // the same id again: refused
  push("execute_sql_txn_batch", {{"operations", json::array({insert(2), insert(3)})}});
  push("execute_sql", {{"sql", "CREATE TABLE IF NOT EXISTS grouped_probe (x INTEGER)"},
                       {"params", json::array()}});
  push("upsert_chapter", {{"novel_id", "n1"}, {"chapter_number", 4}, {"content", "第四章"}});
  for (const auto& answer : answers) {
    // A zero wait only polls. With the gate still shut, each answer must be pending.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  release.set_value();
  std::vector<bool> outcomes;
  // get() waits for each answer in push order, so the outcomes line up with the pushes above.
  for (auto& answer : answers) outcomes.push_back(answer.get().ok);
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, true, true, true}));
  // Chapters 1, 2 and 3 from the inserts and 4 from the upsert; the repeated insert adds none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE novel_id = 'n1'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'grouped_probe'"), 1);
  EXPECT_FALSE(db_->get_connection().in_transaction());
}

// Works on the handler table directly and needs neither queue nor database. The check that the row
// is absent has to come before it is added, or the last check would prove nothing.
TEST(HandlerTableTest, LaterSubsystemsAddTheirRows) {
  const auto has = [](const std::string& type) {
    for (const auto& entry : persistence_handler_table()) {
      if (entry.command_type == type) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("execute_sql"));
  EXPECT_FALSE(has("delete_chapter"));
  // A row pairs a command type with a function that makes the handler from a database. An empty
  // handler is enough here, as only the type is looked up.
  add_persistence_handler("delete_chapter",
                          [](DatabaseConnection&) { return PersistenceQueue::Handler(); });
  EXPECT_TRUE(has("delete_chapter"));
}
