#include "infrastructure/persistence/repositories/invocation_retention.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/free_pages.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"
#include "infrastructure/persistence/repositories/sqlite_adoption_repository.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_session_repository.h"
#include "support/scoped_env.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

// Quoted by every session of a book, as the bible is.
const std::string kBible = std::string(400, 'b') + "：渡口、灯塔与旧船。";

std::string own_text(const std::string& name, std::size_t size = 400) {
  return std::string(size, 'x') + name;
}

// One call of the book with everything a call leaves: a plan and a prompt
// that quote the bible and a text of the call's own, an answer, a decision
// and a commit that carry that text again.
InvocationResult call(const std::string& novel_id, const std::string& name,
                      InvocationSessionStatus status,
                      const std::string& operation = "autopilot.prose",
                      std::size_t own_size = 400) {
  const std::string own = own_text(name, own_size);
  PromptSnapshot snapshot{.prompt = Prompt(kBible, "写下一章：" + own),
                          .node_key = "chapter-prose-generation"};
  snapshot.node_version_id = "v1";
  snapshot.rendered_prompt_hash = prompt_hash(snapshot.prompt);
  snapshot.template_hash = "t-" + name;
  snapshot.template_prompt = Prompt("{{ bible }}", "写下一章：{{ chapter }}");
  VariablePlan plan;
  plan.aliases = {{"bible", kBible}, {"chapter", own}};
  plan.raw_aliases = plan.aliases;
  plan.snapshot_items = {json{{"key", "chapter"}, {"value", own}}};
  plan.snapshot_hash = "h-" + name;
  InvocationResult result;
  result.session = InvocationSession{.id = "s-" + name,
                                     .operation = operation,
                                     .node_key = "chapter-prose-generation",
                                     .policy = InvocationPolicy::kDirect,
                                     .status = status,
                                     .context = {{"novel_id", novel_id}, {"chapter_number", 1}},
                                     .metadata = {{"novel_id", novel_id}},
                                     .prompt_snapshot = snapshot,
                                     .variable_plan = plan,
                                     .attempts = {"a-" + name}};
  result.attempt = InvocationAttempt{.id = "a-" + name,
                                     .session_id = "s-" + name,
                                     .status = InvocationAttemptStatus::kSucceeded,
                                     .prompt_snapshot = snapshot,
                                     .content = own};
  result.decision = AdoptionDecision{.id = "d-" + name,
                                     .session_id = "s-" + name,
                                     .attempt_id = "a-" + name,
                                     .accepted_content = own};
  result.commit =
      AdoptionCommit{.id = "c-" + name,
                     .session_id = "s-" + name,
                     .decision_id = "d-" + name,
                     .status = AdoptionCommitStatus::kSucceeded,
                     .steps = {AdoptionCommitStep{.name = "continuation_handler",
                                                  .status = AdoptionCommitStatus::kSucceeded,
                                                  .result = {{"content", own}}}},
                     .result = {{"continuation", {{"content", own}}}}};
  return result;
}

class InvocationRetentionTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    bypass_ = std::make_unique<SqliteWritesBypass>();
  }

  void save(const InvocationResult& result) { save_invocation_result(*db_, result); }

  bool kept(const std::string& name) {
    return count("SELECT snapshot_kept FROM ai_invocation_sessions WHERE id = ?",
                 json::array({"s-" + name})) == 1;
  }
  bool text_stored(const std::string& text) {
    return count("SELECT count(*) FROM ai_invocation_texts WHERE body = ?", json::array({text})) ==
           1;
  }

  ScopedEnv env_;
  std::unique_ptr<SqliteWritesBypass> bypass_;
};

