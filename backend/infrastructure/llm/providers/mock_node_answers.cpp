// The mock's answers per built-in prompt node, each in its node's own output
// shape and marked as a sample ("示例").

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "common/text/word_count.h"
#include "infrastructure/llm/providers/mock_node_answers.h"

namespace vellumor::llm {

// One row per built-in prompt node: the phrase of its system text that names
// it and the sample the mock answers it with. A new node adds its row here and
// in the mock's table test.

namespace {

using nlohmann::ordered_json;

std::string compact_answer(const ordered_json& value) {
  return json_text::dump(value, {.compact = true});
}

// Prose for the chapter-sized nodes: long enough for the after-chapter steps
// that skip short chapters, and free of names, events and settings.
constexpr std::string_view kChapterProse =
    "（示例正文）这是未配置模型时生成的示例正文，只用来演示本章从生成到保存的完整流程，不包含任何人"
    "物、情节或设定。"
    "正式写作时，这里会依据本章大纲、前文衔接与文风公约写出完整的章节内容。示例段落保持中性：不引入"
    "新的名字，"
    "不推进任何线索，也不改变任何已有的设定。作者可以直接删除这段文字，或在配置模型后重新生成本章。"
    "配置完成之后，再次执行同一操作，即可得到依据上下文写成的正文。";

// What follows the chapter sample, as often as the length asked needs: the
// mock writes a chapter to its target, so that a keyless chapter meets the
// length floor every chapter meets, with nothing but marked sample text.
constexpr std::string_view kChapterFiller =
    "（示例正文·续）这一段仍是未配置模型时的示例文字，只用来让示例章节达到设定的篇幅，不包含任何人"
    "物、情节或设定，"
    "也不改变任何已有的内容。";
// The longest chapter the mock writes, whatever a prompt asks.
constexpr int kLongestSampleChapter = 20000;

// One beat's prose, before what its asked length adds (passage_prose).
constexpr std::string_view kPassageProse =
    "（示例正文）这是未配置模型时生成的示例段落，只用来演示逐段写作的流程，不包含任何人物、情节或设"
    "定，"
    "也不改变任何已有的内容。配置模型后重新生成，这里会依据当前目标写出正式内容。";

constexpr std::string_view kSummaryProse =
    "（示例摘要）这是未配置模型时生成的示例摘要，只用来演示摘要的保存与回看流程，不概括任何实际情节"
    "。"
    "配置模型后重新生成，即可得到依据正文写成的摘要。";

constexpr std::string_view kStyleConvention =
    "（示例文风公约）第三人称有限视角，叙事聚焦人物选择、信息差和代价反馈；句子长短交错，用词平实，"
    "修辞克制；"
    "信息逐步释放，张弛交替，对话与叙述比例适中；避免空洞感叹、现代网络用语与上帝视角的剧透。"
    "配置模型后可依据故事创意重新生成。";

ordered_json parsed_intent(MockIntent intent) {
  return ordered_json::parse(mock_intent_answer(intent));
}

// The first whole number after `marker` in `text`, or `fallback`.
int number_after(const std::string& text, std::string_view marker, int fallback) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return fallback;
  std::size_t pos = at + marker.size();
  while (pos < text.size() && text[pos] == ' ') ++pos;
  int value = 0;
  bool seen = false;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && value < 10000) {
    value = value * 10 + (text[pos++] - '0');
    seen = true;
  }
  return seen && value > 0 ? value : fallback;
}

// Skeleton lines "- P1: 第1部", "  - A1_1_1: …，参考 3 章": the node id and
// what follows the colon.
struct SkeletonNode {
  std::string id;
  std::string label;
};

bool is_skeleton_id(std::string_view id) {
  if (id.size() < 2 || (id[0] != 'P' && id[0] != 'V' && id[0] != 'A')) return false;
  for (std::size_t i = 1; i < id.size(); ++i) {
    if ((id[i] < '0' || id[i] > '9') && id[i] != '_') return false;
  }
  return true;
}

