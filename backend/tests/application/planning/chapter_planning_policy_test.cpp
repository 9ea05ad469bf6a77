/*
 * Checks the text side of chapter planning, with no database or model involved. Loose JSON values
 * are turned into lines, whole plans into seven headed sections, and act chains are validated row
 * by row into a list of error messages. The headings do more than structure the text: a rendered
 * plan is recognised later by how many of them it contains.
 */
#include "application/planning/chapter_planning_policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

// Characters `from` to `to` (excluded) of a text of ASCII and Chinese.
std::string mixed_text(int from, int to) {
  std::string text;
  // Every tenth character takes three UTF-8 bytes and the others one, so a cut that counted bytes
  // would give a different result from one that counts characters.
  for (int i = from; i < to; ++i) text += (i % 10 == 0) ? "甲" : "a";
  return text;
}

TEST(ChapterPlanningPolicyTest, DefaultsAreThoseOfThePlanningChain) {
  EXPECT_EQ(DEFAULT_CHAPTER_PLANNING_POLICY.recent_chapter_limit, 3);
  EXPECT_EQ(DEFAULT_CHAPTER_PLANNING_POLICY.previous_ending_chars, 700);
  // The order matters as well as the names: the validator reports missing fields in this sequence,
  // as the bare row in the chain test shows.
  EXPECT_EQ(DEFAULT_CHAPTER_PLANNING_POLICY.required_act_plan_fields,
            (std::vector<std::string>{"number", "title", "main_event", "handoff_from_previous",
                                      "handoff_to_next"}));
}

