/*
 * Checks what the SQLite repositories for definitions, sessions, attempts and adoption records
 * write, and what they give back. The database tests share one fixture: they save through a
 * repository, read it back through the same or a second one, and go to the tables with raw SQL
 * where the domain objects can't show a column or can't produce a value. Such raw updates come
 * after the save that creates the row they change. The last two tests need no database and call
 * the JSON conversion functions directly, with small tables of stored inputs and expected
 * readings.
 */
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"
#include "infrastructure/persistence/repositories/sqlite_adoption_repository.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_session_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

// Builds a filled snapshot whose template differs from its rendered prompt and which has one
// missing variable, so a round trip that mixed up or dropped these fields would show in the
// comparison.
PromptSnapshot snapshot(const std::string& user = "写第一章") {
  PromptSnapshot result{.prompt = Prompt("你是小说作者", user),
                        .node_key = "chapter-prose-generation"};
  result.node_version_id = "v1";
  // The hash is taken from the prompt already placed in the result, so a change to the prompt
  // after this line would leave the two out of step.
  result.rendered_prompt_hash = prompt_hash(result.prompt);
  result.missing_variables = {"style"};
  result.template_prompt = Prompt("你是小说作者", "写第{{ n }}章");
  return result;
}

class InvocationRepositoriesTest : public DatabaseTest {
 protected:
  // The base set-up runs first. The bypass is a member rather than a local, so it stays alive
  // through the test body and is destroyed before the base part of the fixture.
  void SetUp() override {
    DatabaseTest::SetUp();
    bypass_ = std::make_unique<SqliteWritesBypass>();
  }
  // Returns the first value of the first row as text, so the queries here select a single column.
  // Strings come back without quotes and other values as JSON, so a stored 3 gives "3". A missing
  // row and an SQL NULL both give "NULL", and a comparison with that word can't tell them apart.
  std::string cell(const std::string& sql, const json& params) {
    auto row = db_->fetch_one(sql, params);
    if (!row || row->begin()->is_null()) return "NULL";
    return row->begin()->is_string() ? row->begin()->get<std::string>() : row->begin()->dump();
  }
  // Changes rows behind the repositories' back, to plant values that a save would not write. The
  // commit ends the write before the next repository call reads.
  void set_cell(const std::string& sql, const json& params) {
    auto& connection = db_->get_connection();
    connection.execute(sql, params);
    connection.commit();
  }
  std::unique_ptr<SqliteWritesBypass> bypass_;
};