std::vector<SkeletonNode> skeleton_nodes(const std::string& user) {
  std::vector<SkeletonNode> nodes;
  std::size_t start = 0;
  while (start < user.size()) {
    std::size_t end = user.find('\n', start);
    if (end == std::string::npos) end = user.size();
    std::string_view line(user.data() + start, end - start);
    start = end + 1;
    const auto dash = line.find_first_not_of(' ');
    if (dash == std::string_view::npos || line.substr(dash, 2) != "- ") continue;
    line.remove_prefix(dash + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_skeleton_id(line.substr(0, colon))) continue;
    nodes.push_back({std::string(line.substr(0, colon)), text::strip(line.substr(colon + 1))});
  }
  if (nodes.empty())
    nodes = {{"P1", "第1部"}, {"V1_1", "第1部第1卷"}, {"A1_1_1", "第1部第1卷第1幕"}};
  return nodes;
}

ordered_json act_fields(ordered_json update) {
  update["narrative_goal"] = "示例：这一幕完成一次可感知的推进，具体内容待配置模型后生成。";
  update["plot_points"] = ordered_json::array({"示例情节要点一", "示例情节要点二"});
  update["key_characters"] = ordered_json::array({"示例人物"});
  update["key_locations"] = ordered_json::array({"示例地点"});
  update["emotional_arc"] = "示例：情绪从起点的平稳走向结尾的紧张。";
  return update;
}

std::string precise_fill(const domain::Prompt& prompt) {
  ordered_json updates = ordered_json::array();
  for (const SkeletonNode& node : skeleton_nodes(prompt.user())) {
    // "第1部第1卷第1幕，参考 3 章": the title is the part before the note.
    const std::string name = node.label.substr(0, node.label.find("，"));
    ordered_json update{{"node_id", node.id},
                        {"title", (name.empty() ? node.id : name) + "（示例）"},
                        {"description", "示例：这一段的目标与代价待配置模型后生成。"}};
    if (node.id[0] == 'A') {
      update["estimated_chapters"] = number_after(node.label, "参考", 1);
      update = act_fields(std::move(update));
      update["setup_for"] = ordered_json::array();
      update["payoff_from"] = ordered_json::array();
    }
    updates.push_back(std::move(update));
  }
  return compact_answer({{"node_updates", updates}});
}

std::string precise_repair(const domain::Prompt& prompt) {
  ordered_json updates = ordered_json::array();
  for (const SkeletonNode& node : skeleton_nodes(prompt.user())) {
    if (node.id[0] == 'A') updates.push_back(act_fields({{"node_id", node.id}}));
  }
  return compact_answer({{"node_updates", updates}});
}

std::string quick_macro(const domain::Prompt&) {
  ordered_json plan = parsed_intent(MockIntent::kMacroPlan);
  for (auto& part : plan["parts"]) {
    for (auto& volume : part["volumes"]) {
      for (auto& act : volume["acts"]) {
        act["estimated_chapters"] = act["suggested_chapter_count"];
        act["narrative_goal"] = act["narrative_arc"];
        act["core_conflict"] = act["conflicts"][0];
        act["emotional_turn"] = "从犹豫转向坚定。";
      }
    }
  }
  return compact_answer(plan);
}

std::string bible_all(const domain::Prompt&) {
  ordered_json answer = parsed_intent(MockIntent::kWorldbuilding);
  answer["characters"] = parsed_intent(MockIntent::kCharacters)["characters"];
  answer["locations"] = parsed_intent(MockIntent::kLocations)["locations"];
  ordered_json ordered;
  for (const char* key : {"worldbuilding", "characters", "locations", "style"})
    ordered[key] = answer[key];
  return compact_answer(ordered);
}

