/*
 * Answers a genre agent's questions from one constant table. The constructor flattens the keywords
 * of the audit triggers into one index, with a parallel list that leads from a keyword's position
 * back to its trigger row. An audit then scans the outline for all keywords together and turns the
 * hits into rows.
 */
#include "application/chapter_craft/theme/agents/builtin_theme_agents.h"

namespace vellumor::application::chapter_craft {
namespace {

std::vector<std::string> theme_trigger_keywords(const GenreAgentTable& table) {
  std::vector<std::string> keywords;
  for (const auto& trigger : table.audit_triggers) {
    keywords.insert(keywords.end(), trigger.keywords.begin(), trigger.keywords.end());
  }
  return keywords;
}

std::vector<std::size_t> theme_trigger_rows(const GenreAgentTable& table) {
  std::vector<std::size_t> rows;
  for (std::size_t row = 0; row < table.audit_triggers.size(); ++row) {
    // Repeats the row number once per keyword, in the same order as theme_trigger_keywords. Rows
    // with 2 and 3 keywords give 0, 0, 1, 1, 1, so keyword 3 belongs to row 1; changing one order
    // without the other would credit hits to the wrong row.
    rows.insert(rows.end(), table.audit_triggers[row].keywords.size(), row);
  }
  return rows;
}

}  // namespace

BuiltinThemeAgent::BuiltinThemeAgent(const GenreAgentTable& table, ThemeTextReader reader)
    : ThemeAgent(std::move(reader)),
      table_(table),
      audit_keywords_(theme_trigger_keywords(table)),
      audit_row_of_keyword_(theme_trigger_rows(table)) {}

std::string BuiltinThemeAgent::get_buffer_chapter_template(const std::string& outline) const {
  return "【缓冲章：" + table_.buffer_label + "】" + outline + table_.buffer_closing;
}

ThemeAuditCriteria BuiltinThemeAgent::get_audit_criteria(int, const std::string& outline) const {
  ThemeAuditCriteria criteria;
  // Hits are gathered per row first, so a row with several matching keywords adds its element and
  // check once, and the output follows table order.
  std::vector<bool> row_hit(table_.audit_triggers.size(), false);
  const std::vector<bool> keyword_hit = audit_keywords_.occurring(outline);
  for (std::size_t id = 0; id < keyword_hit.size(); ++id) {
    if (keyword_hit[id]) row_hit[audit_row_of_keyword_[id]] = true;
  }
  for (std::size_t row = 0; row < row_hit.size(); ++row) {
    if (!row_hit[row]) continue;
    criteria.required_elements.push_back(table_.audit_triggers[row].required_element);
    criteria.quality_checks.push_back(table_.audit_triggers[row].quality_check);
  }
  criteria.quality_checks.insert(criteria.quality_checks.end(), table_.fixed_quality_checks.begin(),
                                 table_.fixed_quality_checks.end());
  criteria.tension_guidance = table_.tension_guidance;
  return criteria;
}

std::optional<std::vector<TemplateBeat>> BuiltinThemeAgent::get_opening_beats(
    int chapter_number) const {
  if (chapter_number < 1 || chapter_number > 3) return std::nullopt;
  // Chapter 1 is at index 0; the range check above must come first, because the index is not
  // checked here.
  return table_.opening_beats[static_cast<std::size_t>(chapter_number - 1)];
}

}  // namespace vellumor::application::chapter_craft
