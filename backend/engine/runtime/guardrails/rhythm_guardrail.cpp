/*
 * Measures pacing by counting keywords and patterns, then lowers a score of 1.0 by the severities
 * of the findings. The rhythm check settles on one scene type, given or detected, and applies only
 * that type's tests. The macro check looks at the whole chapter: it finds the chapter number,
 * counts signs of resolution, authority, defeat and secrets, and holds early chapters to stricter
 * limits. Both draw on constant word lists and on patterns compiled once.
 */
#include "engine/runtime/guardrails/rhythm_guardrail.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "engine/runtime/guardrails/guardrail_text.h"
#include "engine/runtime/guardrails/surface_audit.h"

namespace vellumor::engine::guardrails {
namespace {

const Alternatives kActionKeywords = {"出剑", "挥刀", "拳",   "踢",   "斩",   "刺",   "挡",  "闪",
                                      "退",   "攻击", "防守", "反击", "冲锋", "对决", "搏杀"};
const Alternatives kRevealKeywords = {"真相", "秘密", "原来", "幕后", "隐藏", "真实身份",
                                      "坦白", "告白", "揭露", "揭露", "坦承"};
const Alternatives kMajorEventKeywords = {"决战", "大战", "攻城", "围剿", "天劫",
                                          "渡劫", "登基", "继位", "灭门", "屠城"};
const Alternatives kDailyLife = {"喝茶", "闲聊", "漫步", "赏花", "下棋", "午睡"};

const Alternatives kAuthorities = {"宗主", "掌门", "城主", "长老会", "执法堂"};
const Alternatives kRulings = {"亲临", "裁决", "宣布", "作证", "平反"};
const Alternatives kAntagonists = {"真凶", "长老", "靠山", "敌人", "对手", "谷梁", "西门"};
const Alternatives kExits = {"逃", "跪", "废", "逐出", "认输", "败露"};
// A sentence holding one of these is left out of the resolution and antagonist counts, as it tells
// of earlier events. "他已经彻底痊愈" therefore adds nothing, although 彻底 matches the resolution pattern.
const Alternatives kBackstory = {"三年前", "十年前", "当年", "此前", "曾经",
                                 "已经",   "早已",   "后来", "过去"};

struct PacePatterns {
  // Character shapes serve instead of real word classes: 的 plus one to three Han characters counts
  // as an adjective, and a Han character before 了, 着 or 过 counts as a verb.
  text::Regex adjective{"的[\\x{4e00}-\\x{9fff}]{1,3}"};
  text::Regex verb{"[\\x{4e00}-\\x{9fff}][了着过]"};
  text::Regex resolution{
      "(彻底|完全|当场|终于|真相大白|昭雪|平反|恢复(?:了)?身份|逐出宗门|废去修为|案件作罢)"};
  text::Regex secret{"(失传|核心长老|神识烙印|真凶|幕后|身份|本命|仙体|天道|灵根)"};
  text::Regex goal_chapter{"第\\s*(\\d+)\\s*章"};
};

// The function-local static compiles the patterns on first use, and C++ guarantees that this
// happens once even with several threads.
const PacePatterns& pace_patterns() {
  static const PacePatterns kPatterns;
  return kPatterns;
}

// Counts how many listed words occur at least once, not how often: ten uses of 出剑 still add 1.
std::size_t count_present(std::string_view text, const Alternatives& words) {
  return static_cast<std::size_t>(std::count_if(
      words.begin(), words.end(), [&](std::string_view word) { return contains(text, word); }));
}

// Byte ranges of the pieces between runs of sentence ends and line feeds.
std::vector<std::pair<std::size_t, std::size_t>> sentence_spans(std::string_view text) {
  static constexpr std::u32string_view kEnds = U"。！？!?\n";
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t start = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Decoding moves offset past the character, so its start is saved first; that is where a piece
    // ends.
    std::size_t at = offset;
    if (kEnds.find(text::decode_next(text, offset)) == std::u32string_view::npos) continue;
    // Adjacent ends such as ！？ have nothing between them and add no span.
    if (at > start) spans.emplace_back(start, at);
    start = offset;
  }
  // The tail is added even when empty, so the last span reaches the end of the text. "甲。乙" gives
  // (0,3) and (6,9); "甲。" gives (0,3) and (6,6).
  spans.emplace_back(start, text.size());
  return spans;
}

constexpr long long kSaturated = std::numeric_limits<long long>::max();

// Reads a whole number from loosely typed JSON. Values out of range are clamped and unreadable
// ones give nullopt, which lets the caller try its next source.
std::optional<long long> whole_number(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<unsigned long long>() > static_cast<unsigned long long>(kSaturated)) {
      return kSaturated;
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    double whole = std::trunc(number);
    // Casting a double beyond the range of long long is undefined, so the limits sit a little
    // inside 2^63, about 9.223e18.
    if (whole >= 9.2e18) return kSaturated;
    if (whole <= -9.2e18) return -kSaturated;
    return static_cast<long long>(whole);
  }
  if (!value.is_string()) return std::nullopt;
  std::u32string chars = text::to_u32(text::strip(value.get<std::string>()));
  std::size_t at = 0;
  bool negative = false;
  if (at < chars.size() && (chars[at] == U'+' || chars[at] == U'-')) negative = chars[at++] == U'-';
  if (at == chars.size()) return std::nullopt;
  long long number = 0;
  for (; at < chars.size(); ++at) {
    int digit = text::digit_value(chars[at]);
    // One stray character rejects the whole string, so "12a" gives nullopt and not 12.
    if (digit < 0) return std::nullopt;
    // The test comes before the multiplication, so the product cannot overflow. Once saturated,
    // the value stays so for the remaining digits.
    number = number > (kSaturated - digit) / 10 ? kSaturated : number * 10 + digit;
  }
  return negative ? -number : number;
}

}  // namespace

