/*
 * Checks how invocation contracts are published and what becomes of chapter text accepted under
 * them. The tests share the fixture's temp prompt library, its SQLite file and its fake variable
 * hub: a node is put in the library, a contract is ensured for an operation and node pair, and the
 * stored row and the hub's bindings are then inspected. The chapter tests go further along the
 * path, from a prepared session through a hand-made attempt, adoption and commit to the row in
 * chapters. The rest pin the refusals along that path and the way the mock model recognises
 * rendered chapter prompts.
 */
#include <stdexcept>

#include "application/ai/invocation/contracts/autopilot_helper_contracts.h"
#include "application/ai/invocation/contracts/chapter_contracts.h"
#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/ai/invocation/invocation_fixture.h"
#include "infrastructure/llm/providers/mock_node_answers.h"
#include "infrastructure/persistence/repositories/chapter_prose_projection.h"

using namespace vellumor::domain;
using namespace vellumor::application::invocation;

namespace {

using ContractsTest = InvocationTest;

TEST_F(ContractsTest, EnsuringTwiceKeepsOneDefinitionRowAndOneBindingSet) {
  // The node has to be in the package folder before the contract is ensured. An operation whose
  // node was not written is refused as unpublished, as RefusalsOfTheRegistry shows for
  // voice-rewrite.
  write_node("tension-scoring", "你是张力评估助手。",
             "{{ chapter_content }}\n{{ previous_tension }}");
  const auto first =
      ensure_invocation_contract("autopilot.tension.score", "tension-scoring", stores());
  const auto second =
      ensure_invocation_contract("autopilot.tension.score", "tension-scoring", stores());
  // One row and one set after two calls show that ensuring is idempotent: the second call finds or
  // overwrites what the first one stored and adds nothing beside it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs"), 1);
  EXPECT_EQ(hub_.set_count(), 1u);
  EXPECT_EQ(second.input_binding_set_id, "tension-scoring:input:autopilot-helper:v1");
  EXPECT_EQ(second.default_policy, InvocationPolicy::kDirect);
  const auto bindings = hub_.get_bindings(second.input_binding_set_id, "tension-scoring", "input");
  // ASSERT rather than EXPECT, because the next lines index into the vector and would read past
  // its end if it were shorter.
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].alias, "chapter_content");
  EXPECT_TRUE(bindings[0].required);
  // Both definitions point at the same prompt version, so ensuring again with unchanged templates
  // does not move the contract to another one.
  EXPECT_EQ(first.prompt_node_version_id, second.prompt_node_version_id);
}

// Required, the previous tension blocked every 1-to-10 score; given as "", it
// would turn the node to its three-dimension JSON branch.
TEST_F(ContractsTest, TheTensionScoreLeavesThePreviousTensionUndefined) {
  write_node("tension-scoring", "你是张力评估助手。",
             "{{ content }}{% if prev_tension is defined %}{{ prev_tension }}{% endif %}");
  const auto definition =
      ensure_invocation_contract("autopilot.tension.score", "tension-scoring", stores());
  const auto bindings =
      hub_.get_bindings(definition.input_binding_set_id, "tension-scoring", "input");
  ASSERT_EQ(bindings.size(), 2u);
  // One expectation serves both bindings: for content the right side is true, for prev_tension it
  // is false. Neither may carry a default, since a default would make prev_tension defined and the
  // template's "is defined" test would then pass.
  for (const auto& binding : bindings) {
    SCOPED_TRACE(binding.alias);
    EXPECT_EQ(binding.required, binding.alias == "content");
    EXPECT_FALSE(binding.default_value.has_value());
  }
}

TEST_F(ContractsTest, RefusalsOfTheRegistry) {
  // The message is compared whole, so the operation and node key inside it are part of what is
  // pinned.
  struct Case {
    const char* operation;
    const char* node_key;
    const char* message;
  };
  // The two cases stop at different points. The first operation has no contract at all, whereas
  // the second is a known one whose node is in neither the fixture's library nor this test's.
  const Case cases[] = {
      {"story.unknown", "x",
       "Unsupported invocation contract: operation=story.unknown, node_key=x"},
      {"autopilot.voice.rewrite", "voice-rewrite", "Vellumor 节点未发布: voice-rewrite"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.operation);
    try {
      ensure_invocation_contract(test_case.operation, test_case.node_key, stores());
      // Reached when nothing was thrown. FAIL returns from the test body at once, so the row count
      // below is then not checked.
      FAIL() << "expected an error";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), test_case.message);
    }
  }
  // A refused contract must leave nothing behind, so the refusal has to come before the definition
  // row is stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs"), 0);
}

