/*
 * Tests the small parts of the invocation flow without a database or a prompt library; where
 * variables are involved, a fake hub stands in. They follow a session's data: its context is
 * turned into a storage key, its inputs are written under that key, its model calls are traced
 * under its book, and its attempt is accepted or rejected. After that come the continuation that
 * runs on a decision and the output values drawn from a payload. A recurring rule is that a
 * missing context part must not let a value land under a wider key when it is written.
 */
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "application/ai/invocation/context_key.h"
#include "application/ai/invocation/continuation_registry.h"
#include "application/ai/invocation/fake_variable_hub.h"
#include "application/ai/invocation/input_materialization.h"
#include "application/ai/invocation/invocation_services.h"
#include "application/ai/invocation/output_bindings.h"
#include "infrastructure/llm/trace/trace_context.h"

using namespace vellumor::domain;
using namespace vellumor::application::invocation;
using nlohmann::json;

namespace {

TEST(ContextKeyTest, ScopesMapToTheirContextKeys) {
  // The spaces around b7 are deliberate: they must be gone in each expected key that is built from
  // this context.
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
  // This mapping falls back to a wider key when a part is missing. " Beat " is trimmed and
  // lower-cased and, without a beat_index, gives the chapter key. A chapter without a novel gives
  // "global". Chapter number 0 counts as present and stays in the key.
  for (const auto& [ctx, scope, expected] : cases) {
    SCOPED_TRACE(std::string(scope) + " " + ctx.dump());
    EXPECT_EQ(context_key_for_scope(ctx, scope), expected);
  }
}

TEST(ContextKeyTest, BoundValuesAreWrittenOnlyUnderTheirOwnScope) {
  // A chapter value of a session without novel context was written under
  // "global", where every other book's chapter prompt read it.
  const std::tuple<json, const char*, std::optional<std::string>> cases[] = {
      {json{{"novel_id", "b7"}, {"chapter_number", 3}}, "chapter", "novel_id:b7|chapter_number:3"},
      {json{{"novel_id", "b7"}, {"chapter_number", 3}, {"beat_index", 1}}, "beat",
       "novel_id:b7|chapter_number:3|beat_index:1"},
      {json{{"novel_id", "b7"}}, "chapter", std::nullopt},
      {json{{"novel_id", "b7"}, {"chapter_number", ""}}, "scene", std::nullopt},
      {json{{"chapter_number", 3}}, "beat", std::nullopt},
      {json::object(), "chapter", std::nullopt},
      {json{{"novel_id", " "}}, "novel", std::nullopt},
      {json::object(), " Novel ", std::nullopt},
      {json{{"novel_id", "b7"}}, "novel", "novel_id:b7"},
      {json::object(), "global", "global"},
      {json::object(), "runtime", "global"},
  };
  // In contrast to context_key_for_scope, a missing part here gives no key at all. With novel_id
  // b7 alone, scope "chapter" yields nullopt and not the novel's key, and a blank chapter number
  // or novel id counts as missing. Global and runtime need no context, so an empty one still gives
  // "global".
  for (const auto& [context, scope, expected] : cases) {
    SCOPED_TRACE(std::string(scope) + " " + context.dump());
    EXPECT_EQ(bound_context_key(context, scope), expected);
  }
}

TEST(InputMaterializationTest, InputsOfAScopeTheContextCannotNameAreNotWritten) {
  FakeVariableHub hub;
  hub.set_bindings(
      "set", "node", "input",
      {VariableBinding{.alias = "outline", .variable_key = "chapter.outline", .scope = "chapter"},
       VariableBinding{.alias = "premise", .variable_key = "novel.premise", .scope = "novel"}});
  const InvocationDefinition definition{
      .operation = "op", .node_key = "node", .input_binding_set_id = "set"};
  VariablePlan plan;
  // Both inputs have a value in the plan, so whatever is left unwritten below is left out because
  // of its scope.
  plan.aliases = {{"outline", "出城"}, {"premise", "前提"}};
  // No context at all: neither the chapter nor the novel can be named, and the answer gives a
  // reason instead of a list of writes.
  InvocationSession unbound{.id = "s1", .operation = "op", .node_key = "node"};
  EXPECT_EQ(materialize_input_variables(hub, unbound, definition, plan).at("reason"),
            "no_materializable_inputs");
  // A novel without a chapter number: premise can be filed under the novel, outline still cannot.
  InvocationSession novel_only{
      .id = "s2", .operation = "op", .node_key = "node", .context = {{"novel_id", "b7"}}};
  const JsonMap written =
      materialize_input_variables(hub, novel_only, definition, plan).at("written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].at("context_key"), "novel_id:b7");
  // The hub's log covers both calls. One entry in total shows that the unbound session wrote
  // nothing and that the outline was skipped the second time too.
  ASSERT_EQ(hub.writes_.size(), 1u);
  EXPECT_EQ(hub.writes_[0].key, "novel.premise");
}

TEST(SessionTraceTest, ModelCallsOfASessionAreFiledUnderItsBookAndStage) {
  // Model calls of the invocation plane were traced with an empty novel id
  // and no stage, so the book's trace panel never showed them.
  const InvocationSession session{.id = "s1",
                                  .operation = "chapter.generate.prose",
                                  .context = {{"novel_id", "b7"}, {"chapter_number", 1}},
                                  .metadata = {{"stage", "pipeline.chapter.prose"}}};
  using vellumor::llm::get_current_trace;
  // Clears the current trace for the test. Without it, a trace left open elsewhere would be filled
  // instead of a new one being made, and the null check after the block would not hold.
  const vellumor::llm::TraceScope clean(nullptr);
  {
    const vellumor::llm::TraceScope scope(session_trace(session));
    const auto trace = get_current_trace();
    // The pointer is dereferenced next, so a missing trace has to stop the test.
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(trace->novel_id(), "b7");
    EXPECT_EQ(trace->operation(), "chapter.generate.prose");
    EXPECT_EQ(trace->stage(), "pipeline.chapter.prose");
    // The session carries just the stage key; the label is looked up from it.
    EXPECT_EQ(trace->stage_label(), "正文撰写");
  }
  // The end of the inner scope puts back what was current before, which is the null set by clean.
  EXPECT_EQ(get_current_trace(), nullptr);

  // A trace the caller opened is filled, not replaced.
  const auto opened = vellumor::llm::TraceContext::create();
  const vellumor::llm::TraceScope outer(opened);
  {
    const vellumor::llm::TraceScope scope(session_trace(session));
    // The same pointer, not an equal copy: spans the caller has already opened on its trace stay
    // together with the session's calls.
    EXPECT_EQ(get_current_trace(), opened);
  }
  // Read after the inner scope has ended, since the novel and the stage were written into the
  // caller's own object and remain there.
  EXPECT_EQ(opened->novel_id(), "b7");
  EXPECT_EQ(opened->stage(), "pipeline.chapter.prose");
}

TEST(AdoptionServiceTest, AcceptRefusesForeignOrFailedAttemptsAndRejectReturnsToReview) {
  InvocationSession session{.id = "s1",
                            .operation = "op",
                            .node_key = "n",
                            .status = InvocationSessionStatus::kAwaitingAcceptance};
  const PromptSnapshot snapshot{.prompt = Prompt("s", "u")};
  InvocationAttempt failed{.id = "a1",
                           .session_id = "s1",
                           .status = InvocationAttemptStatus::kFailed,
                           .prompt_snapshot = snapshot};
  // Copied from the failed attempt and then marked succeeded, so the foreign session id is the one
  // thing left for accept to object to.
  InvocationAttempt foreign = failed;
  foreign.session_id = "s2";
  foreign.status = InvocationAttemptStatus::kSucceeded;
  AdoptionService adoption;
  const std::pair<const InvocationAttempt*, const char*> refusals[] = {
      {&foreign, "attempt 不属于当前 invocation session"},
      {&failed, "只有成功的 attempt 可以被采纳"}};
  for (const auto& [attempt, message] : refusals) {
    SCOPED_TRACE(message);
    try {
      adoption.accept(session, *attempt);
      FAIL() << "expected a refusal";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), message);
    }
    // A refused acceptance must leave the session where it was, so that another attempt can still
    // be accepted.
    EXPECT_EQ(session.status, InvocationSessionStatus::kAwaitingAcceptance);
  }
  // Unlike accept, reject takes a failed attempt. It sends the session back to the review before
  // the call, from where the prompt can be run again.
  const auto rejected = adoption.reject(session, failed);
  EXPECT_EQ(rejected.decision, "rejected");
  EXPECT_FALSE(rejected.accept_content);
  EXPECT_EQ(session.status, InvocationSessionStatus::kAwaitingPreCallReview);
}

