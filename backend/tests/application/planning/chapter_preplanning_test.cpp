/*
 * Exercises the step that turns a chapter's outline into a seven-section execution plan, using a
 * scripted model server, the keyless mock and the fixture's node, row and hub stores. A test seeds
 * nodes or rows and scripts the answer, then calls ensure_execution_plan. It then compares the
 * returned text with the rendered sections and looks at what was stored and, where it matters, how
 * often the model was asked. An outline that is already a plan ends the work early, so stored
 * state from one call decides whether the next one reaches the model.
 */
#include "application/planning/chapter_preplanning_service.h"

#include <gtest/gtest.h>

#include "act_planning_fixture.h"
#include "application/planning/chapter_planning_policy.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

// Shared by the scripted answers and the expected results. ordered_json compares objects in key
// order, so a stored copy equals this value only if its sections kept this order.
const Json kSevenSections = {
    {"opening_entry", "雨夜叩门"},
    {"scene_transitions",
     {{{"scene", "门前"}, {"location", "旧宅"}, {"cast", "甲"}, {"purpose", "相见"}}}},
    {"key_dialogues", {{{"speaker", "甲"}, {"line", "开门"}, {"reply", "不开"}}}},
    {"event_chain", {{{"phase", "起"}, {"content", "叩门"}}}},
    {"character_decisions", {{{"actor", "甲"}, {"decision", "翻墙"}}}},
    {"payoff_reversals", {"门本没锁"}},
    {"protagonist_state_change", {{"处境", "入宅"}}}};

class ChapterPreplanningTest : public ActPlanningTest {
 protected:
  // Takes the model as a parameter, so the same stores can be used with the scripted model_ or
  // with mock_ inside one test.
  ChapterPreplanningService preplanning(domain::LLMService& llm) {
    return ChapterPreplanningService(llm, *gateway_, chapters_.get(), nodes_.get(), hub_.get());
  }
  // Chapter node 3 under act 1, with its slim act row.
  domain::StoryNode add_planned_chapter(const Json& extra_metadata = Json::object()) {
    // The act goes in first because the chapter's parent_id below names it.
    add_act(1);
    domain::StoryNode node("chapter-n1-chapter-3", "n1", domain::NodeType::kChapter, 3, "渡口", 11);
    node.parent_id = "act-n1-1";
    node.metadata = {{"act_chapter_plan", {{"main_event", "夜渡"}, {"handoff_to_next", "船票"}}}};
    // Extra keys are laid over the slim row: a new key such as chapter_plan joins
    // act_chapter_plan, an equal key would replace it.
    for (const auto& [key, value] : extra_metadata.items()) node.metadata[key] = value;
    nodes_->save(node);
    return node;
  }
  // Reads the hub entry of novel n1, chapter 3. An empty optional means nothing was stored, which
  // the tests without a write rely on.
  std::optional<std::string> hub_outline() {
    const auto value = hub_->get_value("chapter.outline", "novel_id:n1|chapter_number:3");
    return value ? std::optional<std::string>(value->value.get<std::string>()) : std::nullopt;
  }
};

TEST_F(ChapterPreplanningTest, AnOutlineThatIsAlreadyAPlanIsReturnedWithoutACall) {
  const std::string plan = render_chapter_execution_plan(kSevenSections);
  auto service = preplanning(*model_);
  // The plan goes in with two leading spaces and a line break at the end and must come back
  // without them. No node exists here, so the passed text alone settles the result.
  EXPECT_EQ(service.ensure_execution_plan("n1", 3, std::nullopt, "  " + plan + "\n"), plan);
  EXPECT_EQ(model_calls(), 0u);
  EXPECT_FALSE(hub_outline());
}

TEST_F(ChapterPreplanningTest, AGeneratedPlanIsStoredOnNodeRowAndHub) {
  add_planned_chapter();
  auto& connection = db_->get_connection();
  // Gives chapter 3 a row with the node's id and no text, so that the later check can see the plan
  // arrive in an existing row.
  connection.execute(
      "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, ?, ?, ?, ?, "
      "?)",
      nlohmann::json::array({"chapter-n1-chapter-3", "n1", 3, "渡口", "", "draft"}));
  connection.commit();
  // The answer offers both sections and a one-line outline. The expected result is the rendered
  // sections, so the short outline must not win.
  script({{{"chapter_plan", kSevenSections}, {"outline", "一段话"}}});
  auto service = preplanning(*model_);
  const std::string plan = service.ensure_execution_plan("n1", 3, std::nullopt, "", 3000);
  EXPECT_EQ(plan, render_chapter_execution_plan(kSevenSections));
  // Parsing the body and dumping it again yields plain UTF-8, so the search for 夜渡 does not depend
  // on how the request escaped it.
  const std::string prompt = server_.requests("/v1/chat/completions").at(0).json().dump();
  EXPECT_NE(prompt.find("opening_entry"), std::string::npos);
  EXPECT_NE(prompt.find("protagonist_state_change"), std::string::npos);
  EXPECT_NE(prompt.find("夜渡"), std::string::npos);

  const auto node = *nodes_->get_by_id("chapter-n1-chapter-3");
  EXPECT_EQ(node.outline, plan);
  EXPECT_EQ(node.metadata["chapter_preplan"]["source_node_key"], "planning-chapter-preplan");
  EXPECT_EQ(node.metadata["chapter_preplan"]["chapter_plan"], kSevenSections);
  // Storing the plan adds chapter_preplan beside the slim act row and must not replace that row.
  EXPECT_EQ(node.metadata["act_chapter_plan"]["main_event"], "夜渡");
  // The row and the hub are read only after idle(), while the node above is read straight after
  // the call.
  idle();
  EXPECT_EQ(chapters_->get_by_id(domain::ChapterId("chapter-n1-chapter-3"))->outline, plan);
  EXPECT_EQ(hub_outline(), plan);
  // The stored outline answers the next run at once.
  EXPECT_EQ(service.ensure_execution_plan("n1", 3, std::nullopt, *node.outline), plan);
  // Still one after two runs: the second call was answered from the outline.
  EXPECT_EQ(model_calls(), 1u);
}

