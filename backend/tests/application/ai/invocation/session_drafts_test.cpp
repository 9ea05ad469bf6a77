/*
 * Exercises prompt drafts on a session that has been prepared but has not called the model. Each
 * test that needs a real session starts from prepared(), then renders a draft, syncs the variables
 * the draft mentions, or refreshes the session's values from the Hub. The tests alter that session
 * in place, through its plan, snapshot and metadata, so the order of steps within a test matters.
 * The remaining tests check when a draft may still be edited and how bindings are turned into
 * metadata and back.
 */
#include <stdexcept>

#include "application/ai/invocation/invocation_fixture.h"
#include "application/ai/invocation/session_drafts.h"

using namespace vellumor::domain;
using namespace vellumor::application::invocation;

namespace {

class SessionDraftsTest : public InvocationTest {
 protected:
  // Publishing comes first because prepare() needs the definition. The review-before-call policy
  // leaves the session waiting with a variable plan and a frozen prompt snapshot, which the tests
  // then edit.
  InvocationResult prepared() {
    publish_test_definition(InvocationPolicy::kReviewBeforeCall);
    return gateway_->prepare(request());
  }
};

TEST_F(SessionDraftsTest, DraftRendersWithThePlanAndKeepsTheFrozenUserTemplate) {
  auto result = prepared();
  // No user template is passed, so the frozen one is taken and filled from the variable plan; only
  // the system text is new.
  const auto snapshot = render_prompt_draft(hub_, engine_, result.session, "新的系统说明");
  EXPECT_EQ(snapshot.prompt.system(), "新的系统说明");
  EXPECT_EQ(snapshot.prompt.user(), "写第1章：主人公出发");
  EXPECT_EQ(snapshot.draft_prompt->user(), result.prompt_snapshot->template_prompt->user());
  EXPECT_EQ(snapshot.node_version_id, result.prompt_snapshot->node_version_id);
  // The hash follows the edited templates while the node version stays the same, so a draft can be
  // told from the published prompt without a new version.
  EXPECT_NE(snapshot.template_hash, result.prompt_snapshot->template_hash);

  // Both refusals involve text that is not literally empty. A system prompt of two blanks counts
  // as empty, and the second user template becomes just two blanks once its false branch is
  // dropped, so the user check has to look at the rendered result.
  const std::pair<std::pair<std::string, std::string>, const char*> refusals[] = {
      {{"  ", "{{ outline }}"}, "系统提示词不能为空，请填写系统提示词后再试"},
      {{"系统", "{% if false %}x{% endif %}  "}, "用户提示词渲染后为空，请填写用户提示词后再试"},
  };
  for (const auto& [templates, message] : refusals) {
    SCOPED_TRACE(message);
    try {
      render_prompt_draft(hub_, engine_, result.session, templates.first, templates.second);
      FAIL() << "expected a refusal";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  // Without a plan there are no values to render with, and the error type differs from that of the
  // refusals above. This stays last because it makes the session unusable for rendering.
  result.session.variable_plan.reset();
  EXPECT_THROW(render_prompt_draft(hub_, engine_, result.session, "系统"), SessionDraftError);
}

TEST_F(SessionDraftsTest, DeclaredBindingsFollowTheDraft) {
  auto result = prepared();
  const Definition definition = *definitions_->get("op", "test-node");
  // The draft mentions two variables, but outline is already bound by the definition, so
  // story.theme alone is added. Its alias replaces the dot with an underscore: story_theme.
  sync_prompt_declared_input_bindings(hub_, result.session, definition, "系统",
                                      "{{ outline }} {{ story.theme }}");
  EXPECT_EQ(result.session.metadata.at("last_prompt_declared_variables_added"),
            (Json::array({{{"alias", "story_theme"}, {"variable_key", "story.theme"}}})));
  const auto bindings = session_input_bindings(hub_, result.session, definition);
  // Two bindings come from the definition and one from the draft, which is appended last and
  // marked as required.
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings.back().source, "prompt_draft");
  EXPECT_TRUE(bindings.back().required);

  // Syncing replaces the earlier draft bindings instead of adding to them: once story.theme leaves
  // the template its binding goes too, and the metadata keeps an empty array.
  sync_prompt_declared_input_bindings(hub_, result.session, definition, "系统", "{{ outline }}");
  EXPECT_EQ(result.session.metadata.at("prompt_declared_input_bindings"), Json::array());
  EXPECT_EQ(session_input_bindings(hub_, result.session, definition).size(), 2u);
}

TEST_F(SessionDraftsTest, RefreshCarriesRuntimeOnlyAndGenreValuesAndRerendersTheDraft) {
  auto result = prepared();
  // Sets up three kinds of value: outline has a Hub key, tone is bound without one, and
  // genre_hint, added to the plan below, has no binding here at all.
  hub_.set_bindings(
      "test-node:input:v1", "test-node", "input",
      {Binding{.alias = "outline", .variable_key = "chapter.outline", .scope = "chapter"},
       Binding{.alias = "tone", .source = "derived_config"}});
  result.session.variable_plan->aliases =
      Json{{"outline", "旧细纲"}, {"tone", "冷峻"}, {"genre_hint", "悬疑"}};
  result.session.prompt_snapshot->draft_prompt =
      Prompt("系统", "{{ outline }}/{{ tone }}/{{ genre_hint }}");
  // The new value is stored for chapter 3 of n1; the refresh must build this same scope key from
  // the session to find it.
  hub_.put("chapter.outline", "novel_id:n1|chapter_number:3", "新细纲");
  // Only outline is replaced from the Hub. The other two aliases survive from the old plan, and
  // the rerender applies all three to the draft, giving "新细纲/冷峻/悬疑".
  refresh_session_variables_from_hub(*db_, *assembler_, result.session, /*rerender=*/true);
  EXPECT_EQ(result.session.prompt_snapshot->prompt.user(), "新细纲/冷峻/悬疑");
}

// The reviewed chapter contract feeds its snapshot through bindings without a
// variable key: nothing in the Hub can replace them, so a refresh keeps them.
TEST_F(SessionDraftsTest, RefreshKeepsRequestValuesOfBindingsWithoutAVariableKey) {
  auto result = prepared();
  hub_.set_bindings(
      "test-node:input:v1", "test-node", "input",
      {Binding{
          .alias = "context", .required = true, .source = "library_template", .scope = "chapter"}});
  result.session.variable_plan->aliases = Json{{"context", "城门今夜换防"}};
  result.session.prompt_snapshot->draft_prompt = Prompt("系统", "{{ context }}");
  refresh_session_variables_from_hub(*db_, *assembler_, result.session, /*rerender=*/true);
  // The binding is required and the Hub cannot supply it, so a refresh that dropped the carried
  // value would list context as missing.
  EXPECT_TRUE(result.session.variable_plan->required_missing.empty());
  EXPECT_EQ(result.session.prompt_snapshot->prompt.user(), "城门今夜换防");
}

TEST_F(SessionDraftsTest, DraftIsEditableUnderReviewOrBlockedBeforeAnyAttempt) {
  // Columns are status, whether an attempt exists, and whether editing is allowed. Under pre-call
  // review an attempt does not matter, but a blocked session is editable only while it has none.
  const std::tuple<InvocationSessionStatus, bool, bool> cases[] = {
      {InvocationSessionStatus::kAwaitingPreCallReview, true, true},
      {InvocationSessionStatus::kBlocked, false, true},
      {InvocationSessionStatus::kBlocked, true, false},
      {InvocationSessionStatus::kAwaitingAcceptance, false, false},
  };
  for (const auto& [status, has_attempt, editable] : cases) {
    SCOPED_TRACE(std::string(to_text(status)) + (has_attempt ? " with attempt" : ""));
    InvocationSession session{.status = status};
    if (has_attempt) session.attempts.push_back("a1");
    EXPECT_EQ(is_prompt_draft_editable(session), editable);
  }
}

TEST_F(SessionDraftsTest, BindingObjectNamesTheHubDefinitionOnlyWhenItAddsSomething) {
  hub_.definitions_ = {{"chapter.outline", " 章节细纲 "}, {"chapter.goal", "目标"}};
  // The definition's name is trimmed before the comparison: " 章节细纲 " becomes "章节细纲", which differs
  // from "细纲" and is therefore reported.
  const auto differing = binding_to_metadata(
      hub_, Binding{.alias = "outline", .variable_key = "chapter.outline", .display_name = "细纲"});
  EXPECT_EQ(differing["target_display_name"], "章节细纲");
  EXPECT_EQ(differing.begin().key(), "alias");
  const auto same = binding_to_metadata(
      hub_, Binding{.alias = "goal", .variable_key = "chapter.goal", .display_name = "目标"});
  // When both names agree the member is still present, but as an empty string.
  EXPECT_EQ(same["target_display_name"], "");
  // An alias without a variable key yields no binding; with a key but no display name, the key
  // itself serves as the name.
  EXPECT_FALSE(binding_from_metadata(Json{{"alias", "x"}}));
  EXPECT_EQ(binding_from_metadata(Json{{"alias", "x"}, {"variable_key", "k"}})->display_name, "k");
}

}  // namespace
