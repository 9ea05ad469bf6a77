/*
 * Searches a closing passage for stock endings and builds advice on rewriting it. The expressions
 * sit in a table that is compiled on first use and then shared by all calls. Each matching entry
 * adds one line in table order, and a passage without a match gets a fixed pass message instead.
 */
#include "application/chapter_craft/rules/finale_enhancer.h"

#include <vector>

#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

struct EndingPattern {
  text::Regex expression;
  std::string issue;
  std::string suggestion;
};

// Our own constant expressions: compiled once, without data limits.
const std::vector<EndingPattern>& ending_patterns() {
  static const std::vector<EndingPattern> kPatterns = [] {
    std::vector<EndingPattern> patterns;
    const auto add = [&](const char* expression, const char* issue, const char* suggestion) {
      patterns.push_back({text::Regex(expression), issue, suggestion});
    };
    add("一切才刚刚开始", "总结性金句", "改为动作/画面收束");
    add("有些(事情|东西)永远改变了", "总结性金句", "改为具体的变化表现");
    add("那天(晚上|下午|清晨)改变了.*命运", "命运总结", "改为角色的具体行为");
    add("他知道自己再也回不去了", "回不去金句", "改为角色此刻的动作");
    // Leaves room for a short filler, so 他感到一种莫名的情绪 matches with 莫名 in the gap.
    add("他感到一种.{0,6}的情绪", "情绪标签结尾", "改为感官细节");
    add("某种说不清的.{0,4}涌上", "模糊感受结尾", "改为具体的身体反应");
    add("——", "破折号悬念", "改为具体的未完成动作");
    return patterns;
  }();
  return kPatterns;
}

}  // namespace

// The result is dropped on purpose: the call fills the static table, so the compile cost falls
// here and not on the first check.
FinaleEnhancer::FinaleEnhancer() { ending_patterns(); }

std::string FinaleEnhancer::enhance_finale(const std::string& finale_text,
                                           const std::string& expected_ending) const {
  std::vector<std::string> issues;
  for (const auto& pattern : ending_patterns()) {
    // One line per entry, however often it matches. Entries that share an issue label can each add
    // a line, with different suggestions.
    if (pattern.expression.matches_anywhere(finale_text)) {
      issues.push_back("- " + pattern.issue + "：" + pattern.suggestion);
    }
  }
  if (issues.empty()) return "尾段AI味检测通过，无需净化。";
  std::vector<std::string> lines = {"━━━ 尾段AI味净化建议 ━━━", "", "检测到以下问题："};
  lines.insert(lines.end(), issues.begin(), issues.end());
  lines.insert(
      lines.end(),
      {
          "",
          "修正方向：",
          "1. 总结性金句 → 改为动作/画面收束（一个人转身走了、灯灭了、手机屏幕暗下去）",
          "2. 情绪标签结尾 → 改为感官细节（雨声更大了、咖啡凉了、远处传来关门声）",
          "3. 破折号悬念 → 改为具体的未完成动作（手停在门把手上、话说到一半、视线落在某处不动了）",
      });
  // Reached only after at least one match; the pass message above never carries the expected
  // ending.
  if (!expected_ending.empty()) {
    lines.push_back("");
    lines.push_back("大纲预期结尾走向：" + expected_ending);
  }
  return text::join(lines, "\n");
}

const FinaleEnhancer& get_finale_enhancer() {
  static const FinaleEnhancer enhancer;
  return enhancer;
}

}  // namespace vellumor::application::chapter_craft::rules