std::string act_chapters(const domain::Prompt& prompt) {
  const int count = std::min(number_after(prompt.user(), "恰好", 3), 200);
  ordered_json chapters = ordered_json::array();
  for (int number = 1; number <= count; ++number) {
    const std::string n = std::to_string(number);
    chapters.push_back(
        {{"number", number},
         {"title", "示例章节" + n},
         {"main_event", "示例：第" + n + "章推进本幕的一个主事件，具体内容待配置模型后生成。"},
         {"handoff_from_previous",
          number == 1 ? "示例：承接上一幕的结尾。" : "示例：承接上一章留下的问题。"},
         {"handoff_to_next",
          number == count ? "示例：把新的问题交给下一幕。" : "示例：把新的问题交给下一章。"},
         {"required_threads", ordered_json::array()},
         {"location_hint", ""},
         {"cast_hint", ""},
         {"thrill_type", ""},
         {"thrill_description", ""},
         {"foreshadow_action", "none"},
         {"foreshadow_detail", ""}});
  }
  return compact_answer({{"chapters", chapters}});
}

std::string chapter_preplan(const domain::Prompt&) {
  ordered_json plan;
  plan["opening_entry"] = "示例：从上一章结尾的处境切入。";
  plan["scene_transitions"] = ordered_json::array({{{"scene", "示例场景"},
                                                    {"location", "示例地点"},
                                                    {"cast", "示例人物"},
                                                    {"purpose", "示例：推进本章主事件。"}}});
  plan["key_dialogues"] = ordered_json::array({{{"speaker", "示例人物甲"},
                                                {"line", "示例：说明来意。"},
                                                {"reply", "示例：给出回应。"},
                                                {"purpose", "示例：交代本章的问题。"}}});
  plan["event_chain"] =
      ordered_json::array({{{"phase", "起"}, {"content", "示例：问题出现。"}},
                           {{"phase", "承"}, {"content", "示例：尝试应对。"}},
                           {{"phase", "转"}, {"content", "示例：局面变化。"}},
                           {{"phase", "合"}, {"content", "示例：留下新的问题。"}}});
  plan["character_decisions"] = ordered_json::array({{{"actor", "示例人物甲"},
                                                      {"decision", "示例：做出一个选择。"},
                                                      {"purpose", "示例：选择带来新的代价。"}}});
  plan["payoff_reversals"] = ordered_json::array({"示例：本章兑现一次小的回报。"});
  plan["protagonist_state_change"] = {{"处境", "示例：变化待生成"},
                                      {"关系", "示例：变化待生成"},
                                      {"认知", "示例：变化待生成"},
                                      {"情绪", "示例：变化待生成"}};
  return compact_answer(
      {{"chapter_plan", plan}, {"outline", "示例大纲：本章的具体内容待配置模型后生成。"}});
}

std::string next_act(const domain::Prompt& prompt) {
  const int number = number_after(prompt.user(), "请规划第", 0);
  return compact_answer(
      {{"title", number > 0 ? "第" + std::to_string(number) + "幕（示例）" : std::string("示例幕")},
       {"description", "示例：这一幕承接上一幕的结果，具体走向待配置模型后生成。"},
       {"suggested_chapter_count", 3},
       {"key_events", ordered_json::array({"示例事件一", "示例事件二"})},
       {"narrative_arc", "示例：从新的问题走向新的选择。"},
       {"conflicts", ordered_json::array({"示例：推进目标与承担代价之间的矛盾。"})}});
}

std::string beat_sheet(const domain::Prompt&) {
  ordered_json scenes = ordered_json::array();
  const char* names[] = {"一", "二", "三"};
  for (int index = 0; index < 3; ++index) {
    scenes.push_back({{"title", std::string("示例场景") + names[index]},
                      {"goal", std::string("示例：第") + names[index] + "场推进本章大纲的一部分。"},
                      {"pov_character", "示例人物甲"},
                      {"location", ""},
                      {"tone", ""},
                      {"estimated_words", 800},
                      {"transition_from_prev", index == 0 ? "" : "示例：承接上一场。"}});
  }
  return compact_answer({{"scenes", scenes}});
}

