// The extractor's, presenter's and patch engine's rules: pure functions,
// checked by tables.

#include <gtest/gtest.h>

#include "application/evolution/context_presenter.h"
#include "application/evolution/evolution_action_extractor.h"
#include "application/evolution/evolution_patch.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"

namespace vellumor::application::evolution {
namespace {

using Json = nlohmann::ordered_json;
using domain::evolution::EvolutionState;

TEST(EvolutionExtractorRules, LocationResidueAndUnresolvedActionFollowTheTail) {
  struct Case {
    const char* tail;
    const char* location;
    const char* residue;
  };
  // The place ends at the punctuation, and 外面 is cut from 小镇外面 while the 中 of 宗门大殿中 stays. The
  // last row names five emotions but four are reported, 杀机 first although it comes last in the
  // text, so neither order nor number simply follows the sentence.
  const Case kCases[] = {
      {"他回到宗门大殿中。", "宗门大殿中", ""},
      {"来到山脚下的小镇外面", "山脚下的小镇", ""},
      {"她站在门前，沉默", "门前", "章末残留情绪/张力：沉默"},
      {"没有地点，只有愤怒、恐惧、痛苦、犹豫与杀机", "",
       "章末残留情绪/张力：杀机、愤怒、恐惧、痛苦"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(extract_location(c.tail), c.location);
    EXPECT_EQ(extract_residue(c.tail), c.residue);
  }
  // A plain closing statement leaves nothing open; the question below does.
  EXPECT_TRUE(extract_unresolved_actions("他收起了剑。").empty());
  const std::string long_tail = std::string(200, 'x') + "他到底是谁？";
  const auto open = extract_unresolved_actions(long_tail);
  ASSERT_EQ(open.size(), 1u);
  // The action is the end of the text, not the question alone, so part of the run of x comes with
  // it.
  EXPECT_EQ(open[0], text::tail(long_tail, 120));
}

TEST(EvolutionExtractor, ActionsAreNamedByContentAndCarryTheirEvidence) {
  EvolutionActionExtractorImpl extractor;
  // Blank content gives no actions at all, not even the one that marks the chapter as completed.
  EXPECT_TRUE(extractor.extract("n1", 3, "  \n ", Json::object()).empty());

  // The outer spaces are there to be trimmed: the ids below are hashed from the text without them.
  const std::string content = "  她站在门前，沉默  ";
  const Json evidence{{"causal_edges_stored", true}};
  const auto actions = extractor.extract("n1", 3, content, evidence);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].type, "SET_SCENE_STATE");
  // The standard SHA-1 test value for abc. It pins the helper itself, since the ids below are
  // computed with that same helper and would agree with a wrong one.
  EXPECT_EQ(ids::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Novel, chapter, kind and content make up the id, so extracting the same chapter text again
  // gives the same id, and changed text gives a new one.
  EXPECT_EQ(actions[0].action_id, ids::sha1_hex("n1:3:scene:她站在门前，沉默"));
  EXPECT_EQ(actions[0].payload["time_anchor"], "chapter:3");
  EXPECT_EQ(actions[0].payload["location"], "门前");
  EXPECT_EQ(actions[1].type, "SET_EMOTIONAL_RESIDUE");
  EXPECT_EQ(actions[1].action_id, ids::sha1_hex("n1:3:residue:章末残留情绪/张力：沉默"));
  EXPECT_EQ(actions[2].type, "COMPLETE_EVENT");
  // 8 is the length of the trimmed text in characters, the comma included.
  EXPECT_EQ(actions[2].action_id, ids::sha1_hex("n1:3:complete:8"));
  EXPECT_EQ(actions[2].payload["event_id"],
            "chapter:3:saved:" + ids::sha1_hex("她站在门前，沉默").substr(0, 12));
  ASSERT_EQ(actions[2].source_refs.size(), 2u);
  // Index 0 refers to the chapter; the evidence, when there is any, follows it unchanged apart
  // from the governance report handled below.
  EXPECT_EQ(actions[2].source_refs[1]["payload"], evidence);
  // Without evidence only the chapter is referred to.
  EXPECT_EQ(extractor.extract("n1", 3, content, Json::object())[0].source_refs.size(), 1u);
  // The governance report the flags carry is named, not copied: its own row keeps it.
  const Json governed{
      {"governance_severity", "medium"},
      {"governance_report", {{"report_id", "gov_1"}, {"issues", Json::array({"承诺漂移"})}}}};
  // The report shrinks to its report_id and the issues are dropped, while the severity beside it
  // is kept.
  const auto named = extractor.extract("n1", 3, content, governed);
  EXPECT_EQ(
      named[0].source_refs[1]["payload"],
      (Json{{"governance_severity", "medium"}, {"governance_report", {{"report_id", "gov_1"}}}}));
}

// With the book's cast the extractor records every character the chapter
// names, under the bible id; a failing cast read leaves the other actions.
TEST(EvolutionExtractor, CharactersTheChapterNamesAreRecorded) {
  // 路人 does not occur in the text. 无名 does, in 无名之辈, but its empty id keeps it from being
  // recorded.
  EvolutionActionExtractorImpl extractor([](const std::string& novel_id) {
    EXPECT_EQ(novel_id, "n1");
    return std::vector<CastMember>{
        {"n1-char-1", "林舟"}, {"n1-char-2", "沈秋"}, {"n1-char-3", "路人"}, {"", "无名"}};
  });
  const auto actions =
      extractor.extract("n1", 4, "林舟推开门，沈秋已在渡口等他。无名之辈。", Json::object());
  std::vector<std::string> noted;
  for (const auto& action : actions) {
    if (action.type == "NOTE_CHARACTER")
      noted.push_back(action.payload["character_id"].get<std::string>() + ":" +
                      action.payload["name"].get<std::string>());
  }
  EXPECT_EQ(noted, (std::vector<std::string>{"n1-char-1:林舟", "n1-char-2:沈秋"}));

  // The exception from the cast read must stay inside the extractor, and the two actions that need
  // no cast still come out.
  EvolutionActionExtractorImpl failing(
      [](const std::string&) -> std::vector<CastMember> { throw std::runtime_error("db"); });
  EXPECT_EQ(failing.extract("n1", 4, "林舟推开门。", Json::object()).size(), 2u);
}

TEST(EvolutionPresenter, RendersHardRulesAndKeepsTheFirstLines) {
  EvolutionState state = EvolutionState::empty();
  state.scene["time_anchor"] = "chapter:4";
  state.scene["unresolved_actions"] = Json::array({"拔剑相向"});
  state.scene["emotional_residue"] = "章末残留情绪/张力：沉默";
  // Keys are either names or bible ids. An id is shown by the entry's name, as 赵六, or as 未命名角色
  // when it has none. The dead and the missing get their own line in place of the usual status
  // line.
  state.characters = Json{{"张三", {{"status", "dead"}}},
                          {"李四", {{"status", "missing"}}},
                          {"王五", {{"inventory", {"玉佩"}}}},
                          {"novel-x-char-3", {{"name", "赵六"}, {"location", "渡口"}}},
                          {"novel-x-char-4", {{"status", "severely_injured"}}}};
  // The owner of item-7 is given by id and has to be looked up among the characters to print 赵六.
  state.items =
      Json{{"玉佩", {{"owner_id", "王五"}}}, {"item-7", {{"owner_id", "novel-x-char-3"}}}};
  state.facts["reader_known"] = Json::array({"宗主是叛徒"});
  // 空 knows nothing, so it gets no POV line.
  state.facts["character_known"] =
      Json{{"王五", Json::array({"宗主是叛徒"})}, {"空", Json::array()}};
  // The last two of the three progress notes are shown: b; c.
  state.debts = Json{{"d1", {{"progress", {"a", "b", "c"}}}}};
  // The first entry has the id form that the extractor gives a saved chapter. It is bookkeeping,
  // not a plot event, so the ban on repeats lists 桥头决斗 alone.
  state.completed_events = Json::array({"chapter:1:saved:8e28f0a4a284", "桥头决斗"});
  ContextPresenterImpl presenter;
  const std::string full = presenter.present(state);
  const std::string expected =
      "【叙事状态锁】以下为跨章连续性硬约束，优先级高于普通召回。\n"
      "- 当前时空：chapter:4；主要场景：未标定。\n"
      "- 动作承接：本章开篇必须处理「拔剑相向」。\n"
      "- 情绪余波：章末残留情绪/张力：沉默\n"
      "- 硬法则：角色 张三 已死亡，严禁以活人身份行动或说话。\n"
      "- 悬置状态：角色 李四 当前失踪，保留不确定性，避免提前坐实。\n"
      "- 角色状态：王五 位于 未知地点，状态 在世。\n"
      "- 持有物：王五 持有 玉佩。\n"
      "- 角色状态：赵六 位于 渡口，状态 在世。\n"
      "- 角色状态：未命名角色 位于 未知地点，状态 重伤。\n"
      "- 关键物品：玉佩 归属 王五，位置 未知地点，状态 未知。\n"
      "- 关键物品：未命名物品 归属 赵六，位置 未知地点，状态 未知。\n"
      "- 读者已知事实：宗主是叛徒\n"
      "- POV 边界：王五 已知 宗主是叛徒；未列出的隐藏事实不得直接泄露。\n"
      "- 叙事债务：未命名伏笔 状态 未了结，最近推进：b; c。\n"
      "- 禁止重复事件：桥头决斗 已完成，除非明确回忆，不要当作新事件重写。";
  EXPECT_EQ(full, expected);
  // A limit of 12 lines leaves 11 line breaks, and the header counts as one of the twelve.
  const std::string cut = presenter.present(state, 12);
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 11);
  EXPECT_EQ(full.find("novel-x"), std::string::npos);
  // rfind from position 0 tests for a prefix: the cut text must be the beginning of the full one,
  // with no line reworded or moved.
  EXPECT_EQ(full.rfind(cut, 0), 0u);
}

TEST(EvolutionPatch, AppliesPointerPatchesOrSaysExactlyWhyNot) {
  // The key a/b contains a slash, so a path can reach it only with the slash written as ~1.
  const Json document =
      Json{{"scene", {{"location", "门前"}, {"unresolved_actions", {"a"}}}},
           {"characters", {{"张三", {{"status", "alive"}}}, {"a/b", {{"status", "alive"}}}}}};
  struct Case {
    Json patch;
    const char* pointer;  // where to look after success
    Json expected;        // the value there
    const char* error;    // or the error text
  };
  // In an add, - appends and an index inserts before that element, giving ["z","a"]; in a replace,
  // - is an error. Repeated and trailing slashes are ignored, so //scene//mood/ sets /scene/mood.
  // An add without a value stores null. A replace does not create missing parents, and a text
  // value such as location cannot take children.
  const Case kCases[] = {
      {{{"op", "replace"}, {"path", "/scene/location"}, {"value", "殿中"}},
       "/scene/location",
       "殿中",
       nullptr},
      {{{"op", "add"}, {"path", "/scene/unresolved_actions/-"}, {"value", "b"}},
       "/scene/unresolved_actions",
       Json::array({"a", "b"}),
       nullptr},
      {{{"op", "add"}, {"path", "/scene/unresolved_actions/0"}, {"value", "z"}},
       "/scene/unresolved_actions",
       Json::array({"z", "a"}),
       nullptr},
      {{{"op", "remove"}, {"path", "/scene/unresolved_actions/0"}},
       "/scene/unresolved_actions",
       Json::array(),
       nullptr},
      {{{"op", "replace"}, {"path", "/characters/a~1b/status"}, {"value", "dead"}},
       "/characters/a~1b/status",
       "dead",
       nullptr},
      {{{"op", "add"}, {"path", "//scene//mood/"}, {"value", "冷"}}, "/scene/mood", "冷", nullptr},
      {{{"op", "add"}, {"path", "/scene/x"}}, "/scene/x", nullptr, nullptr},
      {{{"op", "replace"}, {"path", "/scene/unresolved_actions/-"}, {"value", "b"}},
       "",
       nullptr,
       "invalid list index: -"},
      {{{"op", "replace"}, {"path", "/characters/李四/status"}, {"value", "dead"}},
       "",
       nullptr,
       "patch path missing: /characters/李四/status"},
      {{{"op", "remove"}, {"path", "/scene/unresolved_actions/1"}},
       "",
       nullptr,
       "list index out of range: 1"},
      {{{"op", "add"}, {"path", "/scene/location/x"}, {"value", 1}},
       "",
       nullptr,
       "patch parent is not mutable: /scene/location/x"},
      {{{"op", "move"}, {"path", "/scene"}}, "", nullptr, "unsupported patch op: move"},
      {{{"op", "add"}, {"path", "scene"}}, "", nullptr, "invalid patch path: scene"},
      {{{"op", "add"}, {"path", "/"}}, "", nullptr, "cannot patch document root"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.patch.dump());
    if (c.error) {
      try {
        apply_patch(document, Json::array({c.patch}));
        // Reached when the patch went through without an exception, which is a failure for a row
        // that expects an error.
        ADD_FAILURE() << "no error";
      } catch (const ports::PatchConflictError& error) {
        EXPECT_STREQ(error.what(), c.error);
      }
      // Error rows have no pointer or value to compare.
      continue;
    }
    const Json patched = apply_patch(document, Json::array({c.patch}));
    // The JSON library's own pointer reads the result, so the check does not lean on the path
    // parsing under test.
    EXPECT_EQ(patched[Json::json_pointer(c.pointer)], c.expected);
  }
  EXPECT_EQ(document["scene"]["location"], "门前");  // the input never changes
  EXPECT_EQ(document["scene"]["unresolved_actions"].size(), 1u);
}

}  // namespace
}  // namespace vellumor::application::evolution
