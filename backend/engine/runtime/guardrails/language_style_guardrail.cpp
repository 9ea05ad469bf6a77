/*
 * Scores Chinese prose for machine-sounding phrasing and lists the offending passages. check()
 * runs four families of rules in a fixed order, with regular expressions for most and hand-written
 * linear scans for two patterns whose gaps have no length limit. Matches become violations
 * carrying a code, a severity and a suggestion; the severities and a separate surface penalty are
 * then taken off 1.0. The compiled patterns and lookup tables are function-local statics, built on
 * first use and only read afterwards. Display names and rewriting strategies are looked up from
 * the violation's code.
 */
#include "engine/runtime/guardrails/language_style_guardrail.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "engine/runtime/guardrails/guardrail_text.h"
#include "engine/runtime/guardrails/surface_audit.h"

namespace vellumor::engine::guardrails {
namespace {

// The label is spliced into the suggestion text, so it must read as a noun phrase after 避免 or
// before 可以用.
struct LabelledPattern {
  text::Regex pattern;
  std::string label;
};

// Order within the lists matters: findings come out in it, and two lists have a hand-written scan
// slotted in at a fixed index.
struct StylePatterns {
  std::vector<LabelledPattern> eight_legs;
  std::vector<text::Regex> similes;
  std::vector<LabelledPattern> over_rational;  // the perspective pattern is scanned separately
  std::vector<LabelledPattern> detours;
};

// The lambda compiles the expressions on the first call; concurrent first callers wait for that
// one initialization.
const StylePatterns& patterns() {
  static const StylePatterns kPatterns = [] {
    StylePatterns p;
    auto add = [](std::vector<LabelledPattern>& into, std::string_view pattern, std::string label) {
      into.push_back({text::Regex(pattern), std::move(label)});
    };
    // Short gaps limit the rule to tight enumerations: 首先要吃饭，其次睡觉，最后出门 has gaps of 4 and 3
    // characters and matches.
    add(p.eight_legs, "首先.{0,10}其次.{0,10}最后", "八股文三段式");
    add(p.eight_legs, "第一.{0,10}第二.{0,10}第三", "八股文三段式");
    add(p.eight_legs, "先是.{0,10}随后.{0,10}(最终|最后|终于)", "八股文三段式(先是/随后/最终)");
    add(p.eight_legs, "先是.{0,8}接着.{0,8}(然后|最后)", "八股文三段式(先是/接着/然后)");
    add(p.eight_legs, "起初.{0,10}后来.{0,10}(最终|最后|终于)", "八股文三段式(起初/后来/最终)");
    // The entries up to this one hold indexes 0 to 5. check() runs the 不仅 scan on reaching index
    // 6, so adding or removing an entry above moves that finding in the output.
    add(p.eight_legs, "一方面.{0,10}另一方面", "八股文两面式");
    // Index 6 (不仅…而且…更) is scanned without backtracking; see below.
    add(p.eight_legs, "总体而言|综上所述|总而言之", "八股文总结式");
    add(p.eight_legs, "从.{1,8}角度(来看|来说)", "八股文分析式");
    add(p.eight_legs, "这体现了|这反映了|这表明了", "八股文解读式");
    for (auto pattern :
         {"像.{1,6}一样.{2,8}", "仿佛.{1,6}一般.{2,8}", "犹如.{1,6}般", "如同.{1,4}似.{1,4}"}) {
      p.similes.emplace_back(pattern);
    }
    add(p.over_rational, "(分析|评估|判断|权衡|考量).{0,6}(自己的|对方的|当前的)",
        "情绪场景中的理性分析");
    add(p.over_rational, "(意识到|认识到|体会到).{0,10}(重要性|关键性|必要性)", "感悟式理性总结");
    // Index 2 of this list; check() emits the perspective findings just before it.
    add(p.over_rational, "(内心深处|心底).{0,10}(明白|清楚|知道).{0,10}(必须|应该|需要)",
        "内心独白式说教");
    add(p.over_rational, "(评估|分析|计算|衡量).{0,10}(投入|回报|成本|收益|风险)",
        "商业分析式理性");
    add(p.over_rational,
        "(开始|试图|试着).{0,6}(分析|评估|判断|权衡|考量).{0,15}(关系|感情|情感|局面)",
        "情绪场景中突然理性分析");
    add(p.detours, "不由自主地.{2,10}了一种.{2,10}的.{2,10}感觉", "感受拐弯描写");
    add(p.detours, "仿佛.{2,8}般地.{2,8}着.{2,8}的.{2,8}", "多重修饰拐弯");
    add(p.detours, "一种无法(言说|形容|描述|言喻).{0,10}的.{2,10}", "无法言说式拐弯");
    add(p.detours, "在.{2,6}(之中|之间|之内).{2,10}的.{2,10}", "嵌套结构拐弯");
    add(p.detours, "一种.{2,8}的.{2,8}的.{2,8}(感觉|感受|情绪|冲动)", "多重定语拐弯");
    add(p.detours, "(从|自).{2,8}(涌上|升起|产生|袭来).{0,8}(的|着).{0,8}(感觉|感受|冲动)",
        "来源式拐弯描写");
    return p;
  }();
  return kPatterns;
}

// One match with its text.
using Found = std::vector<std::string>;

// Copies the bytes out of the view, so a finding stays valid after the caller's text is gone.
Found texts_of(std::string_view text, const std::vector<Span>& spans) {
  Found found;
  for (const auto& span : spans) found.emplace_back(text.substr(span.begin, span.end - span.begin));
  return found;
}

Found regex_texts(std::string_view text, const text::Regex& pattern) {
  Found found;
  for (const auto& match : pattern.find_spans(text))
    found.emplace_back(text.substr(match.begin, match.end - match.begin));
  return found;
}

// The end of the last of 思考/审视/看待 starting 0 to 10 characters after
// `from` in the same line (a greedy ".{0,10}" before the group), or npos.
std::size_t perspective_tail(std::string_view text, std::size_t from) {
  static constexpr std::string_view kVerbs[] = {"思考", "审视", "看待"};
  // Later hits overwrite earlier ones, which gives the greedy choice: for 思考并审视 right after
  // `from`, 思考 fits at 0 skipped characters and 审视 at 3, so the end of 审视 is returned.
  std::size_t best = std::string_view::npos;
  std::size_t at = from;
  // The bound on `at` keeps substr() from throwing, which it does for a start past the end.
  for (int skipped = 0; skipped <= 10 && at <= text.size(); ++skipped) {
    for (auto verb : kVerbs) {
      if (text.substr(at, verb.size()) == verb) {
        best = at + verb.size();
        break;
      }
    }
    // The gap may not cross a line feed, so the walk ends here before decode_next() moves `at` on
    // by one code point.
    if (at >= text.size() || text[at] == '\n') break;
    text::decode_next(text, at);
  }
  return best;
}

// "(从.*?的角度|站在.*?立场).{0,10}(思考|审视|看待)", scanned line by line in
// linear time: for each opening word, the nearest closing word that the verb
// group can follow is the lazy match's choice.
Found perspective_matches(std::string_view text) {
  struct Arm {
    std::string_view open;
    std::string_view close;
  };
  static constexpr Arm kArms[] = {{"从", "的角度"}, {"站在", "立场"}};
  Found found;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    // The view begins at byte 0 rather than at line_start, so offsets found in it are also offsets
    // into `text`, while searches still stop at the line's end.
    std::string_view line = text.substr(0, line_end);
    // Usable closings per arm: (closing start, match end), in text order.
    std::vector<std::pair<std::size_t, std::size_t>> closings[2];
    for (int arm = 0; arm < 2; ++arm) {
      for (std::size_t at = text::find_text(line, kArms[arm].close, line_start);
           at != std::string_view::npos; at = text::find_text(line, kArms[arm].close, at + 1)) {
        // A closing word with no verb in reach is dropped, which lets a match run on to a later
        // closing as the lazy expression would. The look-ahead is at most 10 characters, so it
        // doesn't spoil the linear time.
        std::size_t end = perspective_tail(line, at + kArms[arm].close.size());
        if (end != std::string_view::npos) closings[arm].emplace_back(at, end);
      }
    }
    std::size_t from = line_start;
    while (from < line_end) {
      // Leftmost opening of either arm at or after `from` that has a closing.
      std::size_t best_start = std::string_view::npos;
      std::size_t best_end = 0;
      for (int arm = 0; arm < 2; ++arm) {
        // The second arm is searched only up to the first arm's hit, so it wins only by opening
        // earlier.
        for (std::size_t at = text::find_text(line, kArms[arm].open, from);
             at != std::string_view::npos && at < best_start;
             at = text::find_text(line, kArms[arm].open, at + 1)) {
          // Closings are sorted by start, and the 0 sorts before any real match end, so a closing
          // directly after the opening word still qualifies. In 从他的角度思考 the opening at byte 0
          // gives the key (3, 0), the closing found is (6, 21), and the match is bytes 0 to 21.
          auto next = std::lower_bound(closings[arm].begin(), closings[arm].end(),
                                       std::make_pair(at + kArms[arm].open.size(), std::size_t{0}));
          if (next == closings[arm].end()) break;  // no later opening can close either
          best_start = at;
          best_end = next->second;
          break;
        }
      }
      if (best_start == std::string_view::npos) break;
      found.emplace_back(text.substr(best_start, best_end - best_start));
      // Resuming at the match end keeps matches from overlapping.
      from = best_end;
    }
    // On the last line line_end is text.size(), so this step goes past it and ends the outer loop.
    line_start = line_end + 1;
  }
  return found;
}

const std::map<std::string, std::string, std::less<>>& display_names() {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"eight_legs", "八股文"},
      {"number_metaphor", "数字比喻"},
      {"over_rational", "过度理性"},
      {"detour", "拐弯描写"},
      {"novelist_surface", "行文质地（专业向）"}};
  return kNames;
}

}  // namespace

