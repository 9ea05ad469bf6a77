/*
 * Finds likely names, scene kinds, mood, actions and tensions in a beat by pattern and keyword,
 * and phrases them as guidance for the beat that follows. analyze_beat_context produces the
 * BeatContext that the other steps consume: generate_coherence_instructions turns one into prompt
 * blocks, and check_coherence_between_beats compares two and reports breaks. The labels are
 * compared as plain strings, so a label in the tables must stay identical to the one tested in the
 * checks. The location directive stands apart and works from two place names and a transition
 * graph.
 */
#include "application/chapter_craft/services/beat_coherence.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "domain/character_state/action_transition_graph.h"

namespace vellumor::application::chapter_craft {
namespace {

// Each pattern takes the longest run of two to four ideographs that its lookahead accepts. The
// lookahead consumes nothing, so the span ends before the word that triggered the match.
struct NamePatterns {
  text::Regex speech{R"([\x{4E00}-\x{9FA5}]{2,4}(?=：|说|问|道|喊|叫|答|问道|说道|喝道))"};
  text::Regex movement{R"([\x{4E00}-\x{9FA5}]{2,4}(?=走了进来|走了出去|站起身|坐下|进来|出去))"};
  text::Regex thought{R"([\x{4E00}-\x{9FA5}]{2,4}(?=心想|暗想|想到|觉得|认为))"};
};

bool coherence_is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }
bool coherence_ends_clause(char32_t c) {
  return c == U'，' || c == U'。' || c == U'！' || c == U'？';
}

// Runs of two to four Han characters (the longest first) whose clause ends,
// within twenty characters, at a mark followed by 他, 她 or 它: the clause's
// subject. Scanned by hand because a pattern would look ahead twenty
// characters from every run of every length; the next clause end of each
// position is known in one pass from the back.
std::vector<text::RegexSpan> pronoun_clause_spans(std::string_view text) {
  // Characters are decoded once and kept beside their byte offsets: the scan below counts in
  // characters, while the spans it returns are byte positions into the text.
  std::vector<char32_t> chars;
  std::vector<std::size_t> offsets;
  for (std::size_t offset = 0; offset < text.size();) {
    offsets.push_back(offset);
    chars.push_back(text::decode_next(text, offset));
  }
  offsets.push_back(text.size());
  const std::size_t n = chars.size();
  // next_end[i]: the first clause mark or line feed at or after i (n if none).
  std::vector<std::size_t> next_end(n + 1, n);
  // Filled from the back, since each entry may copy the one after it; the extra entry at n ends
  // that chain. A line feed is recorded like a mark but is refused in clause_ahead, so no clause
  // reaches across a line.
  for (std::size_t i = n; i-- > 0;)
    next_end[i] = (coherence_ends_clause(chars[i]) || chars[i] == U'\n') ? i : next_end[i + 1];
  const auto clause_ahead = [&](std::size_t at) {
    const std::size_t end = next_end[at];
    // The distance may be 0 to 20 characters, and a character must follow the mark. In "李明，他" the
    // run of two ends at index 2, which is the mark itself, and index 3 holds 他, so 李明 is
    // accepted.
    if (end == n || end - at > 20 || !coherence_ends_clause(chars[end]) || end + 1 >= n)
      return false;
    const char32_t next = chars[end + 1];
    return next == U'他' || next == U'她' || next == U'它';
  };
  std::vector<text::RegexSpan> spans;
  for (std::size_t p = 0; p < n;) {
    std::size_t run = 0;
    while (run < 4 && p + run < n && coherence_is_han(chars[p + run])) ++run;
    std::size_t length = 0;
    // A run shorter than two never enters this loop, leaving length at 0, and the scan then moves
    // on by a single character. After a hit it jumps past the whole run, so the spans never
    // overlap.
    for (std::size_t tried = run; tried >= 2; --tried) {
      if (clause_ahead(p + tried)) {
        length = tried;
        break;
      }
    }
    if (length == 0) {
      ++p;
      continue;
    }
    spans.push_back(text::RegexSpan{offsets[p], offsets[p + length]});
    p += length;
  }
  return spans;
}

const NamePatterns& name_patterns() {
  // The function-local static compiles the patterns on first use, and the language makes that
  // initialisation happen once even when threads race for it.
  static const NamePatterns kPatterns;
  return kPatterns;
}

// A text searched for many short keywords: a keyword whose first character
// does not occur in the text is skipped without a scan, which spares most
// of the scans of a beat against the keyword tables.
class KeywordText {
 public:
  // Only a view is kept, so the text must outlive this object; the set holds the distinct
  // characters that has() tests before it scans.
  explicit KeywordText(std::string_view text) : text_(text) {
    for (std::size_t offset = 0; offset < text.size();)
      present_.insert(text::decode_next(text, offset));
  }
  bool has(std::string_view word) const {
    // An empty word counts as found, and returning here also keeps decode_next from being asked
    // for a character that is not there.
    if (word.empty()) return true;
    std::size_t offset = 0;
    if (present_.count(text::decode_next(word, offset)) == 0) return false;
    return text::find_text(text_, word) != std::string_view::npos;
  }
  bool has_any(const std::vector<std::string_view>& words) const {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return has(word); });
  }
  bool has_any_of_list(const std::vector<std::string>& words) const {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& word) { return has(word); });
  }

 private:
  std::string_view text_;
  std::unordered_set<char32_t> present_;
};