// Each rule keeps its sessions whole and lets the others go, book by book:
// the newest of the book, those awaiting the author, a failure no later call
// repeated; an older finished one, and a failure the same call followed.
TEST_F(InvocationRetentionTest, EachRuleKeepsItsSessionsAndTrimsTheRestPerBook) {
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "3");
  struct Case {
    const char* name;
    InvocationSessionStatus status;
    const char* operation;
    bool kept;
    const char* rule;
  };
  const Case cases[] = {
      {"old-done", InvocationSessionStatus::kCompleted, "autopilot.prose", false,
       "finished, past the newest"},
      {"review", InvocationSessionStatus::kAwaitingPreCallReview, "autopilot.prose", true,
       "awaits the author"},
      {"blocked", InvocationSessionStatus::kBlocked, "autopilot.prose", true, "awaits the author"},
      {"failed-again", InvocationSessionStatus::kFailed, "autopilot.audit", false,
       "a later audit followed"},
      {"failed-last", InvocationSessionStatus::kFailed, "autopilot.bridge", true,
       "no later bridge: retryable"},
      {"cancelled-again", InvocationSessionStatus::kCancelled, "autopilot.prose", false,
       "later prose followed"},
      {"new-1", InvocationSessionStatus::kCompleted, "autopilot.audit", true, "among the newest"},
      {"new-2", InvocationSessionStatus::kCompleted, "autopilot.prose", true, "among the newest"},
      {"new-3", InvocationSessionStatus::kFailed, "autopilot.prose", true, "among the newest"},
  };
  // Another book's older sessions are not pushed out by this book's calls.
  for (const char* name : {"other-1", "other-2", "other-3"})
    save(call("n2", name, InvocationSessionStatus::kCompleted));
  for (const Case& each : cases) save(call("n1", each.name, each.status, each.operation));

  SqliteInvocationSessionRepository sessions(*db_);
  SqliteInvocationAttemptRepository attempts(*db_);
  SqliteAdoptionRepository adoption(*db_);
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.name) + ": " + each.rule);
    const std::string name = each.name;
    const InvocationResult saved = call("n1", name, each.status, each.operation);
    const auto read = sessions.get("s-" + name);
    ASSERT_TRUE(read);
    EXPECT_EQ(kept(name), each.kept);
    EXPECT_EQ(text_stored(own_text(name)), each.kept);
    if (each.kept) {
      // Read back exactly as saved.
      EXPECT_EQ(json_dumps(prompt_snapshot_to_dict(read->prompt_snapshot)),
                json_dumps(prompt_snapshot_to_dict(saved.session.prompt_snapshot)));
      EXPECT_EQ(json_dumps(variable_plan_to_dict(read->variable_plan)),
                json_dumps(variable_plan_to_dict(saved.session.variable_plan)));
      EXPECT_EQ(attempts.get("a-" + name)->content, own_text(name));
      EXPECT_EQ(adoption.get_commit_for_decision("d-" + name)->result, saved.commit->result);
      continue;
    }
    // Figures and hashes, no texts.
    ASSERT_TRUE(read->trimmed_snapshots);
    EXPECT_FALSE(read->prompt_snapshot);
    EXPECT_FALSE(read->variable_plan);
    const json& prompt = (*read->trimmed_snapshots)["prompt_snapshot"];
    EXPECT_EQ(prompt["rendered_prompt_hash"], saved.session.prompt_snapshot->rendered_prompt_hash);
    EXPECT_EQ(prompt["template_hash"], "t-" + name);
    EXPECT_EQ(prompt["prompt_chars"]["system"], 410);  // code points, not bytes
    EXPECT_EQ((*read->trimmed_snapshots)["variable_plan"]["snapshot_hash"], "h-" + name);
    EXPECT_EQ((*read->trimmed_snapshots)["variable_plan"]["alias_count"], 2);
    const auto attempt = attempts.get("a-" + name);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->prompt_snapshot.rendered_prompt_hash,
              saved.session.prompt_snapshot->rendered_prompt_hash);
    EXPECT_NE(attempt->content.find("完整内容未保留"), std::string::npos);
    EXPECT_NE(adoption.get_decision("d-" + name)->accepted_content.find("完整内容未保留"),
              std::string::npos);
    const auto commit = adoption.get_commit_for_decision("d-" + name);
    EXPECT_EQ(commit->status, AdoptionCommitStatus::kSucceeded);
    EXPECT_EQ(commit->steps.at(0).name, "continuation_handler");
    EXPECT_EQ(commit->result.dump().find(own_text(name)), std::string::npos);
  }
  // The bible, quoted by kept sessions, stays; so does the other book's call.
  EXPECT_TRUE(text_stored(kBible));
  for (const char* name : {"other-1", "other-2", "other-3"}) EXPECT_TRUE(kept(name)) << name;
  EXPECT_EQ(count("SELECT count(*) FROM ai_invocation_text_uses WHERE session_id = 's-old-done'"),
            0);
}