TEST(ContinuationRegistryTest, RunsTheNamedHandler) {
  ContinuationRegistry registry;
  // A handler without a key could not be named by a session, so registration refuses it at once.
  EXPECT_THROW(registry.register_handler("", {}), std::invalid_argument);
  registry.register_handler("k", [](const ContinuationContext&) { return json{{"v", 1}}; });
  // Registering a key again replaces its handler. The result {"v": 2} further down comes from this
  // second one.
  registry.register_handler("k", [](const ContinuationContext&) { return json{{"v", 2}}; });
  registry.register_handler("nothing", [](const ContinuationContext&) { return json(); });
  InvocationSession session{.id = "s"};
  const AdoptionDecision decision{.id = "d", .session_id = "s"};
  // The session names no continuation yet. That is a normal case and gives an empty object, not an
  // error.
  EXPECT_EQ(registry.execute({session, decision}), json::object());
  session.continuation = ContinuationRef{"k", {}};
  EXPECT_EQ(registry.execute({session, decision}), (json{{"v", 2}}));
  session.continuation = ContinuationRef{"nothing", {}};
  // The handler returned JSON null and execute turns it into an empty object, so callers can read
  // fields from the result without a null check.
  EXPECT_EQ(registry.execute({session, decision}), json::object());
  session.continuation = ContinuationRef{"missing", {}};
  // A named but unregistered key is an error, unlike a session with no continuation: the work it
  // asked for would otherwise be dropped silently.
  EXPECT_THROW(registry.execute({session, decision}), ContinuationNotRegisteredError);
}

