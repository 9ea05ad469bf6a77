#pragma once

#include <string>
#include <vector>

// What a genre's theme agent hands to chapter writing. The agents themselves
// (one per built-in genre, their prompt-library texts and skills) belong to
// the chapter engine; the story pipeline sees only this contract.
namespace vellumor::application::engine {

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

// One beat a template proposes, in writing order.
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

// A genre's writing knowledge. Agents hold no mutable state, so one instance
// serves any number of threads and chapters at once. Every enrichment has an
// empty default; an operation may throw, and callers treat that as "nothing".
class ThemeAgent {
 public:
  virtual ~ThemeAgent() = default;

  virtual std::string genre_key() const = 0;
  virtual std::string genre_name() const = 0;

  virtual ThemeDirectives get_effective_context_directives(const std::string& novel_id, int chapter_number,
                                                           const std::string& outline) const {
    return {};
  }
  virtual std::string get_effective_system_persona() const { return {}; }
  virtual std::vector<std::string> get_effective_writing_rules() const { return {}; }
  // The skills' context texts, joined; `current_context` is read only.
  virtual std::string invoke_skills_context(const std::string& novel_id, int chapter_number,
                                            const std::string& outline, const std::string& current_context) const {
    return {};
  }
  virtual ThemeAuditCriteria get_audit_criteria(int chapter_number, const std::string& outline) const { return {}; }
  virtual std::vector<std::string> invoke_skills_audit(int chapter_number, const std::string& chapter_text,
                                                       const std::string& outline) const {
    return {};
  }
  virtual std::vector<BeatTemplate> get_beat_templates() const { return {}; }
};

}  // namespace vellumor::application::engine