// Past the byte budget the oldest finished sessions of any book give their
// texts up first; a session awaiting the author keeps them whatever it costs.
TEST_F(InvocationRetentionTest, TheByteBudgetTrimsTheOldestFinishedSessionsOfAllBooks) {
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "100").set("AI_SESSION_SNAPSHOT_BYTES", "4000");
  save(call("n2", "review", InvocationSessionStatus::kAwaitingPreCallReview));
  for (int i = 1; i <= 8; ++i)
    save(call(i % 2 ? "n1" : "n2", "done-" + std::to_string(i),
              InvocationSessionStatus::kCompleted));
  EXPECT_TRUE(kept("review"));
  EXPECT_FALSE(kept("done-1"));
  EXPECT_FALSE(kept("done-2"));
  EXPECT_TRUE(kept("done-7"));
  EXPECT_TRUE(kept("done-8"));
  EXPECT_LE(count("SELECT sum(size) FROM ai_invocation_texts"), 4000);
}

// Past the book's newest detailed trimmed sessions, a finished session keeps
// one row: its attempts', decisions' and commits' figures are folded into
// it and their rows go. The newest, the detailed ones, a session awaiting
// the author and another book's sessions keep theirs.
TEST_F(InvocationRetentionTest, OldTrimmedSessionsFoldIntoOneRowWithTheirFigures) {
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "1").set("AI_SESSION_DETAILED_RECORDS", "2");
  save(call("n1", "review", InvocationSessionStatus::kAwaitingPreCallReview));
  for (const char* name : {"other-1", "other-2", "other-3", "other-4"}) {
    save(call("n2", name, InvocationSessionStatus::kCompleted));
  }
  for (int i = 1; i <= 6; ++i)
    save(call("n1", "done-" + std::to_string(i), InvocationSessionStatus::kCompleted));
  const auto rows = [&](const std::string& name) {
    const json id = json::array({"s-" + name});
    return count("SELECT count(*) FROM ai_invocation_attempts WHERE session_id = ?", id) +
           count("SELECT count(*) FROM ai_adoption_decisions WHERE session_id = ?", id) +
           count("SELECT count(*) FROM ai_adoption_commits WHERE session_id = ?", id) +
           count("SELECT count(*) FROM ai_adoption_commit_steps WHERE commit_id = ?",
                 json::array({"c-" + name}));
  };
  struct Case {
    const char* name;
    bool full;
    bool detailed;
  };
  const Case cases[] = {{"review", true, true},   {"done-6", true, true},
                        {"done-5", false, true},  {"done-4", false, true},
                        {"done-3", false, false}, {"done-1", false, false},
                        {"other-2", false, true}, {"other-4", true, true}};
  SqliteInvocationSessionRepository sessions(*db_);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(kept(each.name), each.full);
    EXPECT_EQ(rows(each.name), each.detailed ? 4 : 0);
    const auto read = sessions.get(std::string("s-") + each.name);
    ASSERT_TRUE(read);
    if (each.detailed) continue;
    ASSERT_TRUE(read->trimmed_snapshots);
    EXPECT_TRUE(read->attempts.empty());
    const json& prompt = (*read->trimmed_snapshots)["prompt_snapshot"];
    EXPECT_EQ(prompt["rendered_prompt_hash"],
              call("n1", each.name, InvocationSessionStatus::kCompleted)
                  .session.prompt_snapshot->rendered_prompt_hash);
    ASSERT_EQ(prompt["attempts"].size(), 1u);
    EXPECT_EQ((*read->trimmed_snapshots)["variable_plan"]["snapshot_hash"],
              std::string("h-") + each.name);
    EXPECT_EQ(prompt["attempts"][0]["status"], "succeeded");
    EXPECT_NE(prompt["attempts"][0]["content"].get<std::string>().find("完整内容未保留"),
              std::string::npos);
    EXPECT_EQ(prompt["decisions"].size(), 1u);
    EXPECT_EQ(prompt["commits"][0]["status"], "succeeded");
    EXPECT_EQ(prompt["commits"][0]["steps"]["succeeded"], 1);
  }
  // The next call folds the one that left the window, and no other.
  save(call("n2", "other-5", InvocationSessionStatus::kCompleted));
  EXPECT_EQ(rows("other-2"), 0);
  EXPECT_EQ(rows("other-3"), 4);
  EXPECT_EQ(rows("done-4"), 4);
}