TEST(OutputBindingsTest, ResolvesPayloadValuesByAliasPathAndDottedChildren) {
  FakeVariableHub hub;
  // The plot entries are flat keys with a dot in their names, while nested is a real object. Both
  // forms have to be resolved.
  const json payload{{"plot.stage_plan", "三段"},
                     {"plot.core_conflict", "抉择"},
                     {"content", {{"content", "abc"}}},
                     {"nested", {{"inner", 5}}},
                     {"empty", nullptr}};
  // Gathers the keys that start with "plot." and strips that prefix, so "plot.stage_plan" becomes
  // stage_plan. Keys such as content are left out.
  EXPECT_EQ(collect_dotted_children(payload, "plot"),
            (json{{"stage_plan", "三段"}, {"core_conflict", "抉择"}}));
  // The blank candidate is passed over. "nested.inner" is not a key of its own, so it is walked as
  // a path: nested, then inner, giving 5.
  EXPECT_EQ(resolve_output_payload_value(hub, payload, {"", "nested.inner"}), json(5));
  // The first candidate is present but null. The lookup then yields no value, even though the
  // second one exists in the payload.
  EXPECT_FALSE(resolve_output_payload_value(hub, payload, {"empty", "content"}));
  // The payload has no "plot" entry, so the source path is served by the object built from its
  // dotted children. The value is returned twice, by alias and by variable key, and the disabled
  // binding is left out.
  const auto [by_alias, by_key] = extract_bound_output_values(
      hub, payload,
      {VariableBinding{.alias = "outline", .variable_key = "story.plot", .source_path = "plot"},
       VariableBinding{.alias = "off", .variable_key = "x", .enabled = false}});
  EXPECT_EQ(by_alias.at("outline").at("core_conflict"), "抉择");
  EXPECT_TRUE(by_key.contains("story.plot"));
  EXPECT_FALSE(by_alias.contains("off"));
}

}  // namespace
