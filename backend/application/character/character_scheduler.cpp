/*
 * Produces a `ScheduleOutcome` by one of two routes. `rank_characters` orders a supplied cast,
 * cuts it at a limit and writes the prompt context itself, while `outcome_from_cast_plan` converts
 * a finished plan and takes over its context and log. Both routes share the mention test and the
 * token estimate, so those values mean the same whichever route ran. No state is kept between
 * calls.
 */
#include "application/character/character_scheduler.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/character/cast_records.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::character {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kKernelRouteLine[] = "kernel_route=character-scheduler";

// Counts code points rather than bytes, so Chinese text is not overestimated for its multi-byte
// encoding; 10 code points give 2.
int scheduler_token_estimate(const std::string& context) {
  return static_cast<int>(text::code_point_length(context) / 4);
}

// Copies the descriptive fields only. The mention, selection and recency flags and the reject
// reason keep their defaults until the ranking loop sets them.
ScheduledCharacter scheduled_from_input(const SchedulerCharacter& input) {
  ScheduledCharacter out;
  out.id = input.id;
  out.name = input.name;
  out.importance = input.importance;
  out.activity_count = input.activity_count;
  out.mental_state = input.mental_state;
  out.verbal_tic = input.verbal_tic;
  out.idle_behavior = input.idle_behavior;
  return out;
}

void append_scheduler_line(std::string& context, const std::string& line) {
  context += line;
  context += '\n';
}

}  // namespace

Json ScheduledCharacter::to_json() const {
  return Json{{"id", id},
              {"name", name},
              {"importance", importance},
              {"activity_count", activity_count},
              {"mental_state", mental_state},
              {"verbal_tic", verbal_tic},
              {"idle_behavior", idle_behavior},
              {"is_mentioned", is_mentioned},
              {"is_selected", is_selected},
              {"is_recently_appeared", is_recently_appeared},
              {"reject_reason", reject_reason ? Json(*reject_reason) : Json(nullptr)}};
}

Json ScheduleOutcome::to_json() const {
  Json selected_list = Json::array();
  for (const auto& one : selected) selected_list.push_back(one.to_json());
  Json rejected_list = Json::array();
  for (const auto& one : rejected) rejected_list.push_back(one.to_json());
  return Json{{"selected_characters", std::move(selected_list)},
              {"rejected_characters", std::move(rejected_list)},
              {"generated_context", generated_context},
              {"total_tokens", total_tokens},
              {"scheduling_log", scheduling_log}};
}

// Lower numbers come earlier in the queue. The key is lowercased first, so "Major" gives 1, while
// an unlisted word such as "normal" gives 3.
int scheduler_priority(const std::string& importance) {
  const std::string key = text::to_lower(importance);
  if (key == "protagonist") return 0;
  if (key == "major") return 1;
  if (key == "minor") return 2;
  return 3;
}

// The name list needs an exact match and is tried first; otherwise the name may occur as a
// substring of the outline.
bool is_mentioned_character(const std::string& name, const std::string& outline,
                            const std::vector<std::string>& mentioned_names) {
  if (std::find(mentioned_names.begin(), mentioned_names.end(), name) != mentioned_names.end())
    return true;
  // An empty name would occur in every outline; it names nobody.
  return !name.empty() && outline.find(name) != std::string::npos;
}