TEST_F(InvocationRepositoriesTest, DefinitionUpsertKeepsFirstIdAndGetReadsHighestPublishedVersion) {
  SqliteInvocationDefinitionRepository definitions(*db_);
  InvocationDefinition definition{.operation = "chapter.generate.prose",
                                  .node_key = "chapter-prose-generation"};
  definitions.upsert(definition, {.definition_id = "spec-first"});
  definition.default_policy = InvocationPolicy::kFullInteractive;
  definition.metadata = {{"asset_version_ids", json::array({"a1"})}};
  // Same operation, node key and default version as before, so this updates the existing row: the
  // new policy is taken over while the id stays "spec-first" and "spec-second" is dropped.
  definitions.upsert(definition, {.definition_id = "spec-second"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs"), 1);
  EXPECT_EQ(cell("SELECT id FROM invocation_specs", json::array()), "spec-first");
  EXPECT_EQ(definitions.get(definition.operation, definition.node_key)->default_policy,
            InvocationPolicy::kFullInteractive);

  definition.risk_level = "medium";
  definitions.upsert(definition, {.version = 2});
  definition.risk_level = "high";
  // Version 3 is the highest but a draft, so the read below must pass over it and return version 2
  // with "medium", not "high".
  definitions.upsert(definition, {.version = 3, .status = "draft"});
  const auto loaded = definitions.get(definition.operation, definition.node_key);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->risk_level, "medium");
  // The metadata has not changed since the second upsert, so the local object still serves as the
  // expected value for version 2.
  EXPECT_EQ(loaded->metadata, definition.metadata);
  // The operation exists, but a definition is found by operation and node key together.
  EXPECT_FALSE(definitions.get(definition.operation, "other-node"));
}

TEST_F(InvocationRepositoriesTest, SessionRoundTripsAndAbsentPartsStayAbsent) {
  SqliteInvocationSessionRepository sessions(*db_);
  InvocationSession bare{
      .id = "s-bare", .operation = "op", .node_key = "node", .policy = InvocationPolicy::kDirect};
  sessions.save(bare);
  const auto bare_loaded = sessions.get("s-bare");
  ASSERT_TRUE(bare_loaded);
  EXPECT_FALSE(bare_loaded->prompt_snapshot);
  EXPECT_FALSE(bare_loaded->variable_plan);
  EXPECT_FALSE(bare_loaded->continuation);

  // The copy keeps the operation, node key and policy; the new id makes it a second row beside the
  // bare one.
  InvocationSession full = bare;
  full.id = "s-full";
  full.status = InvocationSessionStatus::kAwaitingAcceptance;
  full.context = {{"novel_id", "n1"}, {"chapter_number", 3}};
  full.continuation = ContinuationRef{"chapter_prose_generation", {{"x", 1}}};
  full.prompt_snapshot = snapshot();
  VariablePlan plan{.aliases = {{"outline", "大纲"}}};
  plan.bindings = {
      VariableBinding{.alias = "outline", .variable_key = "chapter.outline", .required = true}};
  plan.lineage = {{"outline", "hub"}};
  plan.snapshot_hash = "h";
  full.variable_plan = plan;
  full.attempts = {"a1", "a2"};
  sessions.save(full);
  const auto loaded = sessions.get("s-full");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, InvocationSessionStatus::kAwaitingAcceptance);
  EXPECT_EQ(loaded->context, full.context);
  EXPECT_EQ(loaded->continuation->payload, full.continuation->payload);
  // Comparing the dictionary forms covers the whole serialized snapshot in one check, instead of
  // field by field.
  EXPECT_EQ(prompt_snapshot_to_dict(loaded->prompt_snapshot),
            prompt_snapshot_to_dict(full.prompt_snapshot));
  EXPECT_EQ(variable_plan_to_dict(loaded->variable_plan),
            variable_plan_to_dict(full.variable_plan));
  EXPECT_EQ(loaded->attempts, full.attempts);

  // A stored snapshot with an empty system text reads as absent.
  set_cell("UPDATE ai_invocation_sessions SET prompt_snapshot_json = ? WHERE id = 's-full'",
           json::array({R"({"prompt": {"system": "", "user": "u"}})"}));
  // One empty half is enough to make the prompt count as absent, although the user text is there.
  // The session itself still loads.
  EXPECT_FALSE(sessions.get("s-full")->prompt_snapshot);
  // A stored status that is no member fails the read.
  set_cell("UPDATE ai_invocation_sessions SET status = 'Completed' WHERE id = 's-full'",
           json::array());
  // The match is case-sensitive: the stored form of this status is "completed", so the capital
  // letter alone makes the read throw instead of falling back to some default.
  EXPECT_THROW(sessions.get("s-full"), std::invalid_argument);
}

TEST_F(InvocationRepositoriesTest, AttemptFinishedAtFollowsItsStatus) {
  SqliteInvocationAttemptRepository attempts(*db_);
  InvocationAttempt attempt{.id = "a1",
                            .session_id = "s1",
                            .status = InvocationAttemptStatus::kRunning,
                            .prompt_snapshot = snapshot()};
  attempts.save(attempt);
  EXPECT_EQ(cell("SELECT finished_at FROM ai_invocation_attempts WHERE id = 'a1'", json::array()),
            "NULL");
  attempt.status = InvocationAttemptStatus::kSucceeded;
  attempt.content = "正文";
  attempt.token_usage = TokenUsage(10, 5);
  // Saving under the same id updates the row, and the move from running to succeeded is what fills
  // in the finish time.
  attempts.save(attempt);
  EXPECT_NE(cell("SELECT finished_at FROM ai_invocation_attempts WHERE id = 'a1'", json::array()),
            "NULL");
  // Compares the exact stored text, so key order and the spaces after colons and commas matter
  // too. The total is written as well: 10 + 5 = 15.
  EXPECT_EQ(
      cell("SELECT token_usage_json FROM ai_invocation_attempts WHERE id = 'a1'", json::array()),
      R"({"input_tokens": 10, "output_tokens": 5, "total_tokens": 15})");
  const auto loaded = attempts.get("a1");
  EXPECT_EQ(loaded->content, "正文");
  EXPECT_EQ(loaded->token_usage->total_tokens(), 15);

  // An empty object reads as no snapshot. A session may lack one, but an attempt may not, so here
  // the read has to fail.
  set_cell("UPDATE ai_invocation_attempts SET prompt_snapshot_json = '{}' WHERE id = 'a1'",
           json::array());
  // The catch is written out because the message is checked too, including the attempt id at its
  // end. An exception of another type would not be caught here and would fail the test.
  try {
    attempts.get("a1");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "attempt has no prompt snapshot: a1");
  }
}