std::string StyleViolation::type_name() const {
  auto found = display_names().find(violation_type);
  return found == display_names().end() ? violation_type : found->second;
}

// The rules run independently of one another, so one passage can be reported, and charged, under
// more than one of them.
StyleResult LanguageStyleGuardrail::check(std::string_view text) const {
  const auto& p = patterns();
  StyleResult result;
  auto add_all = [&](const Found& found, const char* code, double severity,
                     const std::string& suggestion) {
    for (const auto& original : found)
      result.violations.push_back({code, severity, original, suggestion});
  };
  auto eight_legs = [&](const Found& found, const std::string& label) {
    add_all(found, "eight_legs", 0.7, "避免" + label + "，改用具体的动作和细节来展现");
  };
  for (std::size_t index = 0; index < p.eight_legs.size(); ++index) {
    if (index == 6) {
      eight_legs(texts_of(text, lazy_chain_matches(text, {{"不仅"}, {"而且"}, {"更"}})),
                 "八股文递进式");
    }
    eight_legs(regex_texts(text, p.eight_legs[index].pattern), p.eight_legs[index].label);
  }

  bool first_simile = true;
  for (const auto& pattern : p.similes) {
    for (auto& original : regex_texts(text, pattern)) {
      // The first simile is tolerated and not reported. First means first in pattern order, not in
      // the text: a later 像…一样 is the one let off ahead of an earlier 仿佛…一般.
      if (first_simile) {
        first_simile = false;
        continue;
      }
      result.violations.push_back(
          {"number_metaphor", 0.5, std::move(original), "减少明喻使用，改用白描或暗喻"});
    }
  }

  auto rational = [&](const Found& found, const std::string& label) {
    add_all(found, "over_rational", 0.8, "避免" + label + "，情绪场景应用身体反应替代分析");
  };
  for (std::size_t index = 0; index < p.over_rational.size(); ++index) {
    if (index == 2) rational(perspective_matches(text), "视角式理性分析");
    rational(regex_texts(text, p.over_rational[index].pattern), p.over_rational[index].label);
  }
  for (const auto& detour : p.detours) {
    add_all(regex_texts(text, detour.pattern), "detour", 0.6,
            "简化表达，" + detour.label + "可以用1-2个词直接描写");
  }

  // Summed before the surface finding is appended, because that penalty enters the score directly
  // and would otherwise count twice.
  double severities = 0.0;
  for (const auto& violation : result.violations) severities += violation.severity;
  double surface = combined_language_surface_penalty(text);
  // Two eight_legs findings and one over_rational give 0.7 + 0.7 + 0.8 = 2.2; with no surface
  // penalty the score is 1 - 0.33 = 0.67.
  result.score = std::max(0.0, 1.0 - (0.15 * severities + surface));
  // A penalty below this threshold still lowers the score, without a finding to explain it. At
  // 0.028 the severity is 0.35, and it reaches 1.0 at 0.08.
  if (surface >= 0.028) {
    result.violations.push_back({"novelist_surface", std::min(1.0, surface / 0.08), "",
                                 "从编辑视角：播音腔/"
                                 "评述套话、「的」链偏黏、起手句式单调或句式过于匀速之一较明显。可"
                                 "删作者旁白评语、打散长段、"
                                 "改写部分「他/她」起手对白或动作钩子。"});
  }
  return result;
}

// Codes without an entry, novelist_surface among them, get the general advice.
std::string LanguageStyleGuardrail::generate_replacement(const StyleViolation& violation) {
  static const std::map<std::string, std::string, std::less<>> kStrategies = {
      {"eight_legs", "用动作和细节替代总结：不要'他经历了三个阶段'，而是描写具体的表情、动作变化"},
      {"number_metaphor", "用白描替代明喻：不要'像阳光一样温暖'，而是'她笑了，眼底有光'"},
      {"over_rational", "用身体反应替代分析：不要'他分析了局势'，而是'他的手不自觉地握紧了'"},
      {"detour", "直接写：不要'不由自主地产生了一种感觉'，而是'心里一颤'"}};
  auto found = kStrategies.find(violation.violation_type);
  return found == kStrategies.end() ? "简化表达，去掉冗余修饰" : found->second;
}

}  // namespace vellumor::engine::guardrails