std::string RhythmViolation::type_name() const {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"action_bloat", "打斗场景臃肿"},
      {"reveal_rush", "揭秘场景仓促"},
      {"event_detour", "大事件跑偏"},
      {"general_pacing", "行文节奏（专业向）"}};
  auto found = kNames.find(violation_type);
  // An unlisted code is returned unchanged.
  return found == kNames.end() ? violation_type : found->second;
}

std::string RhythmGuardrail::detect_scene_type(std::string_view text) {
  double action = static_cast<double>(count_present(text, kActionKeywords));
  double reveal = 1.5 * static_cast<double>(count_present(text, kRevealKeywords));
  double major = 2.0 * static_cast<double>(count_present(text, kMajorEventKeywords));
  if (action == 0 && reveal == 0 && major == 0) return "default";
  // Ties go to the earlier test: three action words score 3.0, as do two reveal words at 1.5 each,
  // and the scene is treated as action.
  if (action >= reveal && action >= major) return "action";
  if (reveal >= major) return "reveal";
  return "major_event";
}

RhythmResult RhythmGuardrail::check(std::string_view text, std::string_view scene_type,
                                    std::optional<int>) const {
  std::string type = scene_type == "auto" ? detect_scene_type(text) : std::string(scene_type);
  RhythmResult result;
  auto& out = result.violations;
  if (type == "action") {
    auto pieces = cut_at(text, U"。！？\n");
    std::size_t long_pieces = static_cast<std::size_t>(std::count_if(
        pieces.begin(), pieces.end(),
        [](const std::string& piece) { return text::code_point_length(piece) > 40; }));
    // The share must exceed 30 percent: of 10 pieces, 3 long ones pass and 4 are reported.
    if (static_cast<double>(long_pieces) > 0.3 * static_cast<double>(pieces.size())) {
      out.push_back({"action_bloat", 0.6,
                     "打斗场景中" + std::to_string(long_pieces) + "句过长(>40字)，应更简洁",
                     "打斗场景用短句：动作→结果→反应，每句不超过30字"});
    }
    double adjectives = static_cast<double>(count_matches(pace_patterns().adjective, text));
    double verbs = static_cast<double>(count_matches(pace_patterns().verb, text));
    // With three verb matches or fewer the ratio is not judged. With four, three adjective matches
    // are enough to report.
    if (adjectives > 0.5 * verbs && verbs > 3) {
      out.push_back({"action_bloat", 0.5, "打斗场景形容词过多，动词密度不够",
                     "用动词替代形容词：不要'快速的攻击'，而是'剑锋破空而至'"});
    }
  } else if (type == "reveal") {
    // List order, not position in the text, picks the keyword to measure, because the loop stops
    // after the first one found. Reordering the list can change the result.
    for (auto keyword : kRevealKeywords) {
      std::size_t at = text::find_text(text, keyword);
      if (at == std::string_view::npos) continue;
      if (code_points_before(text, at) < 50) {
        out.push_back({"reveal_rush", 0.7, "揭秘场景缺乏铺垫，真相来得太突然",
                       "揭秘前应有50字以上的情绪铺垫：犹豫、挣扎、回忆"});
      }
      break;
    }
  } else if (type == "major_event") {
    // The major-event word is tested here as well because a caller can name this type directly,
    // without detection having found one.
    if (contains_any(text, kDailyLife) && contains_any(text, kMajorEventKeywords)) {
      out.push_back({"event_detour", 0.5, "大事件场景中出现了日常描写，影响节奏",
                     "大事件场景应聚焦核心事件，日常描写放到过渡段落"});
    }
  } else {
    auto [penalty, hint] = default_scene_rhythm_penalty(text);
    // The sparse-punctuation penalty of 0.05 just reaches this limit on its own and gives severity
    // 0.1575. The largest penalty, 0.38, gives 1.197.
    if (penalty >= 0.05) {
      out.push_back({"general_pacing", std::min(1.35, penalty * 3.15),
                     "通用叙事节奏偏重正文块：" + hint,
                     "尝试拆段、穿插对白/小动作、在长段中埋入显性转折或疑点，避免匀速说明。"});
    }
  }
  double severities = 0.0;
  for (const auto& violation : out) severities += violation.severity;
  // Both action findings together cost 0.15 * 1.1, leaving 0.835.
  result.score = out.empty() ? 1.0 : std::max(0.0, 1.0 - 0.15 * severities);
  return result;
}