TEST_F(ContractsTest, ManualChapterContractRequiresContextOutlineAndGenreBlock) {
  const auto definition =
      ensure_invocation_contract("chapter.generate", "chapter-generation-main", stores());
  EXPECT_EQ(definition.default_policy, InvocationPolicy::kFullInteractive);
  EXPECT_EQ(definition.continuation_handler_key, "manual_chapter_generation_stream");
  // Collects the aliases of the required bindings, each followed by a comma. The single string
  // comparison after the loop thus pins both which inputs are required and the order in which the
  // hub returns them; the trailing comma in the expected text comes from this.
  std::string required;
  for (const auto& binding :
       hub_.get_bindings(definition.input_binding_set_id, definition.node_key, "input")) {
    if (binding.required) required += binding.alias + ",";
    if (binding.alias == "genre_opening_profile") {
      EXPECT_EQ(binding.source, "derived_config");
    }
  }
  EXPECT_EQ(required, "context,genre_profile_block,outline,");
}

TEST_F(ContractsTest, AcceptedProseLandsInTheChapterOnceAndUpdatesOnTheNextAcceptance) {
  add_novel("n1");
  // The handler goes into the registry that the fixture's commit service was built with. It must
  // be there before the first commit, which looks up the session's continuation by key.
  register_chapter_prose_generation_continuation(continuations_);
  ensure_invocation_contract("chapter.generate.prose", "chapter-prose-generation", stores());
  // Plays one full acceptance: prepare a session, build a succeeded attempt by hand in place of a
  // model call, accept it and commit the decision. Each call prepares anew for the same novel and
  // chapter, so the second run meets the row the first one left.
  auto accept_text = [&](const std::string& text) {
    InvocationRequest req{.operation = "chapter.generate.prose",
                          .node_key = "chapter-prose-generation",
                          .variables = {{"chapter_outline", "雨夜出城"}},
                          .context = {{"novel_id", "n1"}, {"chapter_number", 1}}};
    auto prepared = gateway_->prepare(req);
    // The contract stops the session for review before the model is called, which is why an
    // attempt can be supplied by hand from here.
    EXPECT_EQ(prepared.session.status, InvocationSessionStatus::kAwaitingPreCallReview);
    EXPECT_NE(prepared.prompt_snapshot->prompt.user().find("雨夜出城"), std::string::npos);
    // The id is made from the text, so the two acceptances have distinct attempt ids. The snapshot
    // is the one just prepared, as a real attempt of this session would carry.
    InvocationAttempt attempt{.id = "a-" + text,
                              .session_id = prepared.session.id,
                              .status = InvocationAttemptStatus::kSucceeded,
                              .prompt_snapshot = *prepared.prompt_snapshot,
                              .content = text};
    const auto decision = AdoptionService().accept(prepared.session, attempt, "author");
    return commits_->commit(prepared.session, decision);
  };
  const auto first = accept_text("  他 走了  ");
  // The projection is read from the result next, so a failed commit ends the test here and prints
  // its error.
  ASSERT_EQ(first.status, AdoptionCommitStatus::kSucceeded) << first.error;
  EXPECT_EQ(first.result.at("projection").at("action"), "inserted");
  // The text is trimmed to "他 走了" and its characters are counted without the space: 他, 走 and 了
  // make 3.
  EXPECT_EQ(first.result.at("projection").at("word_count"), 3);
  // The hub holds the trimmed text too, filed under the key of this novel and chapter.
  EXPECT_EQ(hub_.current("chapter.prose.accepted", "novel_id:n1|chapter_number:1"),
            Json("他 走了"));
  // Same novel and chapter with another text: the projection finds the existing row and overwrites
  // its content instead of inserting a second one.
  const auto second = accept_text("第二稿");
  EXPECT_EQ(second.result.at("projection").at("action"), "updated");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE novel_id = 'n1' AND number = 1"), 1);
  const auto row =
      db_->fetch_one("SELECT title, content, status FROM chapters WHERE novel_id = 'n1'");
  // The request gave no title, so the inserted row was named from its chapter number. The update
  // by the second draft leaves it a draft.
  EXPECT_EQ((*row)["title"], "第1章");
  EXPECT_EQ((*row)["content"], "第二稿");
  EXPECT_EQ((*row)["status"], "draft");
}

