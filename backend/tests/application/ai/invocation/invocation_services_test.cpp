#include <stdexcept>

#include <gtest/gtest.h>

#include "application/ai/invocation/context_key.h"
#include "application/ai/invocation/continuation_registry.h"
#include "application/ai/invocation/invocation_services.h"
#include "application/ai/invocation/output_bindings.h"
#include "application/ai/invocation/fake_variable_hub.h"

using namespace vellumor::domain;
using namespace vellumor::application::invocation;
using nlohmann::json;

namespace {

TEST(ContextKeyTest, ScopesMapToTheirContextKeys) {
  const json context{{"novel_id", " b7 "}, {"chapter_number", 3}};
  const std::tuple<json, const char*, const char*> cases[] = {
      {context, "chapter", "novel_id:b7|chapter_number:3"},
      {context, " Beat ", "novel_id:b7|chapter_number:3"},
      {json{{"novel_id", "b7"}, {"chapter_number", 0}, {"beat_index", 2}}, "beat",
       "novel_id:b7|chapter_number:0|beat_index:2"},
      {context, "novel", "novel_id:b7"},
      {context, "runtime", "novel_id:b7"},
      {json{{"chapter_number", 3}}, "chapter", "global"},
      {json::object(), "", "global"},
  };
  for (const auto& [ctx, scope, expected] : cases) {
    SCOPED_TRACE(std::string(scope) + " " + ctx.dump());
    EXPECT_EQ(context_key_for_scope(ctx, scope), expected);
  }
}

TEST(AdoptionServiceTest, AcceptRefusesForeignOrFailedAttemptsAndRejectReturnsToReview) {
  InvocationSession session{.id = "s1", .operation = "op", .node_key = "n",
                            .status = InvocationSessionStatus::kAwaitingAcceptance};
  const PromptSnapshot snapshot{.prompt = Prompt("s", "u")};
  InvocationAttempt failed{.id = "a1", .session_id = "s1", .status = InvocationAttemptStatus::kFailed,
                           .prompt_snapshot = snapshot};
  InvocationAttempt foreign = failed;
  foreign.session_id = "s2";
  foreign.status = InvocationAttemptStatus::kSucceeded;
  AdoptionService adoption;
  const std::pair<const InvocationAttempt*, const char*> refusals[] = {
      {&foreign, "attempt 不属于当前 invocation session"}, {&failed, "只有成功的 attempt 可以被采纳"}};
  for (const auto& [attempt, message] : refusals) {
    SCOPED_TRACE(message);
    try {
      adoption.accept(session, *attempt);
      FAIL() << "expected a refusal";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), message);
    }
    EXPECT_EQ(session.status, InvocationSessionStatus::kAwaitingAcceptance);
  }
  const auto rejected = adoption.reject(session, failed);
  EXPECT_EQ(rejected.decision, "rejected");
  EXPECT_FALSE(rejected.accept_content);
  EXPECT_EQ(session.status, InvocationSessionStatus::kAwaitingPreCallReview);
}

TEST(ContinuationRegistryTest, RunsTheNamedHandler) {
  ContinuationRegistry registry;
  EXPECT_THROW(registry.register_handler("", {}), std::invalid_argument);
  registry.register_handler("k", [](const ContinuationContext&) { return json{{"v", 1}}; });
  registry.register_handler("k", [](const ContinuationContext&) { return json{{"v", 2}}; });
  registry.register_handler("nothing", [](const ContinuationContext&) { return json(); });
  InvocationSession session{.id = "s"};
  const AdoptionDecision decision{.id = "d", .session_id = "s"};
  EXPECT_EQ(registry.execute({session, decision}), json::object());
  session.continuation = ContinuationRef{"k", {}};
  EXPECT_EQ(registry.execute({session, decision}), (json{{"v", 2}}));
  session.continuation = ContinuationRef{"nothing", {}};
  EXPECT_EQ(registry.execute({session, decision}), json::object());
  session.continuation = ContinuationRef{"missing", {}};
  EXPECT_THROW(registry.execute({session, decision}), ContinuationNotRegisteredError);
}

TEST(OutputBindingsTest, ResolvesPayloadValuesByAliasPathAndDottedChildren) {
  FakeVariableHub hub;
  const json payload{{"plot.stage_plan", "三段"}, {"plot.core_conflict", "抉择"}, {"content", {{"content", "abc"}}},
                     {"nested", {{"inner", 5}}}, {"empty", nullptr}};
  EXPECT_EQ(collect_dotted_children(payload, "plot"), (json{{"stage_plan", "三段"}, {"core_conflict", "抉择"}}));
  EXPECT_EQ(resolve_output_payload_value(hub, payload, {"", "nested.inner"}), json(5));
  EXPECT_FALSE(resolve_output_payload_value(hub, payload, {"empty", "content"}));
  const auto [by_alias, by_key] = extract_bound_output_values(
      hub, payload,
      {VariableBinding{.alias = "outline", .variable_key = "story.plot", .source_path = "plot"},
       VariableBinding{.alias = "off", .variable_key = "x", .enabled = false}});
  EXPECT_EQ(by_alias.at("outline").at("core_conflict"), "抉择");
  EXPECT_TRUE(by_key.contains("story.plot"));
  EXPECT_FALSE(by_alias.contains("off"));
}

}  // namespace