bool listed_in(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

struct KeywordRow {
  const char* label;
  std::vector<std::string_view> keywords;
};

// Every row is tested, so a text can carry several kinds: one naming both 街道 and 客栈 gets "室外、商业",
// in the order of the rows.
const KeywordRow kSceneKinds[] = {
    {"室内", {"房间", "屋子", "大厅", "书房", "卧室", "客厅"}},
    {"室外", {"街道", "广场", "花园", "田野", "山路", "河边", "桥头"}},
    {"战斗", {"战场", "竞技场", "比武场", "城头", "屋顶"}},
    {"商业", {"商店", "市场", "商铺", "摊位", "客栈", "酒楼", "茶馆"}},
};

// Row order is priority here, because analysis stops at the first row that matches. A text with
// both 危险 and 开心 is 紧张, never 欢快.
const KeywordRow kMoods[] = {
    {"紧张", {"紧张", "危机", "危险", "惊恐", "恐惧", "害怕"}},
    {"激烈", {"激烈", "战斗", "打斗", "冲突", "争执", "愤怒"}},
    {"温馨", {"温馨", "温暖", "关爱", "温情", "甜蜜", "幸福"}},
    {"悲伤", {"悲伤", "难过", "痛苦", "绝望", "失落", "哀伤"}},
    {"悬疑", {"疑惑", "困惑", "神秘", "未知", "谜团", "谜题"}},
    {"欢快", {"开心", "快乐", "欢喜", "愉快", "兴奋", "高兴"}},
};

// Used only when no mood keyword matched. "平静" is no label in kMoods, so for analysed beats the 平静
// to 紧张 check in check_coherence_between_beats depends on the "sensory" focus giving exactly this
// text.
std::string mood_of_focus(std::string_view focus) {
  if (focus == "action") return "激烈";
  if (focus == "dialogue") return "交流";
  if (focus == "emotion") return "情绪化";
  if (focus == "suspense") return "悬疑";
  if (focus == "sensory") return "平静";
  return "中性";
}

}  // namespace

BeatCoherenceEnhancer::BeatCoherenceEnhancer()
    : scene_transition_words_{"来到",   "进入",     "走出",     "离开", "到达",       "前往",
                              "转眼间", "与此同时", "就在这时", "突然", "另一个地方", "别处"},
      mood_transition_words_{"但是", "然而", "突然", "没想到", "意外地",
                             "不料", "谁知", "转折", "变化"},
      time_progression_words_{"过了一会儿", "片刻后",       "很快",  "随即",
                              "与此同时",   "就在这个时候", "不久后"} {}

std::vector<std::string> BeatCoherenceEnhancer::extract_character_names(
    std::string_view text) const {
  static const std::vector<std::string_view> kNotNames = {"什么", "怎么", "那个", "这个", "哪里",
                                                          "时候", "事情", "问题", "情况"};
  const NamePatterns& patterns = name_patterns();
  std::vector<std::pair<std::size_t, std::string>> found;
  std::vector<std::vector<text::RegexSpan>> matches;
  for (const text::Regex* pattern : {&patterns.speech, &patterns.movement, &patterns.thought}) {
    matches.push_back(pattern->find_spans(text));
  }
  matches.push_back(pronoun_clause_spans(text));
  for (const auto& spans : matches) {
    for (const auto& span : spans) {
      std::string run(text.substr(span.begin, span.end - span.begin));
      // The whole run has to equal a listed word to be dropped; a longer run that merely contains
      // 什么 is kept.
      if (std::find(kNotNames.begin(), kNotNames.end(), run) != kNotNames.end()) continue;
      found.emplace_back(span.begin, std::move(run));
    }
  }
  // The spans arrive grouped by pattern, so they are sorted by byte offset to restore reading
  // order. Stability keeps the pattern order for spans starting at the same place: speech,
  // movement, thought, then pronoun clause.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto& [offset, name] : found) {
    if (!listed_in(names, name)) names.push_back(std::move(name));
  }
  return names;
}

