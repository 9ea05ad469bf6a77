// The context builder over a real prompt library: the three layers and the
// bible slice, beat magnification and the beat prompt.

#include "application/chapter_craft/services/context/context_builder.h"

#include <gtest/gtest.h>

#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"
#include "application/chapter_craft/services/beat_bridge.h"
#include "infrastructure/prompts/prompt_library_fixture.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace {

using namespace vellumor::application::chapter_craft;
namespace ports = vellumor::application::ports;
namespace prompts = vellumor::infrastructure::prompts;

// Story slots by key, as the context sources will give them.
class MapSlotSource final : public ContextSlotSource {
 public:
  // Stands in for the story sources with fixed texts by key.
  explicit MapSlotSource(std::map<std::string, std::string> contents)
      : contents_(std::move(contents)) {}
  // An unknown key gives an empty text, so a test names just the slots it needs. The request is
  // ignored: the same text comes back for whatever chapter is asked.
  std::string slot_content(std::string_view slot_key, const SlotRequest&) override {
    const auto found = contents_.find(std::string(slot_key));
    return found != contents_.end() ? found->second : "";
  }

 private:
  std::map<std::string, std::string> contents_;
};

// Sets up a prompt library with the two nodes the builder reads, one for the lifecycle directives
// and one for the beat prompt, and a registry over it. Tests take their collaborators from parts()
// and add a bible reader where they need one.
class ContextBuilderTest : public PromptLibraryTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since manager_ is used right after it.
    PromptLibraryTest::SetUp();
    const std::string template_id = manager_->create_template("作者").id;
    prompts::NewNodeFields data;
    data.variables =
        OrderedJson::array({{{"name", "_directives"}, {"value", {{"OPENING", "开局指令"}}}}});
    manager_->create_node(template_id, kLifecyclePhaseNode, "沙漏", "数据节点", "", data);
    prompts::NewNodeFields beat;
    beat.variables =
        OrderedJson::array({{{"name", "_focus_instructions"}, {"value", {{"action", "动作指令"}}}},
                            {{"name", "_obligations"}, {"value", {{"default", "默认义务"}}}},
                            {{"name", "_forbidden_drifts"}, {"value", {{"action", "不得空打"}}}}});
    // The underscore variables are tables looked up by focus. "action" has an instruction but no
    // obligation of its own, so prompts for it fall back to the "default" entry. The heading of
    // the questions in this template marks the place before which the contract and the card are
    // inserted.
    manager_->create_node(
        template_id, kBeatFocusInstructionsNode, "节拍", "数据节点",
        "第{{ beat_index }}/{{ total_beats }}拍 {{ focus }} {{ instruction }}\n{{ anchor_line }}\n"
        "{{ obligation }}\n━━━ 写前三问\n想清楚再写。",
        beat);
    // The registry gets a raw pointer to the manager. As a member of the derived class it is
    // destroyed before the members of the base.
    registry_ = std::make_unique<prompts::PromptRegistry>(manager_.get(), nullptr, 300,
                                                          [] { return 1000.0; });
  }

  // The result points to the fixture's registry, so a builder made from it must not outlive the
  // test. No bible reader is set here.
  ContextBuilderCollaborators parts(std::map<std::string, std::string> slots = {}) {
    ContextBuilderCollaborators collaborators;
    collaborators.registry = registry_.get();
    collaborators.anti_ai_protocol = [] { return std::string("协议"); };
    collaborators.slot_sources = std::make_shared<MapSlotSource>(std::move(slots));
    return collaborators;
  }

  std::unique_ptr<prompts::PromptRegistry> registry_;
};

Beat beat_of(int target_words, std::string focus = "action") {
  Beat beat;
  beat.description = "拍" + std::to_string(target_words);
  beat.target_words = target_words;
  beat.focus = std::move(focus);
  return beat;
}

std::vector<int> sizes(const std::vector<Beat>& beats) {
  std::vector<int> out;
  for (const auto& beat : beats) out.push_back(beat.target_words);
  return out;
}