ScheduleOutcome rank_characters(const std::string& outline,
                                const std::vector<SchedulerCharacter>& characters,
                                int max_characters,
                                const std::vector<std::string>& mentioned_names) {
  // Both lists hold indices into `characters`, so sorting and joining them copies no records.
  std::vector<std::size_t> mentioned;
  std::vector<std::size_t> others;
  // Indexed by input position, so each result can still be found after the queue has been
  // reordered.
  std::vector<bool> is_mentioned(characters.size(), false);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    is_mentioned[i] = is_mentioned_character(characters[i].name, outline, mentioned_names);
    (is_mentioned[i] ? mentioned : others).push_back(i);
  }
  // Importance decides first and a higher activity count breaks ties: a major with count 0
  // precedes a minor with count 9, and among minors 5 precedes 2. The stable sort leaves full ties
  // in input order. Mentioned characters are not sorted at all.
  std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
    const int pa = scheduler_priority(characters[a].importance);
    const int pb = scheduler_priority(characters[b].importance);
    if (pa != pb) return pa < pb;
    return characters[a].activity_count > characters[b].activity_count;
  });
  std::vector<std::size_t> queue = std::move(mentioned);
  queue.insert(queue.end(), others.begin(), others.end());

  ScheduleOutcome outcome;
  // A zero or negative maximum becomes 0, which rejects everyone; casting a negative number
  // directly would give a huge unsigned limit.
  const std::size_t limit = max_characters > 0 ? static_cast<std::size_t>(max_characters) : 0;
  const std::string reject_reason = "超出最大角色数限制(" + std::to_string(max_characters) + ")";
  std::string context;
  append_scheduler_line(context, "【角色设定约束】");
  for (std::size_t position = 0; position < queue.size(); ++position) {
    const SchedulerCharacter& input = characters[queue[position]];
    ScheduledCharacter out = scheduled_from_input(input);
    out.is_mentioned = is_mentioned[queue[position]];
    out.is_recently_appeared = input.activity_count <= 1;
    // The limit applies to the whole queue, so mentioned characters can be rejected too: with
    // three mentioned and a limit of 2, the third is rejected along with all the others. The
    // mention and recency flags are already set here, so rejected entries carry them as well.
    if (position >= limit) {
      out.reject_reason = reject_reason;
      outcome.rejected.push_back(std::move(out));
      continue;
    }
    out.is_selected = true;
    // The name, importance and mental state lines are written for each selected character; the
    // reason, verbal tic and idle behaviour lines appear only when they have text.
    append_scheduler_line(context, "角色：" + input.name);
    append_scheduler_line(context, "描述：" + input.importance);
    append_scheduler_line(context, "心理状态：" + input.mental_state);
    if (!input.mental_state_reason.empty())
      append_scheduler_line(context, "心理原因：" + input.mental_state_reason);
    if (!input.verbal_tic.empty()) append_scheduler_line(context, "口头禅：" + input.verbal_tic);
    if (!input.idle_behavior.empty())
      append_scheduler_line(context, "待机动作：" + input.idle_behavior);
    if (out.is_recently_appeared) {
      append_scheduler_line(context,
                            "[连续性约束] " + input.name + " 刚在上一章出场，需保持人设一致性。");
    }
    // An empty line closes each character's block, including the last one.
    append_scheduler_line(context, "");
    outcome.selected.push_back(std::move(out));
  }
  outcome.generated_context = std::move(context);
  // Must read the outcome's copy, because `context` has just been moved from.
  outcome.total_tokens = scheduler_token_estimate(outcome.generated_context);
  // Built last because it reports the final list sizes and the token estimate. The second figure
  // is the length of `mentioned_names`, not the number of characters flagged as mentioned.
  outcome.scheduling_log = {"输入角色: " + std::to_string(characters.size()),
                            "大纲提及: " + std::to_string(mentioned_names.size()),
                            "选中角色: " + std::to_string(outcome.selected.size()),
                            "拒绝角色: " + std::to_string(outcome.rejected.size()),
                            "估算Token: " + std::to_string(outcome.total_tokens)};
  return outcome;
}

// Keeps the plan's slot order and applies no limit. A slot carries no activity count, verbal tic
// or idle behaviour, so those stay at their defaults.
ScheduleOutcome outcome_from_cast_plan(const ChapterCastPlan& plan, const std::string& outline,
                                       const std::vector<std::string>& mentioned_names) {
  ScheduleOutcome outcome;
  for (const auto& slot : plan.slots) {
    ScheduledCharacter out;
    out.id = slot.character_id;
    out.name = slot.name;
    out.importance = slot.importance;
    // Clears the default "NORMAL", since a slot has no mental state to report.
    out.mental_state.clear();
    out.is_mentioned = is_mentioned_character(slot.name, outline, mentioned_names);
    out.is_selected = true;
    out.is_recently_appeared = slot.is_new_suggestion;
    outcome.selected.push_back(std::move(out));
  }
  outcome.generated_context = plan.generated_context;
  outcome.total_tokens = scheduler_token_estimate(plan.generated_context);
  outcome.scheduling_log = plan.scheduling_log;
  // Added to the outcome's own copy of the log, so the plan stays unchanged.
  outcome.scheduling_log.emplace_back(kKernelRouteLine);
  return outcome;
}

}  // namespace vellumor::application::character
