// The beat middlewares around the writing loop, and the coherence enhancer
// they carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/chapter_craft/services/beat_coherence.h"
#include "application/chapter_craft/services/beat_middlewares.h"
#include "common/text/regex.h"
#include "domain/character_state/action_transition_graph.h"
#include "domain/tension/plot_arc.h"
#include "support/logging/log_capture.h"

namespace vellumor::application::chapter_craft {
namespace {

// Returns the beat by value. The context stores a pointer to its beat, so callers keep the result
// in a named local that lives as long as the chain calls using it.
Beat focused_beat(const std::string& focus, int target_words,
                  const std::string& description = "林羽出手") {
  Beat value;
  value.description = description;
  value.focus = focus;
  value.target_words = target_words;
  return value;
}

// Where `needle` starts in `haystack`, npos when absent.
std::size_t position_of(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle);
}

TEST(BeatMiddlewaresTest, FullChainStacksItsBlocksInTheDocumentedOrder) {
  // The capture must be in place before the chain is built, because the mount message is logged
  // during that call.
  LogCapture log;
  const auto chain = init_beat_middlewares();
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_TRUE(log.contains("StepTensionMiddleware 已挂载（爽文引擎）")) << log.dump();

  BeatMiddlewareContext context;
  context.novel_id = "n1";
  context.chapter_number = 3;
  context.total_beats = 4;
  const Beat first = focused_beat("dialogue", 600);
  context.beat = &first;
  // The pre chain hands back the prompt and the word target together, since a middleware may
  // change either one. With no previous beat in the context there is no transition block.
  auto [opening, opening_target] = run_pre_beat_chain(chain, "【第一拍】", 600, context);
  // The first beat: only step tension (and energy immunity) may change it.
  EXPECT_EQ(opening.rfind("\n【STEP阶跃张力=10% | 阶段=daily】\n【日常节奏】", 0), 0u) << opening;
  EXPECT_EQ(position_of(opening, "【本节拍过渡方式】"), std::string::npos);
  // The post chain is what links two beats: it stores the trimmed text, the focus and the analysed
  // context of this beat, and the next pre chain reads them. Skipping it would leave the second
  // beat without its transition and coherence blocks.
  run_post_beat_chain(chain, "  张三说道：“走吧。”众人站起身，他看向窗外。  ", context);
  EXPECT_EQ(context.prev_beat_content, "张三说道：“走吧。”众人站起身，他看向窗外。");
  EXPECT_EQ(context.prev_beat_focus, "dialogue");
  ASSERT_TRUE(context.prev_beat_context.has_value());

  const Beat climax = focused_beat("action", 900);
  context.beat = &climax;
  // Index 1 of 4 is a progress of 0.25, which falls in the provocation phase at 30 percent. The
  // coherence block shows the same position counted from one, as 2/4.
  context.beat_index = 1;
  context.phase = "land";
  auto [prompt, target] = run_pre_beat_chain(chain, "【第二拍】", 700, context);
  // The caller passes 700, but an action beat in the "land" phase gets at least its own planned
  // 900 words.
  EXPECT_EQ(target, 900);
  const std::size_t step = position_of(prompt, "【STEP阶跃张力=30% | 阶段=provocation】");
  const std::size_t transition =
      position_of(prompt, "【本节拍过渡方式】对话中断/决裂 → 动作爆发（情绪升级驱动行动）");
  const std::size_t coherence = position_of(prompt, "【连贯性基础要求】\n1. 作为本章第2/4节拍");
  const std::size_t own = position_of(prompt, "【第二拍】");
  const std::size_t immunity = position_of(prompt, "\n\n【能量免疫】本节拍为高能爽点");
  // Step tension, transition and coherence each stand in front of the beat's own text, and the
  // immunity block follows it.
  EXPECT_LT(step, transition);
  EXPECT_LT(transition, coherence);
  EXPECT_LT(coherence, own);
  EXPECT_LT(own, immunity);
  // find returns npos, the largest size_t, for a missing block. The comparison above would
  // therefore pass if the immunity block were absent, so its presence needs this check of its own.
  EXPECT_NE(immunity, std::string::npos) << prompt;
  EXPECT_NE(position_of(prompt, "→ 你的第一句话必须遵循此过渡方式与前节拍衔接\n\n"),
            std::string::npos);

  run_post_beat_chain(chain, "他一击震碎石门。", context);
  EXPECT_EQ(context.emotion_trend, "peak");
  EXPECT_EQ(context.pending_writes().size(), 2u);
  // The key ends in the zero-based beat index, so the second beat writes under 1 and does not
  // replace the entry of another beat. The stored trend is the one read from the text just
  // written.
  EXPECT_EQ(context.pending_writes()["step_tension_beat_1"],
            (nlohmann::ordered_json{
                {"step_phase", "provocation"}, {"tension_pct", 30}, {"emotion_trend", "peak"}}));
}

TEST(BeatMiddlewaresTest, StepPhasesFollowTheBeatsProgressOrThePlotArc) {
  StepTensionMiddleware step;
  BeatMiddlewareContext context;
  context.total_beats = 10;
  // Without a plot arc the phase depends on beat_index divided by total_beats, so with ten beats
  // these indexes stand for 0.0, 0.3, 0.5, 0.7 and 0.9.
  const std::pair<int, const char*> expected[] = {
      {0, "daily"}, {3, "provocation"}, {5, "eruption"}, {7, "aftermath"}, {9, "settlement"}};
  for (const auto& [index, phase] : expected) {
    context.beat_index = index;
    step.pre_beat("", 600, context);
    EXPECT_EQ(context.step_phase, phase) << index;
  }
  // The context still holds the last round of the loop, index 9, so this is the tension of the
  // settlement phase.
  EXPECT_EQ(context.step_tension_pct, 20);
  // A total of 0 must not be divided by. The phase falls back to "daily" at 10 percent although
  // beat_index is still 9.
  context.total_beats = 0;
  step.pre_beat("", 600, context);
  EXPECT_EQ(context.step_phase, "daily");
  EXPECT_EQ(context.step_tension_pct, 10);

  // Declared before the middleware that receives its address, so the arc is destroyed after it.
  const domain::PlotArc arc("arc-1", domain::NovelId("n1"));
  StepTensionMiddleware with_arc(&arc);
  context.chapter_number = 2;  // the early profile: eruption at 85
  context.total_beats = 10;
  context.beat_index = 4;
  with_arc.pre_beat("", 600, context);
  EXPECT_EQ(context.step_phase, "eruption");
  // With an arc the tension follows the profile for the chapter, here 85, and not the fixed
  // figures per phase used above.
  EXPECT_EQ(context.step_tension_pct, 85);
  // Without a novel id nothing is queued.
  with_arc.post_beat("正文", context);
  EXPECT_TRUE(context.pending_writes().empty());
}

TEST(BeatMiddlewaresTest, EnergyImmunityOnlyLateAndTrendWords) {
  EnergyImmunityMiddleware energy;
  BeatMiddlewareContext context;
  const Beat action = focused_beat("action", 900);
  context.beat = &action;
  context.phase = "unfurl";
  auto [early, early_target] = energy.pre_beat("正文", 700, context);
  EXPECT_EQ(early_target, 700);
  EXPECT_EQ(early, "正文");
  // In "converge" the action beat is raised from 700 to its own 900, while "unfurl" left both text
  // and target alone. The sensory beat below has the same 900 and phase but stays at 700, so focus
  // and phase must both fit.
  context.phase = "converge";
  EXPECT_EQ(energy.pre_beat("正文", 700, context).second, 900);
  const Beat sensory = focused_beat("sensory", 900);
  context.beat = &sensory;
  EXPECT_EQ(energy.pre_beat("正文", 700, context).second, 700);

  EXPECT_EQ(emotion_trend_of("他怒而震"), "peak");
  EXPECT_EQ(emotion_trend_of("众人沉默"), "falling");
  EXPECT_EQ(emotion_trend_of("他发起反击"), "rising");
  // The same counterattack that reads as "rising" on the line above turns "stable" once a sigh
  // stands before it.
  EXPECT_EQ(emotion_trend_of("他叹了口气，发起反击"), "stable");
  EXPECT_EQ(emotion_trend_of(std::string(600 * 3, 'a') + "平静"), "stable");
}

TEST(BeatMiddlewaresTest, TransitionsByTableThenByEnergy) {
  // The arguments are the previous focus and then the next one, and their order matters: hook to
  // sensory slows the pace down, sensory to hook builds up to a burst. Two equal focuses have a
  // text of their own.
  EXPECT_EQ(beat_transition_text("emotion", "action"), "情绪积累到极点 → 化为行动");
  EXPECT_EQ(beat_transition_text("hook", "sensory"), "高潮余波 → 节奏放缓，消化冲击");
  EXPECT_EQ(beat_transition_text("sensory", "hook"), "积蓄势能 → 爆发突破");
  EXPECT_EQ(beat_transition_text("cultivation", "emotion"), "自然过渡，保持叙事流畅");
  EXPECT_EQ(beat_transition_text("action", "action"), "延续同一节奏，加深描写力度");
}

// A repository whose save fails for one key.
class RecordingResults final : public MiddlewareResultRepository {
 public:
  void save_middleware_result(const std::string& novel_id, int chapter_number,
                              const std::string& key, const nlohmann::ordered_json&) override {
    // Throws before the push, so saved lists just the writes that succeeded.
    if (key == "bad") throw std::runtime_error("磁盘已满");
    saved.push_back(novel_id + "/" + std::to_string(chapter_number) + "/" + key);
  }
  std::vector<std::string> saved;
};

TEST(BeatMiddlewaresTest, PendingWritesFlushOnlyToARepositoryThatTakesThem) {
  BeatMiddlewareContext context;
  context.novel_id = "n1";
  context.chapter_number = 2;
  EXPECT_EQ(context.flush_to_repository(nullptr), 0);
  context.queue_persist("a", 1);
  context.queue_persist("bad", 2);
  context.queue_persist("a", 3);  // replaces in place
  // Flushing to a null repository reports 0 and keeps the queue, so the writes can still go to a
  // repository later. Three calls queued two entries, as the second "a" took the place of the
  // first.
  EXPECT_EQ(context.flush_to_repository(nullptr), 0);
  EXPECT_EQ(context.pending_writes().size(), 2u);
  LogCapture log;
  RecordingResults results;
  // The result counts successful saves. The failing key is logged and does not stop the others or
  // reach the caller as an exception, and afterwards the queue is empty, the failed entry
  // included.
  EXPECT_EQ(context.flush_to_repository(&results), 1);
  EXPECT_EQ(results.saved, std::vector<std::string>{"n1/2/a"});
  EXPECT_TRUE(log.contains("中间件缓存持久化失败 key=bad: 磁盘已满")) << log.dump();
  EXPECT_TRUE(context.pending_writes().empty());
}

TEST(BeatCoherenceTest, NamesAreRunsBeforeSpeechAndNeverCommonWords) {
  const BeatCoherenceEnhancer enhancer;
  // The longest run before a listed word: "说道" leaves "说" in the name.
  EXPECT_EQ(enhancer.extract_character_names("张三说道“什么事？”"),
            std::vector<std::string>{"张三说"});
  EXPECT_EQ(enhancer.extract_character_names("什么说"), std::vector<std::string>{});
  EXPECT_EQ(enhancer.extract_character_names("李四站起身。王五心想不妙，张三说"),
            (std::vector<std::string>{"李四", "王五", "张三"}));
  // No speech word is involved here; the names come from the clause before "，他". The run takes up
  // to four characters, so "林羽握紧长剑" splits into "林羽握紧" and the remaining "长剑".
  EXPECT_EQ(enhancer.extract_character_names("林羽握紧长剑，他冷冷看着"),
            (std::vector<std::string>{"林羽握紧", "长剑"}));
}

// The clause-subject names are found by a hand scan; it answers what the
// pattern it stands for answers, at the twenty-character edge, across line
// feeds, at the end of the text and in runs longer than four.
TEST(BeatCoherenceTest, ClauseSubjectsAreWhatThePatternWouldFind) {
  // A run of two to four Chinese characters counts when at most twenty characters without a mark
  // or line feed lie between it and a mark followed by 他, 她 or 它. The possessive quantifier
  // changes no match, since the gap cannot contain a mark; it just saves useless backtracking.
  const text::Regex reference{
      R"([\x{4E00}-\x{9FA5}]{2,4}(?=[^，。！？\n]{0,20}+[，。！？](?:他|她|它)))"};
  std::string clause20, clause21;
  for (int k = 0; k < 20; ++k) clause20 += "甲";
  clause21 = clause20 + "甲";
  // Two cases by hand: the ten numerals before "，它" give 一二三四, 五六七八 and 九十. In the last text a
  // lone 林 is too short, but 她林 and 它林 are runs of two and both count.
  const std::vector<std::string> texts = {
      "林羽握紧长剑，他冷冷看着",
      "林羽" + clause20 + "，他来了",
      "林羽，" + clause21 + "，她走了",
      "林羽走\n，他来",
      "林羽握剑。",
      "林羽，",
      "一二三四五六七八九十，它在",
      "ab林羽cd，他",
      "林！她林？它林。他",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<std::string> expected;
    for (const auto& span : reference.find_spans(text)) {
      std::string run = text.substr(span.begin, span.end - span.begin);
      // The enhancer lists a name once, at its first occurrence, so repeats are dropped here too.
      // The twenty 甲 would otherwise give the same run of four several times.
      if (std::find(expected.begin(), expected.end(), run) == expected.end())
        expected.push_back(run);
    }
    EXPECT_EQ(BeatCoherenceEnhancer().extract_character_names(text), expected);
  }
}

TEST(BeatCoherenceTest, ContextAndInstructionsOfABeat) {
  const BeatCoherenceEnhancer enhancer;
  // An empty text still yields a filled context: a placeholder scene, a mood and one default
  // action. The instructions below can therefore print each section without a gap.
  const BeatContext empty = enhancer.analyze_beat_context("", "dialogue");
  EXPECT_EQ(empty.scene, "未知场景");
  EXPECT_TRUE(empty.characters.empty());
  EXPECT_EQ(empty.mood, "交流");
  EXPECT_EQ(empty.ongoing_actions, std::vector<std::string>{"正常叙述"});
  // Index 2 of 5 is shown as 3/5 and gets the guidance for a middle beat. Index 4, the last one,
  // gets the closing guidance instead.
  const std::string middle = enhancer.generate_coherence_instructions("", "", empty, 2, 5);
  EXPECT_EQ(
      middle,
      "【连贯性基础要求】\n1. 作为本章第3/5节拍，必须与前面的内容保持连贯\n2. "
      "延续上文的叙事节奏和语言风格\n\n"
      "【场景连贯指导】\n1. 当前场景：未知场景\n2. 场景如有变化，须写出合理的过渡\n3. "
      "同一场景中的物件、光线与声响保持一致\n\n"
      "【情绪连贯指导】\n1. 当前情绪氛围：交流\n2. 情绪变化应循序渐进\n3. "
      "情绪如需转折，须有合理的过渡\n\n"
      "【动作连贯指导】\n1. 进行中的动作：正常叙述\n2. 先处理这些尚未完成的动作或对话\n3. "
      "新动作的引入须符合情节发展\n\n"
      "【中间节拍指导】\n1. 作为承上启下的节拍推进情节\n2. 为后续内容做好准备\n3. 保持叙事节奏\n");
  EXPECT_NE(enhancer.generate_coherence_instructions("", "", empty, 4, 5).find("【结尾节拍指导】"),
            std::string::npos);

  const BeatContext busy =
      enhancer.analyze_beat_context("战场边的客栈里，他愤怒又幸福，正在思考？", "sensory");
  EXPECT_EQ(busy.scene, "战斗、商业");  // table order, not text order
  EXPECT_EQ(busy.mood, "激烈");
  EXPECT_EQ(busy.ongoing_actions, (std::vector<std::string>{"动作进行中", "思考进行中"}));
  EXPECT_EQ(busy.unresolved_tensions, std::vector<std::string>{"存在疑问"});
}

TEST(BeatCoherenceTest, ChecksBetweenBeatsAndSpatialDirectives) {
  const BeatCoherenceEnhancer enhancer;
  // The speech is left hanging and the next text names 李四 but not the speaker, which sets up both
  // expected issues at once.
  const std::string prev_text = "张三说道：等等";
  const BeatContext prev = enhancer.analyze_beat_context(prev_text, "dialogue");
  const std::string current_text = "大厅里李四走了进来";
  const BeatContext current = enhancer.analyze_beat_context(current_text, "action");
  const auto issues =
      enhancer.check_coherence_between_beats(prev_text, current_text, prev, current);
  std::vector<std::string> types;
  for (const auto& issue : issues) types.push_back(issue.type);
  EXPECT_EQ(types, (std::vector<std::string>{"character_disappearance", "dialogue_interruption"}));
  // The position is the length of the previous text in characters, 7. In UTF-8 bytes it would be
  // 21.
  EXPECT_EQ(issues.back().position, 7);

  domain::ActionTransitionGraph graph;
  // The graph has one directed edge. Dock to boat finds its anchor action, while boat to dock is
  // reported as unregistered, because the edge is not read backwards.
  graph.transitions.push_back({"dock", "boat", "跳上船头", {}});
  // Without a graph there is no directive, even for an unchanged place. With one, the place names
  // are trimmed before they are compared, so " dock " and "dock" are the same scene.
  EXPECT_EQ(enhancer.build_atg_transition_directive("dock", "dock", nullptr), "");
  EXPECT_EQ(enhancer.build_atg_transition_directive(" dock ", "dock", &graph),
            "【空间锁定】维持当前微观场景「dock」，禁止在无过渡描写下切换空间；在场道具与环境须与该"
            "坐标一致。\n");
  EXPECT_EQ(enhancer.build_atg_transition_directive("dock", "boat", &graph),
            "【强制物理过渡】本节拍必须以可观察的动作完成空间转移。执行者：视点角色；动作锚点：跳上"
            "船头；路径：「dock」→「boat」。禁止瞬移。\n");
  EXPECT_EQ(enhancer.build_atg_transition_directive("boat", "dock", &graph),
            "【拓扑告警】登记的 ATG "
            "中未找到「boat→dock」的过场边；请补充合理过渡描写，禁止凭空切换场景。\n");
  EXPECT_EQ(enhancer.generate_transition_text(), std::nullopt);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