BeatContext BeatCoherenceEnhancer::analyze_beat_context(std::string_view text,
                                                        std::string_view focus) const {
  BeatContext context;
  context.characters = extract_character_names(text);
  const KeywordText words(text);
  std::vector<std::string> kinds;
  for (const auto& row : kSceneKinds) {
    if (words.has_any(row.keywords)) kinds.emplace_back(row.label);
  }
  context.scene = kinds.empty() ? std::string("未知场景") : text::join(kinds, "、");
  // The lowered copy needs a name of its own because KeywordText only views it.
  const std::string lowered = text::to_lower(text);
  const KeywordText lowered_words(lowered);
  for (const auto& row : kMoods) {
    if (lowered_words.has_any(row.keywords)) {
      context.mood = row.label;
      break;
    }
  }
  if (context.mood.empty()) context.mood = mood_of_focus(focus);
  if (words.has_any({"：", "说", "问"})) context.ongoing_actions.emplace_back("对话进行中");
  if (words.has_any({"正在", "开始", "继续", "接着", "然后"}))
    context.ongoing_actions.emplace_back("动作进行中");
  if (words.has_any({"想", "思考", "考虑"})) context.ongoing_actions.emplace_back("思考进行中");
  // With this default, and those for scene and mood, an analysed context has these three fields
  // filled, so its scene, mood and action blocks always appear in the instructions. Characters and
  // tensions may stay empty.
  if (context.ongoing_actions.empty()) context.ongoing_actions.emplace_back("正常叙述");
  if (words.has_any({"？", "什么", "怎么"})) context.unresolved_tensions.emplace_back("存在疑问");
  if (words.has_any({"但是", "然而", "虽然", "尽管", "矛盾", "冲突"}))
    context.unresolved_tensions.emplace_back("存在冲突");
  if (words.has_any({"突然", "不料", "意外", "变故"}))
    context.unresolved_tensions.emplace_back("情节中断");
  return context;
}

std::string BeatCoherenceEnhancer::generate_coherence_instructions(std::string_view,
                                                                   std::string_view,
                                                                   const BeatContext& prev,
                                                                   int beat_index,
                                                                   int total_beats) const {
  std::vector<std::string> blocks;
  // beat_index counts from 0 and is shown from 1: index 1 of 5 reads "第2/5节拍". Each block ends in
  // a line feed and the join adds another, which leaves a blank line between blocks.
  if (beat_index > 0) {
    blocks.push_back("【连贯性基础要求】\n1. 作为本章第" + std::to_string(beat_index + 1) + "/" +
                     std::to_string(total_beats) +
                     "节拍，必须与前面的内容保持连贯\n2. 延续上文的叙事节奏和语言风格\n");
  }
  if (!prev.characters.empty()) {
    blocks.push_back("【角色连贯指导】\n1. 已出现的角色：" + text::join(prev.characters, "、") +
                     "\n2. 保持这些角色的性格、说话方式和情绪状态与前文一致\n3. "
                     "角色的行为动机须与前文保持连贯\n");
  }
  if (!prev.scene.empty()) {
    blocks.push_back(
        "【场景连贯指导】\n1. 当前场景：" + prev.scene +
        "\n2. 场景如有变化，须写出合理的过渡\n3. 同一场景中的物件、光线与声响保持一致\n");
  }
  if (!prev.mood.empty()) {
    blocks.push_back("【情绪连贯指导】\n1. 当前情绪氛围：" + prev.mood +
                     "\n2. 情绪变化应循序渐进\n3. 情绪如需转折，须有合理的过渡\n");
  }
  if (!prev.ongoing_actions.empty()) {
    blocks.push_back("【动作连贯指导】\n1. 进行中的动作：" +
                     text::join(prev.ongoing_actions, "、") +
                     "\n2. 先处理这些尚未完成的动作或对话\n3. 新动作的引入须符合情节发展\n");
  }
  // The first position is tested before the last, so a chapter with a single beat gets the opening
  // guidance and not the closing one.
  if (beat_index == 0) {
    blocks.emplace_back(
        "【开篇节拍指导】\n1. 为本节拍的重点做好铺垫\n2. 建立场景、人物与处境\n3. "
        "为后续内容留出空间\n");
  } else if (beat_index == total_beats - 1) {
    blocks.emplace_back(
        "【结尾节拍指导】\n1. 写出完整的段落收尾\n2. 收束当前线索，给读者满足感\n3. "
        "为下一章留下钩子，但不引入新情节\n");
  } else {
    blocks.emplace_back(
        "【中间节拍指导】\n1. 作为承上启下的节拍推进情节\n2. 为后续内容做好准备\n3. "
        "保持叙事节奏\n");
  }
  return text::join(blocks, "\n");
}

