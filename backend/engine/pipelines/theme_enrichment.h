#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/theme_agent.h"

// How a genre's theme agent enriches one chapter: context sections, audit
// findings and beat-template directives. Each function appends as it goes, so
// when an agent call throws, what was appended before it stays and the error
// reaches the caller, which logs it and goes on.
namespace vellumor::engine::pipelines {

struct ThemeChapter {
  std::string novel_id;
  int chapter_number = 0;
  std::string outline;
};

// Appends to `context_text`, each after an empty line and only when not empty:
// the effective context directives, "【题材人设】" with the persona,
// "【题材写作规则】" with one "- " line per rule, and the skills' context
// (which sees `context_text` as it is at that moment).
void append_theme_context(const application::chapter_craft::ThemeAgent& agent,
                          const ThemeChapter& chapter, std::string& context_text);

// Appends to `violations` (a JSON list) one "theme_audit" finding per quality
// check of the agent's audit criteria, then one "theme_skill_audit" finding
// per skills audit item; the dimension is `genre_key`, "theme" when empty.
void append_theme_audit(const application::chapter_craft::ThemeAgent& agent,
                        std::string_view genre_key, const ThemeChapter& chapter,
                        const std::string& chapter_text, nlohmann::ordered_json& violations);

// Appends the beats of the highest-priority template (ties in the agent's
// order) one of whose keywords occurs in the outline, under
// "【题材节拍指令（融入导演剧本）】"; nothing without an outline or a match.
void append_beat_template_directive(const application::chapter_craft::ThemeAgent& agent,
                                    const std::string& outline, std::string& context_text);

}  // namespace vellumor::engine::pipelines
