#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/chapter_craft/theme/theme_skill.h"

// What a genre's theme agent hands to chapter writing: plain texts and plain
// records that the story pipeline adds to what it builds anyway. An agent
// never calls a model; every operation has an empty default, so a genre
// overrides only what it needs.
namespace vellumor::application::chapter_craft {

// World and atmosphere directives of a genre for one chapter.
struct ThemeDirectives {
  std::string world_rules;
  std::string atmosphere;
  std::string taboos;
  std::string tropes_to_use;
  std::string tropes_to_avoid;

  // The non-empty fields in field order, each "【heading】" + line feed + text,
  // blocks joined by one empty line; empty when every field is empty.
  std::string to_context_text() const;
};

// The after-writing check items of a genre; the story pipeline reads only
// `quality_checks`.
struct ThemeAuditCriteria {
  std::vector<std::string> required_elements;
  std::vector<std::string> quality_checks;
  std::string tension_guidance;
};

// One beat a template proposes, in writing order: (description, target words,
// focus).
struct TemplateBeat {
  std::string description;
  int target_words = 0;
  std::string focus;
};

// Beats a genre proposes for a chapter whose outline holds any of `keywords`
// (plain, case-sensitive substring); templates are tried by descending
// priority and the first match wins.
struct BeatTemplate {
  std::vector<std::string> keywords;
  std::vector<TemplateBeat> beats;
  int priority = 50;
};

// Reads an agent's prompt-library text: the node "theme-<genre_key>-<method>".
// May throw; the agent turns any error into empty text.
using ThemeTextReader =
    std::function<std::string(const std::string& genre_key, const std::string& method)>;

// Focus key → the instruction that explains that focus to the writer, in the
// agent's order.
using FocusInstructions = std::vector<std::pair<std::string, std::string>>;

// The method names an agent reads from the prompt library, in the order of
// the node list of a genre: persona, rules, then "ctx_" + each directive
// field.
const std::vector<std::string>& theme_node_methods();

// A genre's writing knowledge. Agents hold no mutable state, so one instance
// serves any number of threads and chapters at once. Only the effective
// operations feed a running chapter; they read the prompt library and never
// fall back to the built-in texts.
class ThemeAgent {
 public:
  // Empty `reader`: the process-wide prompt registry's theme reads.
  explicit ThemeAgent(ThemeTextReader reader = {});
  virtual ~ThemeAgent() = default;

  virtual std::string genre_key() const = 0;
  virtual std::string genre_name() const = 0;
  virtual std::string description() const { return {}; }
  // The class name written into log lines.
  virtual std::string class_name() const { return "ThemeAgent"; }

  // The prompt-library text of this agent for `method`: the node's active
  // system text, else its active user template, else "". Never throws and
  // never logs.
  std::string get_from_registry(const std::string& method) const;

  // Built-in configuration texts (never used as a fallback).
  virtual std::string get_system_persona() const { return {}; }
  virtual std::vector<std::string> get_writing_rules() const { return {}; }
  virtual ThemeDirectives get_context_directives(const std::string& novel_id, int chapter_number,
                                                 const std::string& outline) const {
    return {};
  }

  // Runtime texts from the prompt library.
  virtual std::string get_effective_system_persona() const;
  // The "writing_rules" text cut at line breaks, each line stripped, empty
  // lines dropped.
  virtual std::vector<std::string> get_effective_writing_rules() const;
  // Field by field from "ctx_<field>"; the arguments do not change the result.
  virtual ThemeDirectives get_effective_context_directives(const std::string& novel_id,
                                                           int chapter_number,
                                                           const std::string& outline) const;

  virtual std::vector<BeatTemplate> get_beat_templates() const { return {}; }
  virtual FocusInstructions get_custom_focus_instructions() const { return {}; }
  virtual std::string get_buffer_chapter_template(const std::string& outline) const { return {}; }
  virtual ThemeAuditCriteria get_audit_criteria(int chapter_number,
                                                const std::string& outline) const {
    return {};
  }
  // The opening beats of chapters 1 to 3; nullopt for any other chapter or a
  // genre without them.
  virtual std::optional<std::vector<TemplateBeat>> get_opening_beats(int chapter_number) const {
    return std::nullopt;
  }

  virtual std::vector<std::shared_ptr<const ThemeSkill>> get_skills() const { return {}; }
  // The first skill of `get_skills` with that key, or null.
  std::shared_ptr<const ThemeSkill> get_skill(const std::string& skill_key) const;

  // Over `get_skills` in order; a skill that throws is skipped silently.
  // Context: "【skill name】\n" + text blocks joined by an empty line.
  virtual std::string invoke_skills_context(const std::string& novel_id, int chapter_number,
                                            const std::string& outline,
                                            const std::string& current_context) const;
  // Non-empty texts joined by one line feed.
  virtual std::string invoke_skills_beat(const std::string& beat_description,
                                         const std::string& beat_focus, int chapter_number,
                                         const std::string& outline) const;
  virtual std::vector<std::string> invoke_skills_audit(int chapter_number,
                                                       const std::string& chapter_text,
                                                       const std::string& outline) const;
  virtual std::string invoke_skills_prompt(const std::string& phase,
                                           const std::string& current_prompt,
                                           const SkillPromptArgs& args = {}) const;

  // "<ThemeAgent:" + key + "(" + name + ")>".
  std::string to_string() const;

 private:
  // Immutable after construction.
  ThemeTextReader reader_;
};

}  // namespace vellumor::application::chapter_craft
