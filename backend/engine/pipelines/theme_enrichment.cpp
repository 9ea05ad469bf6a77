/*
 * Turns what a theme agent offers into prompt text and findings for one chapter. Context sections
 * share one helper that skips empty text and puts a blank line before the rest. Audit items become
 * violations of a fixed severity, told apart by type. The beat directive uses at most one
 * template, chosen by priority and by a keyword found in the outline.
 */
#include "engine/pipelines/theme_enrichment.h"

#include <algorithm>
#include <vector>

#include "engine/pipelines/genre_violation.h"

namespace vellumor::engine::pipelines {
namespace {

void append_section(std::string& context_text, const std::string& section) {
  if (section.empty()) return;
  context_text += "\n\n";
  context_text += section;
}

}  // namespace

void append_theme_context(const application::chapter_craft::ThemeAgent& agent,
                          const ThemeChapter& chapter, std::string& context_text) {
  append_section(context_text, agent
                                   .get_effective_context_directives(
                                       chapter.novel_id, chapter.chapter_number, chapter.outline)
                                   .to_context_text());
  // The heading is added only after the emptiness check; joined first, it would make the section
  // non-empty and leave a bare heading in the prompt.
  const std::string persona = agent.get_effective_system_persona();
  if (!persona.empty()) append_section(context_text, "【题材人设】\n" + persona);
  const std::vector<std::string> rules = agent.get_effective_writing_rules();
  if (!rules.empty()) {
    std::string section = "【题材写作规则】";
    for (const auto& rule : rules) section += "\n- " + rule;
    append_section(context_text, section);
  }
  // Must stay last: the skills receive the context with the directives, persona and rules already
  // in it. The call finishes before the helper changes the string.
  append_section(context_text, agent.invoke_skills_context(chapter.novel_id, chapter.chapter_number,
                                                           chapter.outline, context_text));
}

void append_theme_audit(const application::chapter_craft::ThemeAgent& agent,
                        std::string_view genre_key, const ThemeChapter& chapter,
                        const std::string& chapter_text, nlohmann::ordered_json& violations) {
  // A view into the caller's `genre_key`, valid for this call; each finding makes its own copy.
  const std::string_view dimension = genre_key.empty() ? std::string_view("theme") : genre_key;
  for (const auto& check :
       agent.get_audit_criteria(chapter.chapter_number, chapter.outline).quality_checks) {
    violations.push_back(
        genre_violation(dimension, "theme_audit", 0.5, check, "对照题材审计标准修订本章"));
  }
  for (const auto& item :
       agent.invoke_skills_audit(chapter.chapter_number, chapter_text, chapter.outline)) {
    violations.push_back(genre_violation(dimension, "theme_skill_audit", 0.5, item,
                                         "对照题材 Skill 审计项修订本章"));
  }
}

void append_beat_template_directive(const application::chapter_craft::ThemeAgent& agent,
                                    const std::string& outline, std::string& context_text) {
  if (outline.empty()) return;
  auto templates = agent.get_beat_templates();
  // A stable sort keeps the agent's order among equals: priorities 5, 9, 9 become 9, 9, 5 with the
  // two nines in their given order.
  std::stable_sort(templates.begin(), templates.end(), [](const auto& left, const auto& right) {
    return left.priority > right.priority;
  });
  for (const auto& beat_template : templates) {
    // A template without keywords never matches, since any_of over an empty range is false.
    const bool matches = std::any_of(
        beat_template.keywords.begin(), beat_template.keywords.end(),
        [&](const std::string& keyword) { return outline.find(keyword) != std::string::npos; });
    if (!matches) continue;
    std::string section =
        "【题材节拍指令（融入导演剧本）】\n在撰写导演剧本时，请确保以下节拍在场景中体现：";
    for (const auto& beat : beat_template.beats) {
      section += "\n- " + beat.description + "（约" + std::to_string(beat.target_words) +
                 "字，聚焦" + beat.focus + "）";
    }
    append_section(context_text, section);
    // Stops at the first match, so a lower-priority template that also matches adds nothing.
    return;
  }
}

}  // namespace vellumor::engine::pipelines