TEST_F(ContextBuilderTest, LayersFollowTheTableAndTotalLeavesOutTheBibleSlice) {
  auto collaborators = parts({{"recent_chapters", "上一章结尾。"},
                              {"vector_recall", "召回片段。"},
                              {"fact_lock", "事实"}});
  collaborators.read_bible = [](const std::string&) {
    return std::optional<OrderedJson>(
        OrderedJson{{"characters", {{{"name", "阿青"}, {"description", "船夫"}}}}});
  };
  ContextBuilder builder(collaborators);
  // Chapter 1 selects the OPENING directive stored during set-up, which opens the first layer.
  const ports::StructuredContext context = builder.build_structured_context("n1", 1, "大纲");
  EXPECT_EQ(context.layer1_text.rfind("=== ⏳生命周期行为准则(SANDGLASS) ===\n开局指令", 0), 0u);
  EXPECT_NE(context.layer1_text.find("\n\n=== 绝对事实边界(FACT_LOCK) ===\n事实\n\n=== ANTI-AI "
                                     "行为协议(ANTI_AI_PROTOCOL) ===\n协议"),
            std::string::npos)
      << context.layer1_text;
  EXPECT_EQ(context.layer2_text,
            "=== 最近章节 ===\n上一章结尾。\n\n=== Bible Characters ===\n- 阿青: 船夫");
  EXPECT_EQ(context.layer3_text, "=== 向量召回 ===\n召回片段。");
  // Layer sizes count the slot's content without its heading.
  EXPECT_EQ(context.layer3, estimate_tokens("召回片段。"));
  // The recent chapter is counted by itself here, because the bible slice adds to layer2 and not
  // to the total.
  EXPECT_EQ(context.total, context.layer1 + estimate_tokens("上一章结尾。") + context.layer3);
  EXPECT_GT(context.layer2, estimate_tokens("上一章结尾。"));

  // The plain text form leaves the bible slice out entirely, while the structured form above shows
  // it in its second layer.
  const std::string text = builder.build_context("n1", 1, "大纲");
  EXPECT_NE(text.find("\n=== 最近章节 ===\n上一章结尾。"), std::string::npos);
  EXPECT_EQ(text.find("Bible Characters"), std::string::npos);
}

TEST_F(ContextBuilderTest, BibleSliceRevealsHiddenSidesAndTriggeredSettings) {
  const OrderedJson bible = {
      {"characters",
       {{{"name", "阿青"},
         {"public_profile", "船夫"},
         {"hidden_profile", "旧王之子"},
         {"reveal_chapter", 10}},
        {{"name", ""}, {"description", "无名"}},
        {{"name", "老周"}, {"description", "掌柜"}, {"hidden_profile", "线人"}}}},
      {"world_settings",
       {{{"name", "潮汐律"}, {"setting_type", "规则"}, {"description", "满月时海门开启"}},
        {{"name", "钱庄"}, {"setting_type", ""}, {"description", "城中唯一的钱庄"}}}}};
  // At chapter 9 the first hidden side stays back, as its reveal chapter is 10. The last character
  // names no reveal chapter, so that hidden side shows at once. The entry with an empty name is
  // skipped, a missing public profile falls back to the description, and no trigger means no world
  // settings.
  EXPECT_EQ(build_bible_slice(bible, 9, {}),
            "=== Bible Characters ===\n- 阿青: 船夫\n- 老周: 掌柜 | [隐藏面] 线人");
  // The reveal chapter itself already counts as revealed. The trigger matches the description, not
  // the name, of the first setting, whose type follows in brackets.
  EXPECT_EQ(
      build_bible_slice(bible, 10, {"海门"}),
      "=== Bible Characters ===\n- 阿青: 船夫 | [隐藏面] 旧王之子\n- 老周: 掌柜 | [隐藏面] 线人\n\n"
      "=== Triggered World Settings ===\n- 潮汐律（规则）: 满月时海门开启");

  // A plain map as the director still selects settings through its trigger words.
  auto collaborators = parts();
  collaborators.read_bible = [bible](const std::string&) {
    return std::optional<OrderedJson>(bible);
  };
  ContextBuilder builder(collaborators);
  // The trigger word is matched without its surrounding spaces, and the number 7 in the list is
  // passed over without an error. A setting with an empty type gets no brackets.
  const auto context = builder.build_structured_context(
      "n1", 1, "大纲", 35000, OrderedJson{{"trigger_keywords", {" 钱庄 ", 7}}});
  EXPECT_NE(context.layer2_text.find("=== Triggered World Settings ===\n- 钱庄: 城中唯一的钱庄"),
            std::string::npos);
}

