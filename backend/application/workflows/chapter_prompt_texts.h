#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/workflows/beat_continuation.h"

// The fixed texts of the chapter workflow's prompts and its two template
// fillers. Every text here is frozen by the golden tests.
namespace vellumor::application::workflows {

// The name rule's marker; the chapter prompt appends the rule when a system
// text lacks it.
inline constexpr std::string_view kNameRuleMarker = "人名硬约束";
inline constexpr std::string_view kChapterContextLayer2Header = "RECENT CHAPTERS";
inline constexpr std::string_view kChapterContextLayer3Header = "VECTOR RECALL";

using TemplateValues = std::map<std::string, std::string>;

// Single-brace filling: "{name}" becomes its value, an unknown name stays as
// written, "{{" and "}}" are literal braces. A template with an unmatched
// brace, a positional field ("{}", "{0}") or a field that asks for more than
// a name ("{x.y}", "{x[0]}", "{x!r}", "{x:>4}") comes back unchanged: nothing
// in a template is ever evaluated.
std::string safe_format(std::string_view template_text, const TemplateValues& values);

// Double-brace filling: "{{name}}" (a name of word characters of any script,
// no blanks) becomes its value; any other text stays. Values are not scanned
// again. Never throws.
std::string render_double_brace(std::string_view template_text, const TemplateValues& values);

// The built-in templates of "chapter-generation-main" (single-brace).
std::string_view builtin_chapter_system_template();
std::string_view builtin_chapter_user_template();

// The rule that the bible's names are the only canon, ending in a line break.
std::string name_rule_block();

// The heading "【重新生成指导】", the request for an entirely new version and
// the author's notes.
std::string regeneration_guidance_block(std::string_view guidance);

// The directive of chapters 1 to 3 ("" for any other).
std::string opening_tension_directive(int chapter_number);
// The adjustment directive for a previous chapter's measured tension from
// chapter 4 on ("" between 45 and 65, both exclusive).
std::string tension_adjustment_directive(double previous_tension);

// The genre-true payoff directive: opening principles of chapters 1 to 3,
// the beat payoff pattern, the position hint and the core rules.
std::string shuangwen_directive(int chapter_number, const std::optional<std::string>& beat_prompt,
                                std::string_view outline, std::optional<int> beat_index,
                                std::optional<int> total_beats);

// The continuity rules for the tail of the prior text; the five fixed rules
// when `anchor` is null.
std::string continuity_rules(const BeatTailAnchor* anchor);

// The general transition guide when no tail anchor could be read.
std::string general_transition_guide(int beat_index, int total_beats);

}  // namespace vellumor::application::workflows