// The workflow graph's planner (its prompt adds the director-contract
// fields) gets no atoms: it then writes the whole outline as one beat, so a
// keyless graph run keeps the author's outline. The autopilot's reviewed
// split refuses an empty list and would stop the book, so it gets four
// neutral micro-beats.
std::string outline_partition(const domain::Prompt& prompt) {
  if (prompt.user().find("运行时导演合同字段") != std::string::npos) {
    return compact_answer({{"atoms", ordered_json::array()},
                           {"note", "示例：未配置模型，不拆分叙事单元，整章大纲作为一个单元。"}});
  }
  return mock_intent_answer(MockIntent::kOutlinePartition);
}

// An empty bridge: a keyless run writes the next beat without a seam block.
std::string beat_bridge(const domain::Prompt&) {
  return compact_answer(
      {{"active_scene",
        {{"location", ""}, {"characters_present", ordered_json::array()}, {"atmosphere", ""}}},
       {"narrative_momentum", ""},
       {"transition", {{"type", "emotion_continue"}, {"opening_line", ""}, {"carry_forward", ""}}},
       {"risk", ""},
       {"note", "示例：未配置模型，不推演节拍衔接。"}});
}

// An empty chapter bridge: a keyless run stores no invented hook or mood.
std::string chapter_bridge_extract(const domain::Prompt&) {
  return compact_answer({{"suspense_hook", ""},
                         {"emotional_residue", ""},
                         {"emotional_intensity", 5},
                         {"scene_state", ""},
                         {"character_positions", ""},
                         {"unfinished_actions", ""},
                         {"note", "示例：未配置模型，不提取章末桥段。"}});
}

// A seam that needs no attention: a keyless run rewrites no opening.
std::string chapter_bridge_check(const domain::Prompt&) {
  return compact_answer({{"score", 1.0},
                         {"issues", ordered_json::array()},
                         {"suggested_fix", ""},
                         {"note", "示例：未配置模型，不评估衔接。"}});
}

// Shorter than a usable rewrite, so the opening stays the author's.
std::string chapter_bridge_fix(const domain::Prompt&) { return "（示例）未配置模型，不改写开篇。"; }

// An empty analysis: a keyless run assembles its context without trigger
// words and binds no locations.
std::string scene_director(const domain::Prompt&) {
  return compact_answer({{"characters", ordered_json::array()},
                         {"locations", ordered_json::array()},
                         {"action_types", ordered_json::array()},
                         {"trigger_keywords", ordered_json::array()},
                         {"emotional_state", ""},
                         {"pov", nullptr},
                         {"performance_notes", nullptr},
                         {"atg", nullptr},
                         {"note", "示例：未配置模型，未做场记分析。"}});
}

// A data node is read by the context assembly and never sent to a model;
// should it be, it gets the neutral default.
std::string data_node(const domain::Prompt&) {
  return compact_answer({{"note", "示例：数据节点只供上下文装配读取，不发送给模型。"}});
}

std::string chapter_audit(const domain::Prompt&) {
  return compact_answer({{"overall_risk", "low"},
                         {"summary", "示例审计：未配置模型，未做实际审读。"},
                         {"risk_flags", ordered_json::array()},
                         {"rewrite_priorities", ordered_json::array()}});
}

std::string chapter_aftermath(const domain::Prompt&) {
  return compact_answer({{"summary", std::string(kSummaryProse)},
                         {"events", ordered_json::array({"示例事件：未配置模型，未做实际提取。"})},
                         {"state_delta", ordered_json::object()},
                         {"foreshadow_updates", ordered_json::array()},
                         {"triples", ordered_json::array()},
                         {"causal_edges", ordered_json::array()}});
}

// Loops stay empty: a sample question opened every chapter would pile up in
// every later prompt.
std::string emotion_ledger(const domain::Prompt&) {
  return compact_answer(
      {{"wounds", ordered_json::array({{{"description", "示例损失：未配置模型时的示例记录"},
                                        {"impact", "示例心境变化"}}})},
       {"boons", ordered_json::array({{{"description", "示例收获：未配置模型时的示例记录"},
                                       {"value", "示例价值"}}})},
       {"power_shifts", ordered_json::array({{{"from_state", "示例：变化前"},
                                              {"to_state", "示例：变化后"},
                                              {"trigger", "示例事件"}}})},
       {"open_loops", ordered_json::array()},
       {"resolved_loops", ordered_json::array()}});
}