// A plan's groups list its snapshot items again: stored, a group names its
// items by place, and the plan reads back as it was saved; a group with an
// item that is none of them is kept as it was.
TEST_F(InvocationRetentionTest, APlansGroupsAreStoredAsPlacesOfItsItems) {
  InvocationResult result = call("n1", "grouped", InvocationSessionStatus::kCompleted);
  VariablePlan& plan = *result.session.variable_plan;
  const json outline{{"key", "outline"}, {"scope", "chapter"}, {"value", std::string(300, 'o')}};
  const json premise{{"key", "premise"}, {"scope", "novel"}, {"value", "渡口旧案"}};
  plan.snapshot_items = {outline, premise};
  plan.snapshot_groups = {json{{"id", "chapter:writing"}, {"items", json::array({outline})}},
                          json{{"id", "novel:setup"}, {"items", json::array({premise})}},
                          json{{"id", "other"}, {"items", json::array({json{{"key", "loose"}}})}}};
  save(result);
  const auto stored = db_->fetch_one(
      "SELECT variables_snapshot_json AS plan FROM ai_invocation_sessions WHERE id = ?",
      json::array({"s-grouped"}));
  const json groups = json::parse((*stored)["plan"].get<std::string>())["snapshot_groups"];
  EXPECT_EQ(groups[0]["item_refs"], json::array({0}));
  EXPECT_EQ(groups[1]["item_refs"], json::array({1}));
  EXPECT_FALSE(groups[0].contains("items"));
  EXPECT_EQ(groups[2]["items"][0]["key"], "loose");
  const auto read = SqliteInvocationSessionRepository(*db_).get("s-grouped");
  ASSERT_TRUE(read && read->variable_plan);
  EXPECT_EQ(json_dumps(variable_plan_to_dict(read->variable_plan)),
            json_dumps(variable_plan_to_dict(plan)));
}

// The values a call saw are mostly the book's, alike in every call: they are
// stored once, each session reads them back whole, and a session trimmed
// leaves them to the newest that still holds them.
TEST_F(InvocationRetentionTest,
       ItemsCallsSawAlikeAreStoredOnceAndStayWithTheNewestSessionHoldingThem) {
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "1");
  const json items =
      json::array({json{{"key", "premise"}, {"scope", "novel"}, {"value", "渡口边的一桩旧案"}},
                   json{{"key", "bible"}, {"scope", "novel"}, {"value", kBible}},
                   json{{"key", "acts"}, {"scope", "novel"}, {"value", json::array({1, 2, 3})}}});
  std::vector<VariablePlan> plans;
  for (const char* name : {"older", "newer"}) {
    InvocationResult result = call("n1", name, InvocationSessionStatus::kCompleted);
    result.session.context.erase("chapter_number");
    result.session.variable_plan->snapshot_items = items.get<std::vector<json>>();
    plans.push_back(*result.session.variable_plan);
    save(result);
  }
  EXPECT_FALSE(kept("older"));
  EXPECT_TRUE(kept("newer"));
  EXPECT_EQ(count("SELECT count(*) FROM ai_invocation_texts WHERE body LIKE '%渡口边的一桩旧案%'"),
            1);
  EXPECT_TRUE(text_stored(kBible)) << "a long text inside the items is quoted once as before";
  const auto read = SqliteInvocationSessionRepository(*db_).get("s-newer");
  ASSERT_TRUE(read && read->variable_plan);
  EXPECT_EQ(json_dumps(variable_plan_to_dict(read->variable_plan)),
            json_dumps(variable_plan_to_dict(plans[1])));
  const auto trimmed = db_->fetch_one(
      "SELECT variables_snapshot_json AS plan FROM ai_invocation_sessions WHERE id = ?",
      json::array({"s-older"}));
  EXPECT_EQ(json::parse((*trimmed)["plan"].get<std::string>())["snapshot_item_count"], 3);
}