std::optional<long long> MacroPacingGuardrail::chapter_number(std::string_view chapter_goal,
                                                              const nlohmann::json& scene_info) {
  if (scene_info.is_object()) {
    for (const char* key : {"chapter_number", "chapter", "number"}) {
      auto found = scene_info.find(key);
      if (found == scene_info.end() || found->is_null()) continue;
      // A value that cannot be read does not end the search: {"chapter_number": "abc", "chapter":
      // 7} gives 7.
      if (auto number = whole_number(*found)) return number;
    }
  }
  if (auto match = pace_patterns().goal_chapter.search(chapter_goal))
    return whole_number(match->group(1));
  return std::nullopt;
}

MacroPacingResult MacroPacingGuardrail::check(std::string_view text, std::string_view chapter_goal,
                                              const nlohmann::json& scene_info) const {
  MacroPacingResult result;
  auto chapter = chapter_number(chapter_goal, scene_info);
  // A text this short is not judged; it keeps the score of 1.0 and has no findings.
  if (text::code_point_length(text::strip(text)) < 80) return result;

  const auto& p = pace_patterns();
  // The resolution words hold no sentence end, so the matches in the whole
  // text are those of its sentences: one pass, counted outside backstory.
  std::size_t resolution = 0;
  std::size_t antagonist = 0;
  auto resolutions = p.resolution.find_spans(text);
  std::size_t next_resolution = 0;
  for (const auto& [begin, end] : sentence_spans(text)) {
    std::string_view piece = text.substr(begin, end - begin);
    // Decides for the entire sentence whether its resolution and antagonist matches count.
    bool counted = !text::is_blank(piece) && !contains_any(piece, kBackstory);
    // Walks matches and sentences together, both in text order. Matches in a skipped sentence must
    // still be consumed, or they would be credited to the next sentence that counts.
    for (; next_resolution < resolutions.size() && resolutions[next_resolution].begin < end;
         ++next_resolution) {
      if (counted) ++resolution;
    }
    // Searching within one sentence keeps an antagonist from being paired with an exit word in
    // another.
    if (counted) antagonist += lazy_chain_matches(piece, {kAntagonists, kExits}).size();
  }
  // The authority and secret counts cover the full text, backstory sentences included.
  std::size_t authority = lazy_chain_matches(text, {kAuthorities, kRulings}).size();
  std::size_t secrets = count_matches(p.secret, text);

  auto& out = result.violations;
  // An unknown chapter or a number of 0 goes to the other branch, with its higher limits. The
  // early tests are independent, so one chapter can trigger all three.
  if (chapter && *chapter != 0 && *chapter <= EARLY_CHAPTER_LIMIT) {
    // Two resolutions suffice when an authority's ruling backs them; without one it takes three.
    if (resolution >= 3 || (resolution >= 2 && authority >= 1)) {
      out.push_back({"early_full_resolution", 0.22,
                     "开篇章节出现过多终局式解决信号，主线债务可能被提前结清",
                     "保留证据缺口、代价或反噬；把平反/昭雪拆成阶段性胜利"});
    }
    if (secrets >= 3 && resolution >= 1) {
      out.push_back({"reveal_overload", 0.16, "重大秘密与解决动作同章密集出现，读者期待缓冲不足",
                     "同章只揭一层秘密，其余改成误导、疑点或未验证线索"});
    }
    if (antagonist >= 2 && resolution >= 1) {
      out.push_back({"antagonist_exits_too_cleanly", 0.14,
                     "对抗方在早期过快败退或出局，后续压力源可能塌陷",
                     "让对手付出局部代价但保留反扑资源、同盟或未公开筹码"});
    }
  } else if (resolution >= 5 && secrets >= 6) {
    out.push_back({"macro_payoff_congestion", 0.12, "单章解决与揭秘信号过密，可能形成主线拥堵",
                   "把部分结果延后到下一章，用余波、代价或新问题承接"});
  }
  double severities = 0.0;
  for (const auto& violation : out) severities += violation.severity;
  // Three early findings add up to 0.52 and are capped at 0.36, which gives the lowest score,
  // 0.64. The later-chapter finding leaves 0.88.
  result.score = std::max(0.0, 1.0 - std::min(0.36, severities));
  return result;
}

}  // namespace vellumor::engine::guardrails
