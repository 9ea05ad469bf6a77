#include <gtest/gtest.h>

#include <map>
#include <string>

#include "act_planning_fixture.h"
#include "application/planning/macro_plan_progress.h"
#include "support/trace_noting_model.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

// "id@order" of the act's chapter nodes.
std::string chapter_nodes(domain::StoryNodeRepository& nodes, const std::string& act_id) {
  std::string out;
  for (const auto& node : nodes.get_children(act_id)) {
    out += (out.empty() ? "" : ",") + node.id + "@" + std::to_string(node.order_index);
  }
  return out;
}

TEST_F(ActPlanningTest, ChapterCountFollowsCustomThenSuggestedThenTheEngine) {
  const std::string act = add_act(1);
  auto service = act_planning(mock_);
  EXPECT_EQ(service.resolve_act_planning_chapter_count(act), 6);
  EXPECT_EQ(service.resolve_act_planning_chapter_count(act, 5), 5);
  auto node = *nodes_->get_by_id(act);
  node.suggested_chapter_count = 8;
  nodes_->update(node);
  EXPECT_EQ(service.resolve_act_planning_chapter_count(act), 8);
  EXPECT_EQ(service.resolve_act_planning_chapter_count(act, 0), 8);
  EXPECT_THROW(service.resolve_act_planning_chapter_count("act-none"), ActNotFoundError);
}

TEST_F(ActPlanningTest, ConfirmingSixRowsWritesNodesEmptyRowsRangeAndVariables) {
  const std::string act = add_act(1);
  auto service = act_planning(mock_);
  Json chain = rows(6);
  chain[0]["characters"] = Json{"c1",
                                {{"id", "c2"}, {"relation", "mentioned"}, {"importance", "major"}},
                                {{"name", "无 id"}}};
  chain[1]["elements"] = {{"characters", {"c3"}}, {"locations", {{{"id", "l1"}}}}};
  chain[1]["characters"] = Json{"ignored"};

  const long long values_before = hub_values();
  const Json result = service.confirm_act_planning(act, chain);
  EXPECT_EQ(result["message"], "已写入 6 个章节（本幕旧规划已替换）");
  EXPECT_EQ(result["created_elements"], 4);
  EXPECT_EQ(chapter_nodes(*nodes_, act),
            "chapter-n1-chapter-1@11,chapter-n1-chapter-2@12,chapter-n1-chapter-3@13,chapter-n1-"
            "chapter-4@14,"
            "chapter-n1-chapter-5@15,chapter-n1-chapter-6@16");
  EXPECT_EQ(row_texts(), "1:,2:,3:,4:,5:,6:");
  const auto stored_act = *nodes_->get_by_id(act);
  EXPECT_EQ(stored_act.chapter_start, 1);
  EXPECT_EQ(stored_act.chapter_end, 6);
  EXPECT_EQ(stored_act.chapter_count, 6);

  const auto first = *nodes_->get_by_id("chapter-n1-chapter-1");
  EXPECT_EQ(first.planning_source, domain::PlanningSource::kAiAct);
  EXPECT_EQ(first.metadata["act_chapter_plan"]["number"], 1);
  EXPECT_EQ(nodes_->get_by_id("chapter-n1-chapter-3")->outline,
            "主事件：事件3\n承接上一章：承3\n交给下一章：交3");
  idle();
  std::map<std::string, std::string> links;
  for (const char* chapter : {"chapter-n1-chapter-1", "chapter-n1-chapter-2"}) {
    for (const auto& link : elements_->get_by_chapter(chapter)) {
      links[link.element_id] = std::string(domain::to_text(link.relation_type)) + "/" +
                               std::string(domain::to_text(link.importance));
    }
  }
  EXPECT_EQ(links, (std::map<std::string, std::string>{{"c1", "appears/normal"},
                                                       {"c2", "mentioned/major"},
                                                       {"c3", "appears/normal"},
                                                       {"l1", "scene/normal"}}));

  EXPECT_EQ(hub_values() - values_before, 24);
  const std::string context = "novel_id:n1|chapter_number:3";
  EXPECT_EQ(hub_->get_value("chapter.number", context)->value, 3);
  EXPECT_EQ(hub_->get_value("chapter.title", context)->value, "章3");
  EXPECT_EQ(hub_->get_value("character.active_cast", context)->value, Json::array());
  EXPECT_EQ(hub_->get_value("chapter.outline", context)->source_ref, "planning-act");

  // The next act numbers its chapters on from the tree, whatever its own numbers.
  const std::string second = add_act(2, "volume-n1-1", 20);
  service.confirm_act_planning(second, rows(2));
  EXPECT_EQ(chapter_nodes(*nodes_, second), "chapter-n1-chapter-7@21,chapter-n1-chapter-8@22");
  EXPECT_EQ(row_texts(), "1:,2:,3:,4:,5:,6:,7:,8:");
}

