/*
 * Checks what follows the newest act of a book: whether it is finished, how the next act is
 * created, and what earlier story material is gathered for planning it. The tests seed story nodes
 * through the fixture, run the act planning service on them and compare the JSON it returns.
 * Creation runs against the offline mock first and then against a scripted model on a fake server,
 * so that sample text, model text and fall-back text can be told apart. Steps inside a test build
 * on each other: the nodes and acts made earlier are the state that later calls see.
 */
#include <gtest/gtest.h>

#include "act_planning_fixture.h"
#include "domain/foreshadowing/foreshadowing_registry.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

class NextActTest : public ActPlanningTest {
 protected:
  // Act `act` gets `planned` chapter nodes, the first `written` of them written.
  void plan_chapters(const std::string& act, int planned, int written) {
    // Counting starts at 1 so that `number <= written` marks exactly the first `written` chapters:
    // with 6 and 5, chapters 1 to 5 get words and chapter 6 gets none.
    for (int number = 1; number <= planned; ++number) {
      // The act id is part of the chapter id, so chapters of different acts do not collide, and a
      // test can rebuild the id to fetch one chapter.
      domain::StoryNode node("chapter-" + act + "-" + std::to_string(number), "n1",
                             domain::NodeType::kChapter, number, "章", 100 + number);
      node.parent_id = act;
      // A chapter counts as written through its word count; zero leaves it open.
      node.word_count = number <= written ? 1200 : 0;
      nodes_->save(node);
    }
  }
};

TEST_F(NextActTest, TheLastActDecidesWhatComesNext) {
  auto service = act_planning(mock_);
  // With no act in the book the answer is a failure object, not an exception.
  EXPECT_EQ(service.continue_planning("n1", 1),
            Json({{"success", false}, {"message", "未找到当前章节所属的幕"}}));
  add_act(1);
  const std::string second = add_act(2, "volume-n1-1", 20);
  plan_chapters(second, 6, 5);
  // Chapter 99 belongs to no act, yet act 2 is reported: the last act is chosen, not the one
  // holding the given chapter.
  Json result = service.continue_planning("n1", 99);
  EXPECT_EQ(result["act_completed"], false);
  EXPECT_EQ(result["progress"], "5/6");
  EXPECT_EQ(result["message"], "继续第 2 幕");
  EXPECT_EQ(result["current_act"]["id"], second);

  // This chapter goes under act 1, so it must not change the result for act 2, whose own six
  // chapters are what is counted.
  nodes_->save([&] {
    domain::StoryNode node("chapter-extra", "n1", domain::NodeType::kChapter, 7, "章", 200);
    node.parent_id = "act-n1-1";
    return node;
  }());
  // Chapter 6 was the one still open. Ten words are enough to turn 5/6 into a completed act, so
  // there is no high minimum length.
  auto written = *nodes_->get_by_id("chapter-" + second + "-6");
  written.word_count = 10;
  nodes_->update(written);
  result = service.continue_planning("n1", 1);
  EXPECT_EQ(result["act_completed"], true);
  EXPECT_EQ(result["has_next_act"], false);
  EXPECT_EQ(result["suggest_create_next"], true);
  EXPECT_EQ(result["message"], "第 2 幕已完成，是否需要 AI 生成下一幕？");

  // The higher order index, 30 against 20, puts this act behind act 2.
  add_act(3, "volume-n1-1", 30);
  result = service.continue_planning("n1", 1);
  // Act 3 is now the last one; it has no chapters, so it counts as complete.
  EXPECT_EQ(result["current_act"]["id"], "act-n1-3");
  EXPECT_EQ(result["act_completed"], true);
}