// Deliberately not a chapter state: the contract refuses the extra keys, so
// a keyless extraction fails as a failed extraction instead of passing off
// an empty state (or sample characters) as what the chapter did.
std::string chapter_state_refusal(const domain::Prompt&) {
  return compact_answer(
      {{"示例", "未配置模型，未做章节状态提取。"}, {"note", "示例：配置模型后重新提取本章状态。"}});
}

// The delta's own shape with nothing in it (its contract admits no other
// key, so no sample mark): keyless, the memory engine learns nothing of a
// chapter no model read.
std::string memory_delta_sample(const domain::Prompt&) {
  return compact_answer({{"completed_beats", ordered_json::array()},
                         {"revealed_clues", ordered_json::array()},
                         {"fact_violations", ordered_json::array()}});
}

// No summary and no items: keyless, the sync stores the chapter's entry as a
// draft and records nothing the chapter did not say.
std::string narrative_sync_sample(const domain::Prompt&) {
  ordered_json answer = {{"示例", "未配置模型，未做章末叙事同步提取。"}};
  for (const char* key : {"relation_triples", "foreshadow_hints", "consumed_foreshadows",
                          "storyline_progress", "dialogues", "timeline_events", "causal_edges",
                          "character_mutations", "character_states"}) {
    answer[key] = ordered_json::array();
  }
  return compact_answer(answer);
}

std::string tension_diagnosis(const domain::Prompt&) {
  return compact_answer({{"diagnosis", "示例诊断：未配置模型，未做实际分析。"},
                         {"tension_level", "medium"},
                         {"missing_elements", ordered_json::array({"示例：待配置模型后分析"})},
                         {"suggestions", ordered_json::array({"示例：配置模型后重新诊断。"})}});
}

std::string chapter_ai_review(const domain::Prompt&) {
  const std::string_view suggestion = "示例：配置模型后重新执行 AI 审阅。";
  return compact_answer({{"status", "reviewed"},
                         {"score", 75},
                         {"summary", "示例审阅：未配置模型，只验证审阅结果的结构。"},
                         {"issues", ordered_json::array({ordered_json{
                                        {"severity", "suggestion"},
                                        {"location", "全文"},
                                        {"description", "示例：当前为未配置模型时的审阅结果。"},
                                        {"suggestion", suggestion}}})},
                         {"suggestions", ordered_json::array({suggestion})}});
}

// The consistency checks find nothing keyless: a sample may not invent issues.
template <const char* kListKey>
std::string review_check(const domain::Prompt&) {
  return compact_answer(
      {{kListKey, ordered_json::array()}, {"note", "示例：未配置模型，未做实际核对。"}});
}
constexpr char kInconsistencies[] = "inconsistencies";
constexpr char kConflicts[] = "conflicts";
constexpr char kGaps[] = "gaps";
constexpr char kMissedOpportunities[] = "missed_opportunities";

std::string workflow_improvement(const domain::Prompt&) {
  return compact_answer(
      {{"suggestions", ordered_json::array({"示例：配置模型后重新审稿，获取具体改进建议。"})},
       {"priority", "normal"}});
}

std::string review_suggestions(const domain::Prompt&) {
  return compact_answer(
      {{"suggestions", ordered_json::array({"示例：配置模型后重新审稿，获取具体修改建议。"})}});
}

// The anti-machine-prose fragments are put into other prompts; sent alone
// they get a marked note, not a chapter.
std::string fragment_note(const domain::Prompt&) {
  return "（示例）未配置模型：这是写作时注入的规则片段，单独发送不产生内容。";
}

std::string refactor_proposal(const domain::Prompt&) {
  return compact_answer({{"natural_language_suggestion", "示例：未配置模型，暂无修订提案。"},
                         {"suggested_mutations", ordered_json::array()},
                         {"suggested_tags", ordered_json::array()},
                         {"reasoning", "示例：配置模型后重新生成提案。"}});
}