// Past the newest sessions, those of the book's two newest chapters written
// and of the chapters ahead of them stay whole too; older chapters' go.
TEST_F(InvocationRetentionTest, TheNewestChaptersSessionsStayWhole) {
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "1");
  auto& connection = db_->get_connection();
  connection.execute("INSERT INTO novels (id, title) VALUES ('n1', '书')");
  for (int number = 1; number <= 5; ++number) {
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, content) VALUES (?, 'n1', ?, '正文')",
        json::array({"c" + std::to_string(number), number}));
  }
  connection.commit();
  for (int number = 1; number <= 6; ++number) {
    InvocationResult result =
        call("n1", "chapter-" + std::to_string(number), InvocationSessionStatus::kCompleted);
    result.session.context["chapter_number"] = number;
    save(result);
  }
  InvocationResult outside = call("n1", "book", InvocationSessionStatus::kCompleted);
  outside.session.context.erase("chapter_number");
  save(outside);
  save(call("n1", "newest", InvocationSessionStatus::kCompleted));  // chapter 1, but the newest
  for (const auto& [name, whole] : std::vector<std::pair<std::string, bool>>{{"chapter-1", false},
                                                                             {"chapter-2", false},
                                                                             {"chapter-3", false},
                                                                             {"chapter-4", true},
                                                                             {"chapter-5", true},
                                                                             {"chapter-6", true},
                                                                             {"book", false},
                                                                             {"newest", true}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kept(name), whole);
    EXPECT_EQ(text_stored(own_text(name)), whole);
  }
}

