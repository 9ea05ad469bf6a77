#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Who appears in a chapter, for a caller-supplied cast: the characters the
// outline names come first (in input order), then the rest by importance
// and activity. Pure; safe on any thread.
namespace vellumor::application::character {

struct ChapterCastPlan;

struct SchedulerCharacter {
  std::string id;
  std::string name;
  std::string
      importance;  // "protagonist", "major", "minor", "background"; any other ranks as "background"
  int activity_count = 0;
  int last_appearance_chapter = 0;
  std::string mental_state = "NORMAL";
  std::string mental_state_reason;
  std::string verbal_tic;
  std::string idle_behavior;
};

struct ScheduledCharacter {
  std::string id;
  std::string name;
  std::string importance;
  int activity_count = 0;
  std::string mental_state = "NORMAL";
  std::string verbal_tic;
  std::string idle_behavior;
  bool is_mentioned = false;
  bool is_selected = false;
  bool is_recently_appeared = false;
  std::optional<std::string> reject_reason;

  nlohmann::ordered_json to_json() const;
};

struct ScheduleOutcome {
  std::vector<ScheduledCharacter> selected;
  std::vector<ScheduledCharacter> rejected;
  std::string generated_context;
  int total_tokens = 0;  // characters of the context / 4, rounded down
  std::vector<std::string> scheduling_log;

  nlohmann::ordered_json to_json() const;
};

// "protagonist" 0, "major" 1, "minor" 2, anything else 3 (case-insensitive).
int scheduler_priority(const std::string& importance);

// Named by `mentioned_names` or occurring anywhere in the outline.
bool is_mentioned_character(const std::string& name, const std::string& outline,
                            const std::vector<std::string>& mentioned_names);

// The built-in ranking: the first `max_characters` of the queue are
// selected, the rest rejected with the limit as reason; the context lists
// the selected characters in queue order.
ScheduleOutcome rank_characters(const std::string& outline,
                                const std::vector<SchedulerCharacter>& characters,
                                int max_characters,
                                const std::vector<std::string>& mentioned_names);

// The character kernel's plan as the scheduler's answer: every slot
// selected, nothing rejected, the plan's context and log lines followed by
// "kernel_route=character-scheduler".
ScheduleOutcome outcome_from_cast_plan(const ChapterCastPlan& plan, const std::string& outline,
                                       const std::vector<std::string>& mentioned_names);

}  // namespace vellumor::application::character
