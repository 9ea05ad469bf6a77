/*
 * Checks a chapter's text against regular expressions for unprepared kills and a list of modern
 * slang, and supplies the fixed rules text for the prompt. Both checks append to one JSON array,
 * which is empty when nothing matches.
 */
#include "engine/pipelines/wuxia_rules.h"

#include <string>
#include <vector>

#include "common/text/regex.h"
#include "engine/pipelines/genre_violation.h"

namespace vellumor::engine::pipelines {
namespace {

constexpr std::string_view kDimension = "wuxia";

// "." stops at a line feed, so a move named at a line's end and a kill on the
// next line do not count as one blow.
const std::vector<text::Regex>& one_hit_kill_patterns() {
  static const std::vector<text::Regex> kPatterns = [] {
    std::vector<text::Regex> patterns;
    // The gap may be empty, so "一招秒杀" matches as it stands.
    patterns.emplace_back("一招.{0,4}(秒杀|击杀|击毙|毙命)");
    patterns.emplace_back("随手一.{0,2}(毙|杀|灭)");
    return patterns;
  }();
  return kPatterns;
}

constexpr std::string_view kModernSlang[] = {"搞定", "没毛病", "杠杠的", "绝绝子",
                                             "yyds", "666",    "离谱"};

}  // namespace

// The header's extern declaration gives this constant external linkage; without it a
// namespace-scope const would be private to this source file.
const std::string_view kWuxiaRulesBlock =
    "\n\n【武侠补充规则】\n"
    "1. 同境界看功法，跨境界需有合理铺垫，禁止无铺垫一招秒杀\n"
    "2. 对白半文半白，禁止现代网络用语\n"
    "3. 打斗一招一式有名字，简洁有力，不堆砌形容词\n";

nlohmann::ordered_json wuxia_violations(std::string_view chapter_text) {
  nlohmann::ordered_json violations = nlohmann::ordered_json::array();
  for (const auto& pattern : one_hit_kill_patterns()) {
    if (!pattern.matches_anywhere(chapter_text)) continue;
    violations.push_back(genre_violation(kDimension, "combat_logic", 0.7,
                                         "出现无铺垫的一招秒杀，可能违反武功逻辑",
                                         "如确需秒杀，前面应有充分铺垫（暗器/毒/偷袭/境界碾压）"));
    // One combat finding is enough, even when both patterns match.
    break;
  }
  for (std::string_view word : kModernSlang) {
    // An exact substring search, so letter case counts for "yyds".
    if (chapter_text.find(word) == std::string_view::npos) continue;
    violations.push_back(genre_violation(kDimension, "modern_slang", 0.8,
                                         "武侠文中出现现代口语：" + std::string(word),
                                         "替换为古白话表达"));
  }
  return violations;
}

}  // namespace vellumor::engine::pipelines