// Events only ever name a prop of the candidate list; the mock names none.
std::string prop_events(const domain::Prompt&) { return "[]"; }

// Keyless, nothing judges a chapter's tension: the answer holds no number, so
// the chapter stays unscored instead of getting a made-up middle value.
std::string tension_score(const domain::Prompt&) {
  return "（示例）未配置模型：无法评估张力，本章不评分。";
}

// The length the chapter prompt asks for: "篇幅约 N 字" of the prose nodes,
// "目标约 N 字" of the desk's length rule; 0 when it names none.
int asked_chapter_length(const domain::Prompt& prompt) {
  const int asked = number_after(prompt.user(), "篇幅约", 0);
  if (asked > 0) return asked;
  return number_after(prompt.system() + "\n" + prompt.user(), "目标约", 0);
}

std::string chapter_prose(const domain::Prompt& prompt) {
  const int asked = std::min(asked_chapter_length(prompt), kLongestSampleChapter);
  std::string prose(kChapterProse);
  static const std::int64_t kSampleWords = text::count_words(kChapterProse);
  static const std::int64_t kFillerWords = text::count_words(kChapterFiller);
  for (std::int64_t words = kSampleWords; words < asked; words += kFillerWords) {
    prose += "\n\n";
    prose += kChapterFiller;
  }
  return prose;
}
// Keyless, a voice rewrite changes nothing: the audit's rewrite loop ends at
// once instead of replacing the chapter with sample prose.
std::string voice_rewrite(const domain::Prompt&) { return ""; }
// A beat written to the length its prompt asks ("篇幅约 N 字"), in one
// paragraph: the beats of a keyless chapter add up to the chapter's target,
// as a whole keyless chapter does, so it meets the length floor.
std::string passage_prose(const domain::Prompt& prompt) {
  const int asked = std::min(number_after(prompt.user(), "篇幅约", 0), kLongestSampleChapter);
  std::string prose(kPassageProse);
  static const std::int64_t kPassageWords = text::count_words(kPassageProse);
  static const std::int64_t kFillerWords = text::count_words(kChapterFiller);
  for (std::int64_t words = kPassageWords; words < asked; words += kFillerWords)
    prose += kChapterFiller;
  return prose;
}
std::string summary(const domain::Prompt&) { return std::string(kSummaryProse); }
std::string style_convention(const domain::Prompt&) { return std::string(kStyleConvention); }

// One neutral line in the sandbox node's shape: a line of dialogue only.
std::string dialogue_line(const domain::Prompt&) { return "示例台词：待配置模型后生成。"; }

std::string style_analysis(const domain::Prompt&) {
  return "句式：示例，待配置模型后分析。\n用词：示例，待配置模型后分析。\n修辞：示例，待配置模型后"
         "分析。\n"
         "视角：示例，待配置模型后分析。\n节奏：示例，待配置模型后分析。\n整体：这是未配置模型时的"
         "示例分析。";
}

std::string voice_baseline(const domain::Prompt&) {
  return "1. 稳定特征：示例，待配置模型后分析。\n2. 允许波动：示例，待配置模型后分析。\n"
         "3. 漂移信号：示例，待配置模型后分析。";
}

template <MockIntent kIntent>
std::string intent(const domain::Prompt&) {
  return mock_intent_answer(kIntent);
}

struct NodeRow {
  std::string_view node_key;
  std::string_view system_marker;  // a phrase of the node's system text, lower case
  std::string_view user_marker;    // "" or a phrase of its user text
  std::string (*answer)(const domain::Prompt&);
};