TEST_F(ChapterPreplanningTest, AnOlderFullPlanIsRenderedWithoutACall) {
  // This older plan has a single key, opening, in place of the seven section names.
  add_planned_chapter({{"chapter_plan", {{"opening", "旧开篇"}}}});
  auto service = preplanning(*model_);
  const std::string plan = service.ensure_execution_plan("n1", 3);
  // The old key's text has to land under the first heading.
  EXPECT_NE(plan.find("一、开篇切入点：\n旧开篇"), std::string::npos);
  EXPECT_EQ(model_calls(), 0u);
  // The old plan is copied into chapter_preplan as it was, not padded out to seven sections.
  EXPECT_EQ(nodes_->get_by_id("chapter-n1-chapter-3")->metadata["chapter_preplan"]["chapter_plan"],
            Json({{"opening", "旧开篇"}}));
}

TEST_F(ChapterPreplanningTest, AnswersWithoutSectionsAreRefusedAndNothingIsStored) {
  add_planned_chapter();
  // The error is compared as a prefix of the exception text, so a message may go on with details
  // after it.
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      // An empty plan object used to pass as seven "（待补充）" sections.
      {"empty plan object", Json{{"chapter_plan", Json::object()}, {"outline", "短"}}.dump(),
       kPreplanRequiresSevenSections},
      {"outline without sections", Json{{"outline", "只有一句"}}.dump(),
       kPreplanRequiresSevenSections},
      {"not json", "无法给出", std::string(kPreplanRequiresJsonObject)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One bad answer is scripted per round. As a refusal stores nothing, each round starts from
    // the same node and has to ask the model again.
    server_.on("POST", "/v1/chat/completions",
               {fake_model::Reply::sse(fake_model::wire::chat_stream({c.answer}))});
    auto service = preplanning(*model_);
    try {
      service.ensure_execution_plan("n1", 3);
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "expected a refusal";
    } catch (const ChapterPreplanError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.error.size()), c.error);
    }
  }
  // Checked once after the loop, so a write by any of the three rounds would show.
  EXPECT_FALSE(nodes_->get_by_id("chapter-n1-chapter-3")->outline);
  EXPECT_FALSE(hub_outline());

  // Keyless, the plan is a marked sample holding all seven sections.
  auto offline = preplanning(mock_);
  // Uses the same node as the refused rounds, which shows that a refusal does not block a later
  // plan.
  const std::string plan = offline.ensure_execution_plan("n1", 3);
  EXPECT_TRUE(has_rendered_chapter_execution_plan(plan)) << plan;
  EXPECT_NE(plan.find("示例"), std::string::npos);
}

TEST_F(ChapterPreplanningTest, AnOutlineWithTheSectionsStandsInForAMissingPlan) {
  const std::string sections = render_chapter_execution_plan(kSevenSections);
  // No chapter_plan key this time. The outline is accepted because its text already holds the
  // rendered sections, unlike the single sentence refused in the test above.
  script({{{"outline", sections}}});
  auto service = preplanning(*model_);
  // No node: the minimal row carries the current outline, and no row is made.
  EXPECT_EQ(service.ensure_execution_plan("n1", 3, std::nullopt, "夜里渡河"), sections);
  const std::string prompt = server_.requests("/v1/chat/completions").at(0).json().dump();
  EXPECT_NE(prompt.find("第3章"), std::string::npos);
  EXPECT_NE(prompt.find("夜里渡河"), std::string::npos);
  idle();
  // Without a node or a row, the hub is the one place of the three where the plan is expected.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 0);
  EXPECT_EQ(hub_outline(), sections);
}

TEST_F(ChapterPreplanningTest, ANewRowNeverTakesAnIdHeldByAnotherChapter) {
  // After a renumbering the node's id may belong to another chapter's row.
  add_planned_chapter();
  auto& connection = db_->get_connection();
  // This row has the id of chapter 3's node but number 2, so a lookup by id alone would hit the
  // wrong chapter.
  connection.execute(
      "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, ?, ?, ?, ?, "
      "?)",
      nlohmann::json::array(
          {"chapter-n1-chapter-3", "n1", 2, "第二章", "第二章正文", "completed"}));
  connection.commit();
  script({{{"chapter_plan", kSevenSections}}});
  auto service = preplanning(*model_);
  service.ensure_execution_plan("n1", 3);
  idle();
  // Chapter 2 keeps its text, and chapter 3 appears as a second row with empty text.
  EXPECT_EQ(row_texts(), "2:第二章正文,3:");
  EXPECT_EQ(chapters_->get_by_id(domain::ChapterId("chapter-n1-chapter-3"))->outline, "");
  // The plain id is taken, so the new row gets it with -2 appended.
  EXPECT_EQ(chapters_->find_by_number(domain::NovelId("n1"), 3)->id(), "chapter-n1-chapter-3-2");
}

}  // namespace
}  // namespace vellumor::application