TEST_F(ContextBuilderTest, ShapingMergesSmallestPairsThenSmallBeatsThenRescales) {
  std::vector<Beat> fifteen;
  for (int size : {500, 400, 600, 700, 350, 360, 800, 900, 400, 380, 700, 650, 600, 500, 450})
    fifteen.push_back(beat_of(size));
  // The sizes add up to 8290, so no scaling hides the merges. Fifteen beats become twelve by
  // joining the smallest neighbours: 350 + 360 = 710, then 400 + 380 = 780, then 500 + 400 = 900.
  shape_beats(fifteen, 8290);
  EXPECT_EQ(sizes(fifteen),
            (std::vector<int>{900, 600, 700, 710, 800, 900, 780, 700, 650, 600, 500, 450}));

  struct Row {
    std::vector<int> before;
    int target;
    std::vector<int> after;
  };
  // A beat under the floor joins the next one, and the last joins the one before. In the row of
  // 100, 100, 100, 200 the floor is 500 / 4 = 125: the first two make 200, then the third joins
  // the last as 300. Scaling cuts fractions off and does not hand them back, so 909 + 909 + 681 is
  // 2499. An excess of 8 percent is left alone, one of 10 percent is scaled.
  const Row kRows[] = {
      {{300, 900, 900}, 2100, {1200, 900}},
      {{900, 900, 300}, 2100, {900, 1200}},
      {{1000, 1000, 750}, 2500, {909, 909, 681}},    // 2750 scaled by 2500/2750
      {{1000, 1000, 700}, 2500, {1000, 1000, 700}},  // 2700 is within the tolerance
      {{100}, 2500, {2500}},                         // a single beat never merges, but is rescaled
      // A short chapter lowers the floor to a quarter of its length.
      {{125, 125, 125, 125}, 500, {125, 125, 125, 125}},
      {{100, 100, 100, 200}, 500, {200, 300}},
      {{300, 300, 400, 400}, 1400, {600, 400, 400}},  // from 1400 on the floor is 350
  };
  for (const auto& row : kRows) {
    std::vector<Beat> beats;
    for (int size : row.before) beats.push_back(beat_of(size));
    shape_beats(beats, row.target);
    EXPECT_EQ(sizes(beats), row.after) << row.target;
  }
}

TEST_F(ContextBuilderTest, AShortChapterKeepsTheFourAtomsOfItsPlan) {
  ContextBuilder builder(parts());
  std::vector<PlanAtomSpec> atoms;
  for (const char* intent : {"开场", "推进", "转折", "收束"}) atoms.emplace_back(intent, intent);
  // The envelope keeps its default length of 2500, yet the sizes below follow the request's
  // length. The request holds a plain pointer, so the plan must stay alive while the request is
  // used.
  const ChapterExecutionPlan plan(PlanningEnvelope(), std::move(atoms));
  ports::MagnifyRequest request;
  request.outline = "船夫在渡口等一封迟到的信。";
  request.target_chapter_words = 500;
  request.execution_plan = &plan;
  // Equal weights split 500 into four beats of 125, exactly the lowered floor, so none is merged.
  // Under a fixed floor of 350 they would be joined.
  EXPECT_EQ(sizes(builder.magnify_outline_to_beats(request)),
            (std::vector<int>{125, 125, 125, 125}));
  request.target_chapter_words = 1000;
  EXPECT_EQ(sizes(builder.magnify_outline_to_beats(request)),
            (std::vector<int>{250, 250, 250, 250}));
}