TEST_F(ActPlanningTest, ConfirmingAgainReplacesEmptyChaptersButStopsAtAWrittenRow) {
  // Row deletes are queued to the writer: the range check used to find the
  // replaced rows still there and refuse the confirmation ("请重试").
  const std::string act = add_act(1);
  auto service = act_planning(mock_);
  service.confirm_act_planning(act, rows(3));
  service.confirm_act_planning(act, rows(2));
  EXPECT_EQ(chapter_nodes(*nodes_, act), "chapter-n1-chapter-1@11,chapter-n1-chapter-2@12");
  EXPECT_EQ(row_texts(), "1:,2:");

  // A written row off the tree holds the next number: the next act goes
  // after it, and the text stays.
  auto& connection = db_->get_connection();
  connection.execute(
      "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, ?, ?, ?, ?, "
      "?)",
      nlohmann::json::array({"written-3", "n1", 3, "已写", "已有正文", "completed"}));
  connection.commit();
  const std::string second = add_act(2, "volume-n1-1", 20);
  EXPECT_EQ(service.confirm_act_planning(second, rows(2))["success"], true);
  EXPECT_EQ(row_texts(), "1:,2:,3:已有正文,4:,5:");
  EXPECT_EQ(chapter_nodes(*nodes_, second), "chapter-n1-chapter-4@21,chapter-n1-chapter-5@22");
}

