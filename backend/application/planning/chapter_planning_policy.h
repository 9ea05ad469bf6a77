#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The shared rules of chapter planning at both depths: the slim act row and
// the seven-section execution plan. How a plan object from the model becomes
// the plan text, how a slim row becomes a placeholder outline, how a text is
// recognised as a rendered plan, and how an act's chain is checked before it
// is stored. Pure functions; any thread.
namespace vellumor::application {

struct ChapterPlanningPolicy {
  int recent_chapter_limit = 3;  // earlier chapters the continuity ledger looks back
  int previous_ending_chars =
      700;  // characters of the previous chapter's ending the ledger carries
  // Fields every row of a slim act chain must fill.
  std::vector<std::string> required_act_plan_fields = {"number", "title", "main_event",
                                                       "handoff_from_previous", "handoff_to_next"};
};

inline const ChapterPlanningPolicy DEFAULT_CHAPTER_PLANNING_POLICY{};

// The seven section markers, in section order ("一、开篇切入点" …).
const std::vector<std::string>& chapter_plan_section_markers();

// Any plan value as text: strings trimmed, numbers in their usual form
// ("3.0" keeps its point), "True"/"False", lists joined with "、", objects by
// their first preferred key or as "key：text" pairs joined with "；".
std::string stringify_plan_value(const nlohmann::ordered_json& value);

std::string format_scene_transition(const nlohmann::ordered_json& item, int index);
std::string format_dialogue(const nlohmann::ordered_json& item, int index);
std::string format_event(const nlohmann::ordered_json& item, int index);
std::string format_decision(const nlohmann::ordered_json& item);

// A list gives each item's format with its position from 1 (empty results
// dropped); any other value gives one line, its text, when not empty.
using PlanItemFormat = std::function<std::string(const nlohmann::ordered_json& item, int index)>;
std::vector<std::string> render_list_section(const nlohmann::ordered_json& value,
                                             const PlanItemFormat& format);

// A text comes back trimmed; an object renders all seven titled sections
// ("（待补充）" under an empty one); anything else is "".
std::string render_chapter_execution_plan(const nlohmann::ordered_json& plan);

// Whether an object plan gives any section a line of its own: an object
// renders all seven titles even when it holds nothing.
bool chapter_plan_has_section_content(const nlohmann::ordered_json& plan);

// The readable placeholder outline of a slim act row ("主事件：…" lines).
std::string render_lightweight_act_chapter_outline(const nlohmann::ordered_json& row);

// True when the trimmed text holds at least 5 of the seven markers.
bool has_rendered_chapter_execution_plan(std::optional<std::string_view> text);

// A row's "number": a whole number, a text holding one (white space
// around allowed), or a fraction by its integer part; nullopt otherwise.
std::optional<long long> plan_row_number(const nlohmann::ordered_json& value);

// The chain's errors in the order found; empty when valid.
std::vector<std::string> validate_lightweight_act_plan(
    const nlohmann::ordered_json& chapters, int expected_count,
    const ChapterPlanningPolicy& policy = DEFAULT_CHAPTER_PLANNING_POLICY);

// What the author is told when an act-plan answer holds no chapter list.
inline constexpr char kActPlanWithoutChapters[] = "模型的回答里没有章节列表（chapters）";

// The "chapters" value of an act-plan answer, read through one wrapper key or
// a list holding the plan alone; nullopt when the answer holds no "chapters".
std::optional<nlohmann::ordered_json> act_plan_chapters(const nlohmann::ordered_json& answer);

// The last `limit` characters of the trimmed text; "" for no text or a limit
// of 0 or less.
std::string truncate_text(std::optional<std::string_view> text, int limit);

}  // namespace vellumor::application