// Past the folded sessions a book keeps, a folded session's row goes into
// its book's totals for its chapter, call and outcome; the figures of the
// rows and the totals together are those of every call made, a session a
// current variable names as its source keeps its row, a failure no later
// call repeated stays whole, and another book's sessions are left alone.
TEST_F(InvocationRetentionTest, FoldedSessionsPastTheBudgetGoIntoTheirBooksTotals) {
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "1").set("AI_SESSION_DETAILED_RECORDS", "1");
  env_.set("AI_SESSION_FOLDED_RECORDS", "2");
  save(call("n1", "failed-last", InvocationSessionStatus::kFailed, "autopilot.bridge"));
  // Another book's four sessions fill its own windows (one full, one
  // detailed, two folded), whatever this book does.
  for (const char* name : {"other-1", "other-2", "other-3", "other-4"}) {
    save(call("n2", name, InvocationSessionStatus::kCompleted));
  }
  // done-2 is where a current value of the book came from.
  db_->get_connection().execute(
      "INSERT INTO variable_values (id, variable_key, scope_level, scope_key, value_json, "
      "source_session_id) "
      "VALUES ('v1', 'chapter.outline', 'chapter', 'novel_id:n1|chapter_number:1', '\"雨夜\"', "
      "'s-done-2')");
  db_->get_connection().commit();
  for (int i = 1; i <= 8; ++i) {
    InvocationResult result =
        call("n1", "done-" + std::to_string(i), InvocationSessionStatus::kCompleted);
    result.session.context["chapter_number"] = (i + 1) / 2;  // two calls a chapter
    result.attempt->token_usage = TokenUsage(100, 20);
    save(result);
  }
  struct Case {
    const char* name;
    bool row;
  };
  const Case cases[] = {{"failed-last", true}, {"done-1", false}, {"done-2", true},
                        {"done-3", false},     {"done-4", false}, {"done-5", true},
                        {"done-6", true},      {"done-7", true},  {"done-8", true},
                        {"other-1", true}};
  SqliteInvocationSessionRepository sessions(*db_);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string id = std::string("s-") + each.name;
    EXPECT_EQ(sessions.get(id).has_value(), each.row);
    EXPECT_EQ(sessions.retired(id).has_value(), !each.row);
  }
  EXPECT_TRUE(kept("failed-last"));
  EXPECT_TRUE(kept("done-8"));

  const auto chapter_one = sessions.retired("s-done-1");
  ASSERT_TRUE(chapter_one);
  EXPECT_EQ(chapter_one->novel_id, "n1");
  EXPECT_EQ(chapter_one->chapter_number, 1);
  EXPECT_EQ(chapter_one->operation, "autopilot.prose");
  EXPECT_EQ(chapter_one->status, "completed");
  EXPECT_EQ(chapter_one->sessions, 1);
  EXPECT_EQ(chapter_one->total_tokens, 120);
  const auto chapter_two = sessions.retired("s-done-4");
  ASSERT_TRUE(chapter_two);
  EXPECT_EQ(chapter_two->chapter_number, 2);
  EXPECT_EQ(chapter_two->sessions, 2);
  EXPECT_EQ(chapter_two->attempts, 2);
  EXPECT_EQ(chapter_two->total_tokens, 240);
  EXPECT_FALSE(chapter_two->first_at.empty());
  // No id matches a part of another, nor several ids at once.
  EXPECT_FALSE(sessions.retired("s-done"));
  EXPECT_FALSE(sessions.retired("s-done-3 s-done-4"));
  EXPECT_FALSE(sessions.retired(""));

  // Every call of the book is a row or in the totals, once.
  EXPECT_EQ(
      count("SELECT count(*) FROM ai_invocation_sessions WHERE novel_id = 'n1'") +
          count("SELECT sum(sessions) FROM ai_invocation_session_totals WHERE novel_id = 'n1'"),
      9);
  EXPECT_EQ(count("SELECT count(*) FROM ai_invocation_session_totals WHERE novel_id = 'n2'"), 0);
  EXPECT_LE(count("PRAGMA freelist_count"), kKeptFreePages);

  // Once the value names another source, its session goes too at the next call.
  db_->get_connection().execute("UPDATE variable_values SET source_session_id = 's-done-8'");
  db_->get_connection().commit();
  save(call("n1", "done-9", InvocationSessionStatus::kCompleted));
  EXPECT_FALSE(sessions.get("s-done-2"));
  EXPECT_EQ(sessions.retired("s-done-2")->sessions, 2);
}

// Sessions stored before books were noted are named, newest first, and
// trimmed where the rules say so.
TEST_F(InvocationRetentionTest, SessionsFromBeforeBooksWereNotedAreNamedAndTrimmed) {
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "2");
  const std::pair<const char*, const char*> old_rows[] = {{"legacy-1", "completed"},
                                                          {"legacy-2", "awaiting_pre_call_review"},
                                                          {"legacy-3", "completed"},
                                                          {"legacy-4", "completed"}};
  for (const auto& [name, status] : old_rows) {
    const InvocationResult old = call("n1", name, InvocationSessionStatus::kCompleted);
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO ai_invocation_sessions (id, operation, node_key, policy, status, "
        "context_json, metadata_json, "
        "prompt_snapshot_json, variables_snapshot_json) VALUES (?, 'autopilot.prose', "
        "'chapter-prose-generation', "
        "'DIRECT', ?, ?, '{}', ?, ?)",
        json::array({"s-" + std::string(name), status, json_dumps(old.session.context),
                     json_dumps(prompt_snapshot_to_dict(old.session.prompt_snapshot)),
                     json_dumps(variable_plan_to_dict(old.session.variable_plan))}));
    connection.commit();
  }
  save(call("n1", "new", InvocationSessionStatus::kCompleted));
  EXPECT_EQ(count("SELECT count(*) FROM ai_invocation_sessions WHERE novel_id = 'n1'"), 5);
  EXPECT_TRUE(kept("new"));
  EXPECT_TRUE(kept("legacy-4"));  // second newest of the book
  EXPECT_FALSE(kept("legacy-3"));
  EXPECT_TRUE(kept("legacy-2"));  // awaits the author
  EXPECT_FALSE(kept("legacy-1"));
  const auto trimmed = SqliteInvocationSessionRepository(*db_).get("s-legacy-1");
  ASSERT_TRUE(trimmed && trimmed->trimmed_snapshots);
  EXPECT_EQ((*trimmed->trimmed_snapshots)["variable_plan"]["snapshot_hash"], "h-legacy-1");
}