TEST_F(ContextBuilderTest, MagnifiedBeatsCarryCardsAndBindLocationsOnlyFromAnAnalysis) {
  ContextBuilder builder(parts());
  ports::MagnifyRequest request;
  request.outline = "阿青在码头与人对决。";
  request.target_chapter_words = 2500;
  // A plain map with a visit sequence is accepted as the scene director, but no location is taken
  // from it.
  request.scene_director = OrderedJson{{"action_transition_graph", {{"visit_sequence", {"码头"}}}}};
  const auto from_map = builder.magnify_outline_to_beats(request);
  ASSERT_FALSE(from_map.empty());
  EXPECT_EQ(from_map[0].location_id, "");
  ASSERT_NE(from_map[0].emotion_beat_card, nullptr);
  EXPECT_NE(from_map[0].card_prompt_block.find("━━━ 节点卡"), std::string::npos);

  // The same place given as a typed analysis does bind: the first beat gets the first node of the
  // graph.
  SceneDirectorAnalysis analysis;
  analysis.action_transition_graph =
      ActionTransitionGraphPayload{{{"码头", {}, true}, {"仓库", {}, false}}, {}, {}};
  request.scene_director = analysis;
  const auto bound = builder.magnify_outline_to_beats(request);
  EXPECT_EQ(bound[0].location_id, "码头");

  std::vector<PlanAtomSpec> blank_atoms;
  // An intent of one space passes the constructor, but together with an empty outline it gives
  // nothing to write, so no beats come back.
  blank_atoms.emplace_back("a1", " ");
  const ChapterExecutionPlan blank_plan(PlanningEnvelope(), std::move(blank_atoms));
  request.execution_plan = &blank_plan;
  request.outline = "";
  EXPECT_TRUE(builder.magnify_outline_to_beats(request).empty());
}

TEST_F(ContextBuilderTest, BeatPromptInsertsContractAndCardBeforeTheQuestions) {
  ContextBuilder builder(parts());
  Beat beat = beat_of(800);
  beat.visible_action = "拔刀";
  beat.card_prompt_block = "━━━ 节点卡\n目标：赢";
  beat.transition_from_prev = "时间跳跃";
  // The index starts at 0 while the prompt counts from 1, so index 1 of 3 appears as 2/3. Being
  // neither first nor last, this beat opens with its transition line, followed directly by the
  // template text.
  const std::string middle = builder.build_beat_prompt(beat, 1, 3);
  const auto contract = middle.find("━━━ 本拍唯一任务");
  const auto card = middle.find("━━━ 节点卡");
  const auto questions = middle.find("━━━ 写前三问");
  ASSERT_NE(contract, std::string::npos) << middle;
  EXPECT_LT(contract, card);
  EXPECT_LT(card, questions);
  EXPECT_EQ(middle.rfind("\n【本节拍过渡方式】时间跳跃\n→ "
                         "你的第一句话必须遵循此过渡方式与前节拍衔接第2/3拍 action 动作指令",
                         0),
            0u)
      << middle;
  // The anchor line and the obligation fill their places in the template; the obligation is the
  // default one, as "action" has none.
  EXPECT_NE(middle.find("本节拍至少一处环境锚点：温度、体感或材质。\n默认义务"), std::string::npos);

  // A bridge given for the first beat is not used; a single beat is first and last.
  BeatBridge bridge;
  bridge.narrative_momentum = "读者想知道刀落向谁";
  const std::string single = builder.build_beat_prompt(beat, 0, 1, &bridge);
  EXPECT_EQ(single.find("叙事衔接指令"), std::string::npos);
  EXPECT_EQ(single.rfind("\n这是本章第一个节拍——", 0), 0u);
  EXPECT_NE(single.find("\n\n这是本章最后一个节拍！必须：\n1. "), std::string::npos);
  // On a later beat the bridge is used, and it takes the very front of the prompt, where the
  // middle beat had its transition line.
  const std::string bridged = builder.build_beat_prompt(beat, 2, 3, &bridge);
  EXPECT_EQ(bridged.rfind("【叙事衔接指令（承接上一节拍）】", 0), 0u);
}

}  // namespace