TEST(ChapterPlanningPolicyTest, ValuesAndItemsRenderAsText) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The formatters run while this table is being built, so an exception from one of them ends the
  // test before a case name is traced. The number passed to the scene, dialogue and event
  // formatters is the one-based position used in the label. A text that already begins with its
  // label, such as "对话：开门", keeps it and gets no number, while "开门" at position 2 becomes
  // "对话2：开门". Empty entries are dropped before joining, so no doubled separators appear.
  const Case cases[] = {
      {"null", stringify_plan_value(Json()), ""},
      {"trimmed", stringify_plan_value(Json("  行  ")), "行"},
      {"fraction", stringify_plan_value(Json(3.0)), "3.0"},
      {"truth", stringify_plan_value(Json(true)), "True"},
      {"list", stringify_plan_value(Json{"甲", "", "乙"}), "甲、乙"},
      {"summary after empty content",
       stringify_plan_value(Json{{"content", ""}, {"summary", "概要"}}), "概要"},
      {"pairs", stringify_plan_value(Json{{"a", "1"}, {"b", ""}, {"c", 2}}), "a：1；c：2"},
      {"scene by name", format_scene_transition(Json{{"scene", ""}, {"name", "茶馆"}}, 1),
       "茶馆 → 未定地点 | 未定人物 |"},
      {"scene defaults", format_scene_transition(Json{{"purpose", "会面"}}, 2),
       "场景2 → 未定地点 | 未定人物 | 会面"},
      {"dialogue text", format_dialogue(Json("对话：开门"), 1), "对话：开门"},
      {"dialogue lead", format_dialogue(Json("开门"), 2), "对话2：开门"},
      {"dialogue empty", format_dialogue(Json(""), 3), ""},
      {"dialogue object", format_dialogue(Json{{"line", "走"}, {"reply", "不"}}, 1),
       "对话1：走 | 不"},
      {"dialogue bare", format_dialogue(Json::object(), 4), "对话4："},
      {"event object", format_event(Json{{"phase", "起"}, {"content", "相遇"}}, 1),
       "事件1（起）：相遇"},
      {"event text", format_event(Json("事件：雨"), 1), "事件：雨"},
      {"decision", format_decision(Json{{"decision", "离开"}, {"purpose", "避祸"}}), "离开→避祸"},
      {"decision actor", format_decision(Json{{"actor", "甲"}, {"action", "留下"}}), "甲→留下"},
      {"outline main only", render_lightweight_act_chapter_outline(Json{{"main_event", "夜探"}}),
       "主事件：夜探"},
      {"outline fallbacks",
       render_lightweight_act_chapter_outline(Json{{"handoff_to_next", "线索"},
                                                   {"required_threads", {"甲", "乙"}},
                                                   {"characters", {"丙"}},
                                                   {"thrill_description", "翻盘"},
                                                   {"foreshadow_action", "plant"}}),
       "交给下一章：线索\n需推进线索：甲、乙\n出场提示：丙\n回报类型：翻盘\n伏笔操作：埋设"},
      // The contract's action words read in Chinese; "none" is no line at all; a detail wins over
      // the word.
      {"outline without foreshadowing",
       render_lightweight_act_chapter_outline(
           Json{{"main_event", "夜探"}, {"foreshadow_action", "none"}}),
       "主事件：夜探"},
      {"outline foreshadow resolved",
       render_lightweight_act_chapter_outline(
           Json{{"main_event", "夜探"}, {"foreshadow_action", "Resolve"}}),
       "主事件：夜探\n伏笔操作：回收"},
      {"outline foreshadow detail",
       render_lightweight_act_chapter_outline(Json{{"main_event", "夜探"},
                                                   {"foreshadow_action", "plant"},
                                                   {"foreshadow_detail", "玉佩裂纹"}}),
       "主事件：夜探\n伏笔操作：玉佩裂纹"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ChapterPlanningPolicyTest, PlansRenderTheirSevenSections) {
  // An empty plan still prints all seven headings, each with a placeholder beneath it.
  EXPECT_EQ(render_chapter_execution_plan(Json::object()),
            "一、开篇切入点：\n（待补充）\n二、场景转换列表：\n（待补充）\n三、关键对话（0组）：\n"
            "（待补充）\n"
            "四、剧情事件链（0个事件）：\n（待补充）\n五、角色关键决策：\n（待补充）\n六、爽点/"
            "反转设计：\n（待补充）\n"
            "七、主角状态变化：\n（待补充）");
  EXPECT_FALSE(chapter_plan_has_section_content(Json::object()));
  // A plan given as plain text is taken as already written and just trimmed. Lists and numbers are
  // no plan at all and give an empty string.
  EXPECT_EQ(render_chapter_execution_plan(Json("  自写剧本  ")), "自写剧本");
  EXPECT_EQ(render_chapter_execution_plan(Json{1, 2}), "");
  EXPECT_EQ(render_chapter_execution_plan(Json(5)), "");

  // Mixes the shapes a section may take: a string, a list with an empty entry, a bare string where
  // a list would fit, and an object with an empty value. The bare string counts as one event, and
  // the empty "情绪" pair is left out.
  const Json plan = {{"opening", "雨夜叩门"},
                     {"key_dialogues", {"", "对话：问路", "答"}},
                     {"events", "一件事"},
                     {"protagonist_state_change", {{"处境", "被困"}, {"情绪", ""}}}};
  EXPECT_TRUE(chapter_plan_has_section_content(plan));
  const std::string rendered = render_chapter_execution_plan(plan);
  EXPECT_NE(rendered.find("一、开篇切入点：\n雨夜叩门"), std::string::npos) << rendered;
  // The empty dialogue is dropped from the lines and from the count.
  EXPECT_NE(rendered.find("三、关键对话（2组）：\n对话：问路\n对话3：答"), std::string::npos)
      << rendered;
  EXPECT_NE(rendered.find("四、剧情事件链（1个事件）：\n一件事"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("七、主角状态变化：\n处境：被困"), std::string::npos) << rendered;
}

TEST(ChapterPlanningPolicyTest, APlanNeedsFiveOfTheSevenMarkers) {
  // The markers are found without line breaks or the counts that the renderer adds after some
  // headings, so the layout of the text does not matter.
  const std::string five =
      "一、开篇切入点 二、场景转换列表 三、关键对话 四、剧情事件链 五、角色关键决策";
  const std::string four = "一、开篇切入点 二、场景转换列表 三、关键对话 四、剧情事件链";
  EXPECT_TRUE(has_rendered_chapter_execution_plan(five));
  EXPECT_FALSE(has_rendered_chapter_execution_plan(four));
  EXPECT_FALSE(has_rendered_chapter_execution_plan(""));
  EXPECT_FALSE(has_rendered_chapter_execution_plan(std::nullopt));
  // The skeleton of an empty plan passes too, because the headings alone are counted. Whether a
  // plan holds any real content is a separate question, answered by
  // chapter_plan_has_section_content.
  EXPECT_TRUE(has_rendered_chapter_execution_plan(render_chapter_execution_plan(Json::object())));
}

TEST(ChapterPlanningPolicyTest, ChainsAreCheckedRowByRow) {
  // Builds a row with all the required fields filled, so a case differs from a valid chain just in
  // its number or its closing handoff.
  const auto row = [](Json number, const char* handoff_to_next = "交") {
    return Json{{"number", number},
                {"title", "题"},
                {"main_event", "事"},
                {"handoff_from_previous", "承"},
                {"handoff_to_next", handoff_to_next}};
  };
  struct Case {
    const char* name;
    Json chain;
    int expected;
    std::vector<std::string> errors;
  };
  // Numbers are read leniently: " 2 " is trimmed and parsed, and 3.7 is cut to 3. A row's number
  // must equal its position, so in the short chain the second row, numbered 3, is reported along
  // with the wrong count. A missing number gives two errors, first as a wrong number and then as a
  // missing field. A chain that is not a list yields a single error, since there are no rows to
  // check.
  const Case cases[] = {
      {"valid with a text number", Json{row(1), row(" 2 "), row(3.7)}, 3, {}},
      {"blank field",
       Json{row(1), row(2), row(3, "  ")},
       3,
       {"chapter 3 missing required field: handoff_to_next"}},
      {"short chain",
       Json{row(1), row(3)},
       3,
       {"expected 3 chapters, got 2", "chapter 2 number must be 2"}},
      {"not a list", Json{{"chapters", Json::array()}}, 3, {"chapters must be a list"}},
      {"empty", Json::array(), 0, {"expected chapter count must be positive"}},
      {"not an object", Json{"x"}, 1, {"chapter 1 must be an object"}},
      {"bare",
       Json{Json::object()},
       1,
       {"chapter 1 number must be 1", "chapter 1 missing required field: number",
        "chapter 1 missing required field: title", "chapter 1 missing required field: main_event",
        "chapter 1 missing required field: handoff_from_previous",
        "chapter 1 missing required field: handoff_to_next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so an extra message or a changed order fails the case too.
    EXPECT_EQ(validate_lightweight_act_plan(c.chain, c.expected), c.errors);
  }
}

TEST(ChapterPlanningPolicyTest, TailCutKeepsTheEnding) {
  // Of 1000 characters the first 300 are dropped and the last 700 stay.
  EXPECT_EQ(truncate_text(mixed_text(0, 1000), 700), mixed_text(300, 1000));
  // Surrounding spaces are trimmed even when the text is well under the limit.
  EXPECT_EQ(truncate_text("  短文  ", 700), "短文");
  EXPECT_EQ(truncate_text("文", 0), "");
  EXPECT_EQ(truncate_text(std::nullopt, 10), "");
}

}  // namespace
}  // namespace vellumor::application