// The dropped texts' pages go back to the disk as the trims go, and the
// write-ahead log stays small while they run.
TEST_F(InvocationRetentionTest, TrimmedTextsGiveTheirPagesBackAndTheLogStaysSmall) {
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "1000").set("AI_SESSION_SNAPSHOT_BYTES", "1000000000");
  for (int i = 0; i < 40; ++i) {
    save(call("n1", "big-" + std::to_string(i), InvocationSessionStatus::kCompleted,
              "autopilot.prose", 200000));
  }
  const long long pages_before = count("PRAGMA page_count");
  db_->get_connection().execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall();
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "0");
  save(call("n1", "last", InvocationSessionStatus::kCompleted));
  EXPECT_EQ(count("SELECT count(*) FROM ai_invocation_sessions WHERE snapshot_kept = 1"), 0);
  EXPECT_LT(count("PRAGMA page_count"), pages_before / 2);
  EXPECT_LE(count("PRAGMA freelist_count"), kKeptFreePages);
  EXPECT_LT(std::filesystem::file_size(db_path() + "-wal"), 16u << 20);
}

// A trimmed row is written again, not shrunk where it stood: the sessions'
// pages are shared with their neighbours after the trim, so that the pages
// in use fall with the bytes (a shrunk row kept a page of its own).
TEST_F(InvocationRetentionTest, TrimmedSessionsAreRepackedOntoFewerPages) {
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "1000").set("AI_SESSION_SNAPSHOT_BYTES", "1000000000");
  env_.set("AI_SESSION_DETAILED_RECORDS", "1000");
  // Texts below the shared length stay inside the rows: a session of a few
  // kilobytes, most of it in its plan.
  for (int i = 0; i < 300; ++i) {
    InvocationResult result =
        call("n1", "mid-" + std::to_string(i), InvocationSessionStatus::kCompleted);
    for (int note = 0; note < 6; ++note) {
      result.session.variable_plan->aliases["note" + std::to_string(note)] =
          std::string(200, 'n') + std::to_string(i);
    }
    save(result);
  }
  const auto pages_in_use = [&] {
    return count("PRAGMA page_count") - count("PRAGMA freelist_count");
  };
  const long long before = pages_in_use();
  env_.set("AI_SESSION_FULL_SNAPSHOTS", "0");
  save(call("n1", "last", InvocationSessionStatus::kCompleted));
  EXPECT_EQ(count("SELECT count(*) FROM ai_invocation_sessions WHERE snapshot_kept = 1"), 0);
  // Each session held a page of its own. Shrunk in place, the sessions gave
  // back only the pages of their dropped texts (128 of 1039 here); written
  // again, they share pages and give back half of their own besides (288).
  EXPECT_LT(pages_in_use(), before - 200);
  // Written again under their own rowids, with their ids and families whole.
  EXPECT_EQ(count("SELECT count(*) FROM ai_invocation_sessions"), 301);
  EXPECT_EQ(count("SELECT count(*) FROM ai_adoption_commit_steps s JOIN ai_adoption_commits c ON "
                  "c.id = s.commit_id "
                  "JOIN ai_invocation_sessions x ON x.id = c.session_id"),
            301);
  EXPECT_EQ(count("SELECT count(*) FROM ai_invocation_attempts a JOIN ai_invocation_sessions x ON "
                  "x.id = a.session_id"),
            301);
  EXPECT_EQ(
      count("SELECT count(*) FROM (SELECT id FROM ai_invocation_sessions ORDER BY rowid LIMIT 1) "
            "WHERE id = 's-mid-0'"),
      1);
  const auto trimmed = SqliteInvocationSessionRepository(*db_).get("s-mid-7");
  ASSERT_TRUE(trimmed && trimmed->trimmed_snapshots);
  EXPECT_EQ((*trimmed->trimmed_snapshots)["variable_plan"]["snapshot_hash"], "h-mid-7");
}

}  // namespace
