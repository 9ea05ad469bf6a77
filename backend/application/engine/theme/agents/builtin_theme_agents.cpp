/*
 * Answers a genre's requests for writing advice out of a data table: the buffer chapter text, the
 * audit criteria and the opening beats come from the table, so the methods hold only selection
 * rules and no genre's wording.
 */
#include "application/engine/theme/agents/builtin_theme_agents.h"

#include <algorithm>

namespace vellumor::application::engine {
namespace {

bool theme_outline_has_any(const std::string& outline, const std::vector<std::string>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& keyword) { return outline.find(keyword) != std::string::npos; });
}

}  // namespace

BuiltinThemeAgent::BuiltinThemeAgent(const GenreAgentTable& table, ThemeTextReader reader)
    : ThemeAgent(std::move(reader)), table_(table) {}

std::string BuiltinThemeAgent::get_buffer_chapter_template(const std::string& outline) const {
  return "【缓冲章：" + table_.buffer_label + "】" + outline + table_.buffer_closing;
}

ThemeAuditCriteria BuiltinThemeAgent::get_audit_criteria(int, const std::string& outline) const {
  ThemeAuditCriteria criteria;
  for (const auto& trigger : table_.audit_triggers) {
    // One matching keyword is enough to fire a trigger. A trigger with no keywords never fires,
    // while an empty keyword would match every outline.
    if (!theme_outline_has_any(outline, trigger.keywords)) continue;
    criteria.required_elements.push_back(trigger.required_element);
    criteria.quality_checks.push_back(trigger.quality_check);
  }
  criteria.quality_checks.insert(criteria.quality_checks.end(), table_.fixed_quality_checks.begin(),
                                 table_.fixed_quality_checks.end());
  criteria.tension_guidance = table_.tension_guidance;
  return criteria;
}

std::optional<std::vector<TemplateBeat>> BuiltinThemeAgent::get_opening_beats(int chapter_number) const {
  // Chapter 3 reads index 2. The range test must come before the cast, which would turn chapter 0
  // into a huge index.
  if (chapter_number < 1 || chapter_number > 3) return std::nullopt;
  return table_.opening_beats[static_cast<std::size_t>(chapter_number - 1)];
}

}  // namespace vellumor::application::engine