TEST_F(ActPlanningTest, RefusedChainsChangeNothing) {
  // An invalid relation used to fail midway: old nodes gone, some rows and
  // variables written, no new nodes.
  const std::string act = add_act(1);
  auto service = act_planning(mock_);
  service.confirm_act_planning(act, rows(2));
  const long long values_before = hub_values();
  Json bad_relation = rows(3);
  bad_relation[2]["characters"] = Json{{{"id", "c1"}, {"relation", "loves"}}};
  Json bad_importance = rows(3);
  bad_importance[1]["characters"] = Json{{{"id", "c1"}, {"importance", "huge"}}};
  Json incomplete = rows(3);
  incomplete[1]["main_event"] = " ";
  for (const Json& chain : {bad_relation, bad_importance, incomplete, Json::array()}) {
    SCOPED_TRACE(chain.dump());
    EXPECT_THROW(service.confirm_act_planning(act, chain), ActPlanningRefused);
    EXPECT_EQ(chapter_nodes(*nodes_, act), "chapter-n1-chapter-1@11,chapter-n1-chapter-2@12");
    EXPECT_EQ(row_texts(), "1:,2:");
    EXPECT_EQ(hub_values(), values_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_elements"), 0);
  }
  try {
    service.confirm_act_planning(act, incomplete);
  } catch (const ActPlanningRefused& refused) {
    EXPECT_EQ(std::string(refused.what()), "章节规划不完整/被截断：第 2 章缺少主事件，请重新生成");
  }
  try {
    service.confirm_act_planning(act, Json::array());
  } catch (const ActPlanningRefused& refused) {
    EXPECT_EQ(std::string(refused.what()),
              "章节规划是空的，没有可以确认的章节：请重新生成本幕的章节规划后再确认");
  }
  EXPECT_THROW(service.confirm_act_planning("act-none", rows(1)), ActNotFoundError);
}

TEST_F(ActPlanningTest, ANewIdHeldByAWrittenRowIsNeverOverwritten) {
  // After a renumbering a written row may keep the id of a later number.
  const std::string act = add_act(1);
  add_chapter(act, 1);  // node and written row chapter-n1-chapter-1 at number 1
  auto& connection = db_->get_connection();
  connection.execute(
      "UPDATE chapters SET id = 'chapter-n1-chapter-2' WHERE id = 'chapter-n1-chapter-1'");
  connection.commit();
  auto service = act_planning(mock_);
  const std::string second = add_act(2, "volume-n1-1", 20);
  // The tree's last chapter is 1, so the new chapter is 2: its id is taken.
  EXPECT_THROW(service.confirm_act_planning(second, rows(1)), ActPlanningConflict);
  EXPECT_EQ(row_texts(), "1:正文");
}

TEST_F(ActPlanningTest, ReconfirmingAnActReplacesItsChaptersInPlace) {
  // Re-confirming an act removed its chapters through the renumbering
  // delete: the next act's written chapters slid into the act's numbers and
  // the new chain landed after them.
  const std::string first = add_act(1);
  const std::string second = add_act(2, "volume-n1-1", 20);
  auto service = act_planning(mock_);
  Json chain = rows(3);
  chain[0]["characters"] = Json{"c1"};
  service.confirm_act_planning(first, chain);
  service.confirm_act_planning(second, rows(3));
  for (int number : {4, 5, 6}) write_text(number, "正文" + std::to_string(number));

  Json replan = rows(3);
  for (int position = 0; position < 3; ++position)
    replan[position]["title"] = "新章" + std::to_string(position + 1);
  replan[0]["characters"] = Json{"c2"};
  EXPECT_EQ(service.confirm_act_planning(first, replan)["created_chapters"], 3);

  EXPECT_EQ(row_texts(), "1:,2:,3:,4:正文4,5:正文5,6:正文6");
  EXPECT_EQ(chapter_nodes(*nodes_, first),
            "chapter-n1-chapter-1@11,chapter-n1-chapter-2@12,chapter-n1-chapter-3@13");
  EXPECT_EQ(chapter_nodes(*nodes_, second),
            "chapter-n1-chapter-4@21,chapter-n1-chapter-5@22,chapter-n1-chapter-6@23");
  EXPECT_EQ(nodes_->get_by_id("chapter-n1-chapter-1")->title, "新章1");
  EXPECT_EQ(
      db_->fetch_one("SELECT title FROM chapters WHERE id = 'chapter-n1-chapter-1'")->at("title"),
      "新章1");
  EXPECT_EQ(hub_->get_value("chapter.title", "novel_id:n1|chapter_number:1")->value, "新章1");
  ASSERT_EQ(elements_->get_by_chapter("chapter-n1-chapter-1").size(), 1u);
  EXPECT_EQ(elements_->get_by_chapter("chapter-n1-chapter-1")[0].element_id, "c2");
  EXPECT_EQ(act_range(first), "1-3/3");
  EXPECT_EQ(act_range(second), "4-6/3");

  // The book's last act may grow or shrink: no chapter follows it.
  const std::string third = add_act(3, "volume-n1-1", 30);
  service.confirm_act_planning(third, rows(2));
  service.confirm_act_planning(third, rows(4));
  EXPECT_EQ(row_texts(), "1:,2:,3:,4:正文4,5:正文5,6:正文6,7:,8:,9:,10:");
  service.confirm_act_planning(third, rows(1));
  EXPECT_EQ(row_texts(), "1:,2:,3:,4:正文4,5:正文5,6:正文6,7:");
  EXPECT_EQ(act_range(third), "7-7/1");
}

TEST_F(ActPlanningTest, AConfirmationThatWouldLoseTextOrMoveChaptersChangesNothing) {
  // A written chapter of the act failed the confirmation only after the
  // act's old nodes were deleted and the book renumbered, and every retry
  // failed the same way.
  const std::string first = add_act(1);
  const std::string second = add_act(2, "volume-n1-1", 20);
  const std::string third = add_act(3, "volume-n1-1", 30);
  const std::string fourth = add_act(4, "volume-n1-1", 40);
  auto service = act_planning(mock_);
  service.confirm_act_planning(first, rows(3));
  service.confirm_act_planning(second, rows(3));
  service.confirm_act_planning(third, rows(2));
  write_text(2, "第二章正文");
  // A written row that no chapter node shows, where the fourth act would start.
  auto& connection = db_->get_connection();
  connection.execute(
      "INSERT INTO chapters (id, novel_id, number, title, content) VALUES ('stray-9', 'n1', 9, '', "
      "'残稿')");
  connection.commit();

  struct Case {
    std::string act;
    int chapters;
    std::string message;
  };
  const std::vector<Case> cases = {
      {first, 3,
       "本幕的第 2 "
       "章已有正文，重新确认会替换这些章节，因此未做任何改动。请先清空或移走这些章节的正文，再确认"
       "新的规划。"},
      {second, 4,
       "本幕之后已有章节（从第 7 章起）。重新确认本幕须保持原有的 3 "
       "章，否则会挪动后面的章节；本次为 4 章，因此未做任何改动。"
       "请按 3 章重新生成本幕的章节规划。"},
      {second, 2,
       "本幕之后已有章节（从第 7 章起）。重新确认本幕须保持原有的 3 "
       "章，否则会挪动后面的章节；本次为 2 章，因此未做任何改动。"
       "请按 3 章重新生成本幕的章节规划。"},
  };
  const std::string before = book_state();
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.act + " × " + std::to_string(refused.chapters));
    try {
      service.confirm_act_planning(refused.act, rows(refused.chapters));
      ADD_FAILURE() << "expected a conflict";
    } catch (const ActPlanningConflict& conflict) {
      EXPECT_EQ(std::string(conflict.what()), refused.message);
    }
    EXPECT_EQ(book_state(), before);
  }
  // Only acts take chapters.
  for (const char* node : {"volume-n1-1", "chapter-n1-chapter-4"}) {
    EXPECT_THROW(service.confirm_act_planning(node, rows(3)), NotAnActError) << node;
  }
  EXPECT_EQ(book_state(), before);

  // Once the text is moved away the same confirmation goes through.
  write_text(2, "");
  EXPECT_EQ(service.confirm_act_planning(first, rows(3))["success"], true);

  // A new act goes after the written row that no node shows instead of
  // being refused its number.
  EXPECT_EQ(service.confirm_act_planning(fourth, rows(2))["success"], true);
  EXPECT_EQ(act_range(fourth), "10-11/2");
  EXPECT_EQ(row_texts(), "1:,2:,3:,4:,5:,6:,7:,8:,9:残稿,10:,11:");
}