TEST_F(InvocationRepositoriesTest, CreateCommitIsGetOrCreateAcrossRepositoryInstances) {
  // Committing one decision twice must not store a second commit row.
  SqliteAdoptionRepository first(*db_);
  // A second instance shares nothing with the first but the database, so returning the same id
  // means the existing commit was found in the table.
  SqliteAdoptionRepository second(*db_);
  const auto record = first.create_commit("s1", "d1");
  EXPECT_EQ(record.status, "pending");
  EXPECT_EQ(record.idempotency_key, "s1:d1");
  EXPECT_EQ(second.create_commit("s1", "d1").id, record.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commits"), 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. With the 7 characters of the prefix and 32 after it, the id has 39.
  EXPECT_EQ(record.id.rfind("commit_", 0), 0u);
  EXPECT_EQ(record.id.size(), std::string("commit_").size() + 32);
}

TEST_F(InvocationRepositoriesTest, SaveCommitTwiceKeepsOneStepRowAndItsStart) {
  SqliteAdoptionRepository adoption(*db_);
  AdoptionCommit commit{.id = "c1",
                        .session_id = "s1",
                        .decision_id = "d1",
                        .status = AdoptionCommitStatus::kRunning};
  commit.steps = {{.name = "accept_content", .status = AdoptionCommitStatus::kRunning},
                  {.name = "run_continuation", .status = AdoptionCommitStatus::kPending}};
  adoption.save_commit(commit);
  // Replaces the start time with one that no save could produce now, so a second save that wrote
  // the start again would be noticed.
  set_cell("UPDATE ai_adoption_commit_steps SET started_at = '2000-01-01 00:00:00'", json::array());
  EXPECT_EQ(
      cell("SELECT finished_at FROM ai_adoption_commit_steps WHERE step_name = 'accept_content'",
           json::array()),
      "NULL");
  commit.status = AdoptionCommitStatus::kBlocked;
  commit.steps[0] = {.name = "accept_content",
                     .status = AdoptionCommitStatus::kSucceeded,
                     .result = {{"ok", true}}};
  commit.steps[1] = {
      .name = "run_continuation", .status = AdoptionCommitStatus::kBlocked, .error = "missing"};
  commit.error = "missing";
  adoption.save_commit(commit);
  // Two steps saved twice give two rows, not four: the second save finds each step's row again and
  // updates it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commit_steps"), 2);
  EXPECT_EQ(
      cell("SELECT started_at FROM ai_adoption_commit_steps WHERE step_name = 'accept_content'",
           json::array()),
      "2000-01-01 00:00:00");
  // Blocked counts as an end state for a step, so it gets a finish time although it did not
  // succeed.
  EXPECT_NE(
      cell("SELECT finished_at FROM ai_adoption_commit_steps WHERE step_name = 'run_continuation'",
           json::array()),
      "NULL");
  const auto loaded = adoption.get_commit_for_decision("d1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, AdoptionCommitStatus::kBlocked);
  // Stops the test before the indexing below if a step is lost. The steps must also come back in
  // the order they were saved.
  ASSERT_EQ(loaded->steps.size(), 2u);
  EXPECT_EQ(loaded->steps[0].result, (json{{"ok", true}}));
  EXPECT_EQ(loaded->steps[1].error, "missing");
}

TEST_F(InvocationRepositoriesTest, LatestDecisionBreaksSameSecondTiesByInsertionOrder) {
  SqliteAdoptionRepository adoption(*db_);
  const auto rejected =
      adoption.create_decision("s1", "a1", "", {.decision = "rejected", .accepted_by = "user"});
  const auto accepted = adoption.create_decision(
      "s1", "a1", "正文",
      {.options = {{"commit_prompt_version", true}, {"metadata", {{"note", "好"}}}}});
  // Gives both decisions the same time, so the time alone can't choose between them and the later
  // insertion has to win.
  set_cell("UPDATE ai_adoption_decisions SET accepted_at = '2026-01-01 00:00:00'", json::array());
  const auto latest = adoption.get_latest_decision_for_attempt("s1", "a1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->id, accepted.id);
  // The two options passed at creation come back as separate fields of the decision.
  EXPECT_TRUE(latest->commit_prompt_version);
  EXPECT_EQ(latest->metadata, (json{{"note", "好"}}));
  EXPECT_EQ(adoption.get_latest_decision_for_session("s1")->id, accepted.id);
  EXPECT_EQ(adoption.get_decision(rejected.id)->accepted_by, "user");
  // The session has decisions, but none for this attempt, so there is no fallback to the session's
  // latest.
  EXPECT_FALSE(adoption.get_latest_decision_for_attempt("s1", "other"));
}

// Each case pairs one stored JSON value with its own check, because the conversions return
// different types.
TEST(InvocationJsonFormsTest, ReadingRulesOfStoredForms) {
  struct Case {
    const char* name;
    json stored;
    std::function<void(const json&)> check;
  };
  // Absent, null and empty are distinct inputs here. A binding without "enabled" is enabled, while
  // a stored null disables it. Token usage ignores the stored total: 10 input and null output give
  // 10, not the stored 99.
  const Case cases[] = {
      {"continuation without handler is absent", json{{"payload", {{"a", 1}}}},
       [](const json& data) { EXPECT_FALSE(continuation_from_dict(data)); }},
      {"continuation payload that is no object reads empty",
       json{{"handler_key", "h"}, {"payload", "x"}},
       [](const json& data) { EXPECT_EQ(continuation_from_dict(data)->payload, json::object()); }},
      {"snapshot whose prompt is no object is absent", json{{"prompt", "text"}},
       [](const json& data) { EXPECT_FALSE(prompt_snapshot_from_dict(data)); }},
      {"snapshot drops a half-empty draft prompt",
       json{{"prompt", {{"system", "s"}, {"user", "u"}}},
            {"draft_prompt", {{"system", "s"}, {"user", ""}}},
            {"node_key", false}},
       [](const json& data) {
         const auto result = prompt_snapshot_from_dict(data);
         // A failed assertion here leaves only the lambda, which is enough to protect the
         // dereferences after it.
         ASSERT_TRUE(result);
         EXPECT_FALSE(result->draft_prompt);
         EXPECT_EQ(result->node_key, "");
       }},
      {"binding without enabled is enabled and empty value type is string",
       json{{"alias", "a"}, {"value_type", ""}, {"scope", nullptr}, {"render_mode", ""}},
       [](const json& data) {
         const auto binding = variable_binding_from_dict(data);
         EXPECT_TRUE(binding.enabled);
         EXPECT_FALSE(binding.required);
         EXPECT_EQ(binding.value_type, "string");
         EXPECT_EQ(binding.scope, "runtime");
         EXPECT_EQ(binding.render_mode, "raw");
       }},
      {"binding with stored null enabled is disabled",
       json{{"alias", "a"}, {"enabled", nullptr}, {"required", 1}},
       [](const json& data) {
         const auto binding = variable_binding_from_dict(data);
         EXPECT_FALSE(binding.enabled);
         EXPECT_TRUE(binding.required);
       }},
      {"empty plan is absent", json::object(),
       [](const json& data) { EXPECT_FALSE(variable_plan_from_dict(data)); }},
      {"plan drops non-object items and empties non-object maps",
       json{{"aliases", json::array()},
            {"bindings", json::array({json{{"alias", "x"}}, 3})},
            {"snapshot_items", json::array({"x", json::object()})},
            {"required_missing", json::array({"y"})}},
       [](const json& data) {
         const auto plan = variable_plan_from_dict(data);
         ASSERT_TRUE(plan);
         EXPECT_EQ(plan->aliases, json::object());
         // Of the two bindings the number 3 is dropped, and of the two snapshot items the string
         // "x", which leaves one each.
         EXPECT_EQ(plan->bindings.size(), 1u);
         EXPECT_EQ(plan->snapshot_items.size(), 1u);
         // A single entry in the list of missing required variables is enough to make the plan not
         // ok.
         EXPECT_FALSE(plan->ok());
       }},
      {"token usage recomputes the total",
       json{{"input_tokens", 10}, {"output_tokens", nullptr}, {"total_tokens", 99}},
       [](const json& data) { EXPECT_EQ(token_usage_from_dict(data)->total_tokens(), 10); }},
      {"empty token usage is absent", json::object(),
       [](const json& data) { EXPECT_FALSE(token_usage_from_dict(data)); }},
  };
  for (const auto& test_case : cases) {
    // The checks share the loop's call site, so the trace is what names the failing case.
    SCOPED_TRACE(test_case.name);
    test_case.check(test_case.stored);
  }
}

TEST(InvocationStorageSupportTest, LoadsAndTypes) {
  // Empty and malformed text give the fallback. Text that parses is returned as it is, even when
  // its type differs from the fallback's, as the array against an object fallback shows.
  EXPECT_EQ(json_loads("", json::object()), json::object());
  EXPECT_EQ(json_loads("{not json", json::array()), json::array());
  EXPECT_EQ(json_loads("[1]", json::object()), json::array({1}));
  // Null has no type name of its own and is reported as "string". Whole and fractional numbers are
  // told apart.
  const std::pair<json, const char*> types[] = {
      {true, "boolean"},          {3, "integer"},  {2.5, "float"},     {json::array(), "list"},
      {json::object(), "object"}, {"x", "string"}, {nullptr, "string"}};
  for (const auto& [value, type] : types) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(infer_json_value_type(value), type);
  }
  // Keys come out sorted whatever order they were given in, Chinese text is not escaped, and 1.0
  // keeps its fraction. Tests that compare stored text literally depend on this form.
  EXPECT_EQ(json_dumps(json{{"b", 1.0}, {"a", "中"}}), R"({"a": "中", "b": 1.0})");
}

}  // namespace