std::vector<CoherenceIssue> BeatCoherenceEnhancer::check_coherence_between_beats(
    std::string_view prev_text, std::string_view current_text, const BeatContext& prev,
    const BeatContext& current) const {
  std::vector<CoherenceIssue> issues;
  // When no name was recognised in the current beat, nobody is reported as gone; otherwise each
  // missing name gives its own issue.
  if (!current.characters.empty()) {
    for (const auto& name : prev.characters) {
      if (!listed_in(current.characters, name)) {
        issues.push_back(
            {"character_disappearance", "角色'" + name + "'突然消失，缺乏合理解释", "medium", 0});
      }
    }
  }
  // Scenes are compared as whole joined labels, so going from "室内" to "室内、商业" already counts as a
  // change. One transition word anywhere in the current text is enough to accept it, and an
  // unknown previous scene gives nothing to jump from.
  if (prev.scene != current.scene && prev.scene != "未知场景" &&
      !KeywordText(current_text).has_any_of_list(scene_transition_words_)) {
    issues.push_back(
        {"scene_jump", "从'" + prev.scene + "'到'" + current.scene + "'缺乏过渡", "high", 0});
  }
  // The pairs are directed: 紧张 to 欢快 is checked, 欢快 to 紧张 is not. At most one pair can equal the
  // two moods, hence the break after a match.
  static const std::pair<const char*, const char*> kAbruptShifts[] = {
      {"温馨", "激烈"}, {"平静", "紧张"}, {"欢快", "悲伤"}, {"紧张", "欢快"}};
  for (const auto& [from, to] : kAbruptShifts) {
    if (prev.mood == from && current.mood == to) {
      if (!KeywordText(current_text).has_any_of_list(mood_transition_words_)) {
        issues.push_back({"mood_shift",
                          "情绪从'" + prev.mood + "'突变到'" + current.mood + "'缺乏过渡", "medium",
                          0});
      }
      break;
    }
  }
  const bool prev_dialogue = listed_in(prev.ongoing_actions, "对话进行中");
  const bool current_dialogue = listed_in(current.ongoing_actions, "对话进行中");
  // Reported only if the previous text has none of these closing marks anywhere, not merely at its
  // end. The position is that text's length in characters, the seam itself; the other issues carry
  // 0.
  if (prev_dialogue && !current_dialogue &&
      !KeywordText(prev_text).has_any({"。", "！", "？", "…"})) {
    issues.push_back({"dialogue_interruption", "对话突然中断，缺乏自然的结束", "high",
                      static_cast<int>(text::code_point_length(prev_text))});
  }
  return issues;
}

std::string BeatCoherenceEnhancer::build_atg_transition_directive(
    std::string_view prev_location, std::string_view current_location,
    const domain::ActionTransitionGraph* graph) const {
  // Both names are trimmed before they are compared or looked up, so surrounding blanks can't turn
  // the same place into a move.
  const std::string previous = text::strip(prev_location);
  const std::string current = text::strip(current_location);
  if (graph == nullptr || current.empty() || previous.empty()) return "";
  if (previous == current) {
    return "【空间锁定】维持当前微观场景「" + current +
           "」，禁止在无过渡描写下切换空间；在场道具与环境须与该坐标一致。\n";
  }
  if (const auto edge = graph->get_transition_path(previous, current)) {
    const std::string triggers = edge->trigger_characters.empty()
                                     ? std::string("视点角色")
                                     : text::join(edge->trigger_characters, "、");
    return "【强制物理过渡】本节拍必须以可观察的动作完成空间转移。执行者：" + triggers +
           "；动作锚点：" + edge->required_action + "；路径：「" + previous + "」→「" + current +
           "」。禁止瞬移。\n";
  }
  // A pair without an edge still yields a directive, so an empty result means only a null graph or
  // a blank location.
  return "【拓扑告警】登记的 ATG 中未找到「" + previous + "→" + current +
         "」的过场边；请补充合理过渡描写，禁止凭空切换场景。\n";
}

}  // namespace vellumor::application::chapter_craft