TEST_F(ContractsTest, ProjectionRefusesMissingContextBlankTextAndChaptersOutOfSequence) {
  // A projected chapter must follow the chapter routes' numbering: chapters 5
  // and 500 of a book without chapters were created as 第5章 and 第500章.
  add_novel("n1");
  struct Case {
    Json plan;
    const char* reason;
    const char* error;  // "" when the answer has none
  };
  // The order of the checks shows in the third case: the string "2" is taken as a chapter number,
  // and chapter 2 would also be out of sequence in an empty book, yet the answer is about the
  // blank text. Context is checked first, then content, then whether the chapter may be appended.
  const Case cases[] = {
      {Json{{"novel_id", ""}, {"chapter_number", 1}, {"content", "x"}},
       "missing_projection_context", ""},
      {Json{{"novel_id", "n1"}, {"chapter_number", 0}, {"content", "x"}},
       "missing_projection_context", ""},
      {Json{{"novel_id", "n1"}, {"chapter_number", "2"}, {"content", " \n "}},
       "empty_content_refuses_overwrite", ""},
      {Json{{"novel_id", "n1"}, {"chapter_number", 5}, {"content", "x"}}, "chapter_append_refused",
       "第 5 章无法创建：章节号必须连续，本书下一章应为第 1 章，请改用这个章号后重试"},
      {Json{{"novel_id", "n1"}, {"chapter_number", 500}, {"content", "x"}},
       "chapter_append_refused",
       "第 500 章无法创建：章节号必须连续，本书下一章应为第 1 章，请改用这个章号后重试"},
      {Json{{"novel_id", "nobody"}, {"chapter_number", 1}, {"content", "x"}},
       "chapter_append_refused", "小说不存在: nobody"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.plan.dump());
    const Json answer =
        vellumor::persistence::project_chapter_prose_to_chapters(*db_, test_case.plan);
    // A refusal comes back as an ordinary answer with blocked set, not as an exception, so callers
    // have to look at this field.
    EXPECT_EQ(answer.at("blocked"), true);
    EXPECT_EQ(answer.at("reason"), test_case.reason);
    // value() gives "" when the key is absent, which lets the cases without an error text share
    // this comparison.
    EXPECT_EQ(answer.value("error", ""), test_case.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 0);
  // The next chapter in sequence is written.
  const Json first = vellumor::persistence::project_chapter_prose_to_chapters(
      *db_, Json{{"novel_id", "n1"}, {"chapter_number", 1}, {"content", "正文"}});
  EXPECT_EQ(first.at("action"), "inserted");
  // Chapter 1 now exists, so the expected number has moved from 1 to 2 and chapter 3 is still one
  // too far.
  EXPECT_EQ(vellumor::persistence::project_chapter_prose_to_chapters(
                *db_, Json{{"novel_id", "n1"}, {"chapter_number", 3}, {"content", "正文"}})
                .at("error"),
            "第 3 章无法创建：章节号必须连续，本书下一章应为第 2 章，请改用这个章号后重试");
}

TEST_F(ContractsTest, ChapterContinuationsRefuseABlankText) {
  // The handlers are registered in the registry that continuation_registry() returns, not in the
  // fixture's continuations_, so the lookups below use that one as well.
  register_builtin_continuation_handlers();
  for (const char* key : {kChapterProseContinuationKey, kManualChapterContinuationKey}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(continuation_registry().has_handler(key));
    // The handler is chosen by the key in the session's continuation. Operation and node are the
    // same for both keys, so the refusal does not depend on them.
    InvocationSession session{.id = "s",
                              .operation = "chapter.generate",
                              .node_key = "n",
                              .continuation = ContinuationRef{key, {}}};
    // Three spaces rather than an empty string: the handler must judge the text after trimming.
    AdoptionDecision decision{
        .id = "d", .session_id = "s", .attempt_id = "a", .accepted_content = "   "};
    try {
      continuation_registry().execute({session, decision});
      FAIL() << "expected a refusal";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "accepted prose content is empty");
    }
  }
}

TEST_F(ContractsTest, ChapterNodesRenderAndTheMockAnswersThemAsPlainWriting) {
  // The keyless mock tells a rendered chapter prompt by its node and answers
  // plain sample prose, never JSON.
  const vellumor::llm::MockResponseFactory mock;
  // Each node is given the variables its template is rendered with. The word target is a number in
  // one and a string in the other, and both must render.
  const std::pair<const char*, Json> nodes[] = {
      {"chapter-prose-generation",
       {{"target_words", 2500},
        {"chapter_outline", "雨夜出城"},
        {"previous_summary", "前情"},
        {"previous_ending", "门开了"}}},
      {"chapter-generation-main",
       {{"context", "前文"},
        {"outline", "大纲"},
        {"genre_profile_block", "类型要点"},
        {"genre_reader_contract", {{"hook", "悬念"}}},
        {"target_words", "3000"}}},
  };
  for (const auto& [node_key, variables] : nodes) {
    SCOPED_TRACE(node_key);
    const auto prompt = registry_->render_to_prompt(node_key, nlohmann::ordered_json(variables));
    // The prompt is dereferenced below, so a node that failed to render has to end the test here.
    ASSERT_TRUE(prompt);
    // A remaining "{{" would mean that a placeholder reached the prompt unrendered.
    EXPECT_EQ(prompt->user().find("{{"), std::string::npos);
    EXPECT_EQ(vellumor::llm::mock_node_of(*prompt).value_or(""), node_key);
    const std::string answer = mock.build(*prompt);
    // With exceptions switched off, parse returns a discarded value for text that is not JSON.
    // Being discarded is therefore the wanted outcome: the answer is plain prose.
    EXPECT_TRUE(Json::parse(answer, nullptr, false).is_discarded()) << answer;
    EXPECT_NE(answer.find("示例"), std::string::npos);
  }
}

}  // namespace