// A book of the author's own chapters without a planned tree: the first act
// was laid over them and refused ("第 1、2 章已被…占用") on every try.
TEST_F(ActPlanningTest, TheFirstActOfAHandWrittenBookGoesAfterItsChapters) {
  auto& connection = db_->get_connection();
  for (const char* row :
       {"('own-1', 'n1', 1, '第1章', '手写的第一章')",
        "('own-2', 'n1', 2, '第2章', '手写的第二章')", "('own-3', 'n1', 3, '', '')"}) {
    connection.execute(
        std::string("INSERT INTO chapters (id, novel_id, number, title, content) VALUES ") + row);
  }
  connection.commit();
  const std::string act = add_act(1);
  EXPECT_EQ(act_planning(mock_).confirm_act_planning(act, rows(3))["success"], true);
  EXPECT_EQ(act_range(act), "3-5/3");
  // The empty row in the way went; the author's rows are as they were.
  EXPECT_EQ(row_texts(), "1:手写的第一章,2:手写的第二章,3:,4:,5:");
  EXPECT_EQ(chapter_nodes(*nodes_, act),
            "chapter-n1-chapter-3@11,chapter-n1-chapter-4@12,chapter-n1-chapter-5@13");
}

// Act planning was traced under no book and no stage, so the trace view
// never listed it.
TEST_F(ActPlanningTest, PlanningIsTracedWithTheBookAndTheActStage) {
  const std::string act = add_act(1);
  TraceNotingModel model(mock_);
  auto service = act_planning(model);
  service.plan_act_chapters(act, 2);
  service.plan_act_chapters(act, 2);
  ASSERT_EQ(model.traces.size(), 2u);
  for (const auto& trace : model.traces) {
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->novel_id(), "n1");
    EXPECT_EQ(trace->stage(), "autopilot.act.planning");
    EXPECT_EQ(trace->stage_label(), "幕级规划");
  }
  EXPECT_NE(model.traces[0]->trace_id(), model.traces[1]->trace_id());
}

TEST_F(ActPlanningTest, PlanningAsksTheModelAndChecksTheChain) {
  const std::string act = add_act(1);
  // Keyless, the act plan is a marked sample of the chapters asked for (it
  // used to have none, and the dialog said the plan was cut off).
  auto offline = act_planning(mock_);
  const Json mocked = offline.plan_act_chapters(act, 2);
  EXPECT_EQ(mocked["success"], true) << mocked.dump();
  ASSERT_EQ(mocked["chapters"].size(), 2u);
  EXPECT_EQ(mocked["chapters"][1]["number"], 2);
  EXPECT_EQ(mocked["chapters"][1]["title"], "示例章节2");

  Json short_chain = {{"chapters", rows(1)}};
  script({{{"chapters", rows(2)}}, short_chain});
  auto service = act_planning(*model_);
  const Json planned = service.plan_act_chapters(act, 2);
  EXPECT_EQ(planned["success"], true) << planned.dump();
  // The rows come back as the model gave them, each with the outline of its main event and
  // hand-offs.
  ASSERT_EQ(planned["chapters"].size(), 2u);
  for (std::size_t index = 0; index < 2; ++index) {
    Json row = planned["chapters"][index];
    EXPECT_EQ(row["outline"].get<std::string>().rfind("主事件：", 0), 0u) << row.dump();
    row.erase("outline");
    EXPECT_EQ(row, rows(2)[index]);
  }
  EXPECT_NE(get_act_chapters_llm_stream(act).find("事件2"), std::string::npos);
  const std::string prompt = server_.requests("/v1/chat/completions").at(0).json().dump();
  EXPECT_NE(prompt.find("幕信息：《第1幕》"), std::string::npos);
  EXPECT_NE(prompt.find("恰好 2 章"), std::string::npos);

  const Json refused = service.plan_act_chapters(act, 2);
  EXPECT_EQ(refused["validation_errors"], Json({"expected 2 chapters, got 1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM story_nodes WHERE node_type = 'chapter'"), 0);
}

}  // namespace
}  // namespace vellumor::application