TEST_F(NextActTest, TheMockGivesAMarkedSampleActAndTheModelItsOwn) {
  const std::string act = add_act(2);
  auto offline = act_planning(mock_);
  const Json created = offline.create_next_act_auto("n1", act);
  EXPECT_EQ(created["message"], "已创建第 3 幕，请为其规划章节");
  EXPECT_EQ(created["next_act"]["title"], "第3幕（示例）");
  EXPECT_EQ(created["next_act"]["description"],
            "示例：这一幕承接上一幕的结果，具体走向待配置模型后生成。");
  EXPECT_EQ(created["next_act"]["suggested_chapter_count"], 3);
  EXPECT_EQ(created["next_act"]["parent_id"], "volume-n1-1");
  EXPECT_EQ(created["next_act"]["order_index"], 11);
  EXPECT_EQ(created["next_act"]["planning_source"], "ai_macro");

  // The description is left out on purpose: the act is still accepted and that one field gets a
  // default, while title, chapter count and key events come from the reply.
  script({{{"title", "第3幕：渡河"}, {"suggested_chapter_count", 4}, {"key_events", {"渡河"}}}});
  auto service = act_planning(*model_);
  // Each call after an act of its own: a second call for the same act answers
  // the act it made.
  const Json scripted =
      service.create_next_act_auto("n1", created["next_act"]["id"].get<std::string>());
  EXPECT_EQ(scripted["next_act"]["title"], "第3幕：渡河");
  EXPECT_EQ(scripted["next_act"]["description"], "继续推进剧情");
  EXPECT_EQ(scripted["next_act"]["suggested_chapter_count"], 4);
  EXPECT_EQ(scripted["next_act"]["key_events"], Json({"渡河"}));

  // A server error must not reach the caller. The act is still created, with the fixed description
  // and 6 suggested chapters.
  server_.on("POST", "/v1/chat/completions", {fake_model::Reply::text(500, "boom")});
  const Json failed =
      service.create_next_act_auto("n1", scripted["next_act"]["id"].get<std::string>());
  EXPECT_EQ(failed["next_act"]["description"], "描述");
  EXPECT_EQ(failed["next_act"]["suggested_chapter_count"], 6);
  // An unknown act id does throw, because without a preceding act there is nothing to attach the
  // new one to.
  EXPECT_THROW(service.create_next_act_auto("n1", "act-none"), ActNotFoundError);

  // One wrapper key around the act is read through; an answer without any
  // asked-for field is no act and takes the fixed fall-back, like a failure.
  script({{{"result", {{"title", "第4幕：夜渡"}, {"suggested_chapter_count", 5}}}}});
  const Json wrapped =
      service.create_next_act_auto("n1", failed["next_act"]["id"].get<std::string>());
  EXPECT_EQ(wrapped["next_act"]["title"], "第4幕：夜渡");
  EXPECT_EQ(wrapped["next_act"]["suggested_chapter_count"], 5);
  script({{{"plan", "夜渡之后，众人分头行动"}}});
  const Json unnamed =
      service.create_next_act_auto("n1", wrapped["next_act"]["id"].get<std::string>());
  EXPECT_EQ(unnamed["next_act"]["suggested_chapter_count"], 6);
  EXPECT_EQ(unnamed["next_act"]["description"], "描述");
}

TEST_F(NextActTest, TheDualTrackContextCarriesSummariesForeshadowingAndCast) {
  const std::string act = add_act(1);
  auto volume = *nodes_->get_by_id("volume-n1-1");
  // The summary sits in the volume's metadata, and the current volume's progress text below is
  // built from the volume title and this value.
  volume.metadata = {{"summary", "本卷至今"}};
  nodes_->update(volume);
  domain::ForeshadowingRegistry registry("fr-n1", domain::NovelId("n1"));
  // Seven entries of equal importance against a list that shows five: those of chapters 1 to 5
  // stay, 6 and 7 are dropped.
  for (int number = 1; number <= 7; ++number) {
    registry.register_(domain::Foreshadowing("f" + std::to_string(number), number,
                                             "伏笔" + std::to_string(number),
                                             domain::ImportanceLevel::kMedium));
  }
  foreshadowing_->save(registry);
  idle();
  const Json bible = {
      {"characters", {{{"name", "甲"}, {"description", "渡口船夫"}, {"mental_state", "警觉"}}}}};
  const Json context =
      act_planning(mock_).collect_dual_track_context("n1", *nodes_->get_by_id(act), bible);
  // The volume being written is reported under its own key below, so this one stays empty although
  // a summary was saved.
  EXPECT_EQ(context["volume_summary"], "");
  EXPECT_EQ(context["current_volume_summary"], "【当前卷进度】第一卷\n本卷至今");
  EXPECT_EQ(context["pending_foreshadowings"],
            "【待回收伏笔】\n- 第1章: 伏笔1\n- 第2章: 伏笔2\n- 第3章: 伏笔3\n- 第4章: 伏笔4\n- "
            "第5章: 伏笔5");
  EXPECT_EQ(context["character_states"], "【角色当前状态】\n- 甲: 渡口船夫 [心理: 警觉]");
}

}  // namespace
}  // namespace vellumor::application