// Rows sharing a system phrase tell their nodes apart by the user text.
constexpr std::array kNodes = {
    NodeRow{"planning-precise-macro", "给定一副已经编号的部-卷-幕骨架", "【骨架节点】",
            precise_fill},
    NodeRow{"planning-precise-volume", "给定一副已经编号的部-卷-幕骨架", "【本次填写范围】",
            precise_fill},
    NodeRow{"planning-precise-repair", "检查一副部-卷-幕骨架的内容是否填写完整", "",
            precise_repair},
    NodeRow{"planning-quick-macro", "负责为整本书搭建宏观结构", "", quick_macro},
    NodeRow{"planning-act", "把长篇小说中的一幕拆成逐章计划", "", act_chapters},
    NodeRow{"planning-chapter-preplan", "七段式执行剧本", "", chapter_preplan},
    NodeRow{"continuous-planning-next-act", "长篇小说的连续规划", "", next_act},
    NodeRow{"planning-main-plot-option", "setup_main_plot_options_v1", "",
            intent<MockIntent::kMainPlotOptions>},
    NodeRow{"planning-plot-outline", "负责为新书写出剧情总纲", "",
            intent<MockIntent::kPlotOutline>},
    NodeRow{"bible-all", "故事圣经", "", bible_all},
    NodeRow{"bible-worldbuilding", "长篇小说的世界观架构师", "",
            intent<MockIntent::kWorldbuilding>},
    NodeRow{"bible-characters", "长篇小说的人物设计师", "", intent<MockIntent::kCharacters>},
    NodeRow{"bible-locations", "长篇小说的地图设计师", "", intent<MockIntent::kLocations>},
    NodeRow{"bible-style-convention", "长篇小说的文字总监", "", style_convention},
    NodeRow{"knowledge-initial", "初始故事知识", "", intent<MockIntent::kPremiseLock>},
    NodeRow{"beat-sheet-decomposition", "长篇小说的分场编辑", "", beat_sheet},
    NodeRow{"outline-beat-partition", "长篇中文小说的分镜编辑", "", outline_partition},
    NodeRow{"beat-cot-bridge", "长篇中文小说的节拍衔接编辑", "", beat_bridge},
    NodeRow{"chapter-bridge-extract", "长篇中文小说的章节衔接整理员", "", chapter_bridge_extract},
    NodeRow{"chapter-bridge-check", "长篇中文小说的连载审校", "", chapter_bridge_check},
    NodeRow{"chapter-bridge-fix", "长篇中文小说的修稿编辑", "", chapter_bridge_fix},
    NodeRow{"scene-director", "长篇中文小说的场景导演", "", scene_director},
    NodeRow{"lifecycle-phase-directives", "沙漏阶段指令数据节点", "", data_node},
    NodeRow{"beat-focus-instructions", "节拍写作指令数据节点", "", data_node},
    NodeRow{"anti-ai-chapter-audit", "专门识别读起来像机器生成的文字", "", chapter_audit},
    NodeRow{"chapter-aftermath", "长篇中文小说的连载记录员", "", chapter_aftermath},
    NodeRow{"emotion-ledger-extraction", "长篇小说的情绪账本记录员", "", emotion_ledger},
    NodeRow{"memory-extraction", "长篇小说的记忆整理员", "", memory_delta_sample},
    NodeRow{"chapter-state-extraction", "长篇小说的章节状态登记员", "", chapter_state_refusal},
    NodeRow{"chapter-narrative-sync", "长篇小说的章末叙事同步员", "", narrative_sync_sample},
    NodeRow{"prop-event-extraction", "长篇小说的道具档案员", "", prop_events},
    NodeRow{"tension-analysis-diagnosis", "长篇小说的节奏诊断师", "", tension_diagnosis},
    NodeRow{"chapter-ai-review", "你在做章节 ai 审阅", "", chapter_ai_review},
    NodeRow{"review-character-consistency", "核对一章正文里某位出场者的言行", "",
            review_check<kInconsistencies>},
    NodeRow{"review-timeline-consistency", "负责核对时间线", "", review_check<kConflicts>},
    NodeRow{"review-storyline-consistency", "负责检查进行中的故事线", "", review_check<kGaps>},
    NodeRow{"review-foreshadowing-usage", "负责检查已埋下的伏笔", "",
            review_check<kMissedOpportunities>},
    NodeRow{"review-improvement-suggestions", "把审稿发现的问题整理成修改建议", "",
            review_suggestions},
    NodeRow{"refactor-proposal-macro", "长篇小说的结构修订顾问", "", refactor_proposal},
    NodeRow{"tension-scoring", "长篇中文小说的张力评估员", "", tension_score},
    NodeRow{"chapter-generation-main", "长篇中文小说的主笔", "", chapter_prose},
    NodeRow{"chapter-prose-generation", "负责写出一章完整的正文", "", chapter_prose},
    NodeRow{"prose-from-script", "严格依照导演剧本写出本章正文", "", chapter_prose},
    NodeRow{"autopilot-stream-beat", "正在按节拍逐段写一章正文", "", passage_prose},
    NodeRow{"workflow-chapter-generation", "逐节拍执笔人", "", passage_prose},
    NodeRow{"voice-rewrite", "文风修订师", "", voice_rewrite},
    NodeRow{"scene-generation", "正在按节拍表逐场写作", "", passage_prose},
    NodeRow{"script-generation", "你是小说的导演", "", intent<MockIntent::kScript>},
    NodeRow{"chapter-summarizer", "为已经写完的章节做回看摘要", "", summary},
    NodeRow{"dialogue-generation", "替作者试写角色台词", "", dialogue_line},
    NodeRow{"workflow-dialogue-scene", "在工作流里写出一段场景对白", "", passage_prose},
    NodeRow{"workflow-review-improvement", "在工作流里汇总各项审稿报告", "", workflow_improvement},
    NodeRow{"summary-act", "给已经写完的一幕写回顾摘要", "", summary},
    NodeRow{"summary-volume", "给已经写完的一卷写回顾摘要", "", summary},
    NodeRow{"summary-part", "给已经写完的一部写回顾摘要", "", summary},
    NodeRow{"summary-checkpoint", "回顾一次最近的二十章", "", summary},
    NodeRow{"style-analysis", "style fingerprint", "", style_analysis},
    NodeRow{"voice-baseline-analysis", "style baseline", "", voice_baseline},
    NodeRow{"chapter-generation-basic", "负责按照大纲直接写出一整章小说", "", chapter_prose},
    NodeRow{"anti-ai-behavior-protocol", "【写作行为协议】", "", fragment_note},
    NodeRow{"anti-ai-allowlist-explain", "说明不同场景下哪些写法可以例外保留", "", fragment_note},
    NodeRow{"anti-ai-character-state-lock", "锁定人物在本章中的状态", "", fragment_note},
    NodeRow{"anti-ai-mid-generation-refresh", "【写作中途刷新】", "", fragment_note},
    NodeRow{"anti-ai-finale-enhancement", "【终章写作增强】", "", fragment_note},
};

// The row whose phrase comes first: a node names itself in its opening
// sentence, while blocks rendered into a system text later (a genre profile,
// a behaviour protocol) may quote other nodes' words.
const NodeRow* find_row(const domain::Prompt& prompt) {
  const std::string system = text::to_lower(prompt.system());
  const NodeRow* found = nullptr;
  std::size_t found_at = std::string::npos;
  for (const NodeRow& row : kNodes) {
    const std::size_t at = system.find(row.system_marker);
    if (at == std::string::npos || at >= found_at) continue;
    if (!row.user_marker.empty() && prompt.user().find(row.user_marker) == std::string::npos)
      continue;
    found = &row;
    found_at = at;
  }
  return found;
}

}  // namespace

std::optional<std::string_view> mock_node_of(const domain::Prompt& prompt) {
  const NodeRow* row = find_row(prompt);
  if (row == nullptr) return std::nullopt;
  return row->node_key;
}

std::string mock_node_answer(std::string_view node_key, const domain::Prompt& prompt) {
  for (const NodeRow& row : kNodes) {
    if (row.node_key == node_key) return row.answer(prompt);
  }
  return mock_intent_answer(MockIntent::kDefault);
}

}  // namespace vellumor::llm
