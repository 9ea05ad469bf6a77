/*
 * Turns a genre's prompt-library texts and its skills into plain strings and lists for chapter
 * writing. The effective getters go through get_from_registry, which asks the injected reader, or
 * the process-wide prompt registry when there is none, and turns an exception into empty text. The
 * invoke_skills methods walk get_skills() instead and gather what the skills return, in list
 * order. The agent caches nothing, so every call reads its texts and its skill list again.
 */
#include "application/chapter_craft/theme/theme_agent.h"

#include <utility>

#include "common/text/unicode.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::application::chapter_craft {
namespace {

// Lines of `text`, each stripped, empty lines dropped.
std::vector<std::string> theme_non_blank_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound is inclusive because a line may start exactly at the end of the text; start = end +
  // 1 then passes the size and ends the loop. For "a\n\n b " (size 6) the starts are 0, 2 and 3,
  // giving "a", a dropped empty line and "b", and the next start, 7, stops it.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = vellumor::text::strip(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string ThemeDirectives::to_context_text() const {
  const std::pair<const char*, const std::string*> fields[] = {
      {"【世界观规则】", &world_rules},
      {"【氛围基调】", &atmosphere},
      {"【题材禁忌】", &taboos},
      {"【推荐叙事手法】", &tropes_to_use},
      {"【应避免的套路】", &tropes_to_avoid},
  };
  std::string text;
  for (const auto& [heading, value] : fields) {
    if (value->empty()) continue;
    // The separator goes before a block and only once something is written, so skipped fields
    // leave no stray blank lines. With only atmosphere "a" and tropes_to_avoid "b" the result is
    // "【氛围基调】\na\n\n【应避免的套路】\nb".
    if (!text.empty()) text += "\n\n";
    text += heading;
    text += '\n';
    text += *value;
  }
  return text;
}

// These names must match the strings the effective getters below pass to get_from_registry; a
// renamed method has to change in both places. The list is built on the first call and lives until
// the program ends, so callers may keep the reference.
const std::vector<std::string>& theme_node_methods() {
  static const std::vector<std::string> kMethods = {
      "system_persona", "writing_rules",     "ctx_world_rules",     "ctx_atmosphere",
      "ctx_taboos",     "ctx_tropes_to_use", "ctx_tropes_to_avoid",
  };
  return kMethods;
}

ThemeAgent::ThemeAgent(ThemeTextReader reader) : reader_(std::move(reader)) {}

std::string ThemeAgent::get_from_registry(const std::string& method) const {
  // A theme text is an optional enrichment: a broken or missing library
  // leaves the chapter without it, and the pipeline logs nothing for that.
  try {
    // A supplied reader replaces the registry completely: if it returns empty text or throws, the
    // registry is not tried. genre_key() is called inside the try as well, so an error from it
    // also ends as empty text.
    if (reader_) return reader_(genre_key(), method);
    return infrastructure::prompts::get_prompt_registry().get_theme_directives(genre_key(), method);
  } catch (...) {
    return {};
  }
}

std::string ThemeAgent::get_effective_system_persona() const {
  return get_from_registry("system_persona");
}

std::vector<std::string> ThemeAgent::get_effective_writing_rules() const {
  return theme_non_blank_lines(get_from_registry("writing_rules"));
}

ThemeDirectives ThemeAgent::get_effective_context_directives(const std::string&, int,
                                                             const std::string&) const {
  ThemeDirectives directives;
  const std::pair<const char*, std::string*> fields[] = {
      {"ctx_world_rules", &directives.world_rules},
      {"ctx_atmosphere", &directives.atmosphere},
      {"ctx_taboos", &directives.taboos},
      {"ctx_tropes_to_use", &directives.tropes_to_use},
      {"ctx_tropes_to_avoid", &directives.tropes_to_avoid},
  };
  // Each field is read on its own, so one failed read leaves that field empty while the others are
  // still filled.
  for (const auto& [method, field] : fields) {
    std::string text = get_from_registry(method);
    if (!text.empty()) *field = std::move(text);
  }
  return directives;
}

std::shared_ptr<const ThemeSkill> ThemeAgent::get_skill(const std::string& skill_key) const {
  // get_skills() returns a temporary list that the loop keeps alive; returning the shared_ptr by
  // value keeps the skill valid after that list is gone.
  for (auto& skill : get_skills()) {
    if (skill != nullptr && skill->skill_key() == skill_key) return skill;
  }
  return nullptr;
}

// A skill that throws is skipped without a log line: skills are optional
// add-ons and the others still contribute.
std::string ThemeAgent::invoke_skills_context(const std::string& novel_id, int chapter_number,
                                              const std::string& outline,
                                              const std::string& current_context) const {
  std::string joined;
  // Every skill gets the same `current_context`; none sees the text that earlier skills added.
  for (const auto& skill : get_skills()) {
    try {
      const std::string text =
          skill->on_context_build(novel_id, chapter_number, outline, current_context);
      if (text.empty()) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += "【" + skill->skill_name() + "】\n" + text;
    } catch (...) {
      // A failing skill is skipped (see above).
    }
  }
  return joined;
}

std::string ThemeAgent::invoke_skills_beat(const std::string& beat_description,
                                           const std::string& beat_focus, int chapter_number,
                                           const std::string& outline) const {
  std::string joined;
  // Unlike the context blocks, these texts carry no skill name, and only one line feed separates
  // them.
  for (const auto& skill : get_skills()) {
    try {
      const std::string text =
          skill->on_beat_enhance(beat_description, beat_focus, chapter_number, outline);
      if (text.empty()) continue;
      if (!joined.empty()) joined += "\n";
      joined += text;
    } catch (...) {
      // A failing skill is skipped (see above).
    }
  }
  return joined;
}

std::vector<std::string> ThemeAgent::invoke_skills_audit(int chapter_number,
                                                         const std::string& chapter_text,
                                                         const std::string& outline) const {
  std::vector<std::string> items;
  for (const auto& skill : get_skills()) {
    try {
      // The hook finishes before anything is inserted, so a skill that throws adds no items. Items
      // keep skill order, and duplicates are not removed.
      auto more = skill->on_audit_enhance(chapter_number, chapter_text, outline);
      items.insert(items.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    } catch (...) {
      // A failing skill is skipped (see above).
    }
  }
  return items;
}

std::string ThemeAgent::invoke_skills_prompt(const std::string& phase,
                                             const std::string& current_prompt,
                                             const SkillPromptArgs& args) const {
  std::string joined;
  for (const auto& skill : get_skills()) {
    try {
      // `current_prompt` is only input for the skills; this method does not put it into the
      // result, which holds the skills' additions alone.
      const std::string text = skill->on_prompt_build(phase, current_prompt, args);
      if (text.empty()) continue;
      if (!joined.empty()) joined += "\n";
      joined += text;
    } catch (...) {
      // A failing skill is skipped (see above).
    }
  }
  return joined;
}

std::string ThemeAgent::to_string() const {
  return "<ThemeAgent:" + genre_key() + "(" + genre_name() + ")>";
}

}  // namespace vellumor::application::chapter_craft
