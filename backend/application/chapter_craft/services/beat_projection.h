#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"
#include "application/chapter_craft/services/beat.h"
#include "application/chapter_craft/services/beat_contracts.h"

namespace vellumor::domain {
class BeatSheet;
}

// The one way from planning artefacts to runtime beats: a stored beat sheet
// becomes planner input, a chapter execution plan becomes runtime beats, and
// runtime beats become the snapshot maps that status, streams and chapter
// summaries carry. Pure; safe on any thread.
namespace vellumor::application::chapter_craft {

// {"scenes": [{title, goal, estimated_words (600 when absent or 0),
// pov_character, location, tone, transition_from_prev}]}, or nullopt for no
// beat sheet or one without scenes.
std::optional<nlohmann::ordered_json> beat_sheet_to_plan_json(const domain::BeatSheet* beat_sheet);

struct BeatProjectionOptions {
  std::string outline;  // for the log line only
  int target_chapter_words = 2500;
  // Focus of an atom without one; default infer_focus_from_outline.
  std::function<std::string(const std::string& intent)> infer_focus;
  // Hints of a beat; default none.
  std::function<std::vector<std::string>(const std::string& focus, int target_words)>
      build_expansion_hints;
};

// One beat per atom with a non-blank intent, in order; an atom's share of
// the chapter target is max(1, ⌊target × w / Σw⌋) with every weight at least
// 0.01 (a blank atom's weight stays in the sum). Contract fields come from
// the atom's extensions, with rule-made fall-backs for the visible action,
// the change and the function. No card.
std::vector<Beat> beats_from_execution_plan(const ChapterExecutionPlan& plan,
                                            const BeatProjectionOptions& options = {});

// The snapshot maps of the beats, exactly serialize_beats_for_shared_state.
nlohmann::ordered_json planned_micro_beats_from_beats(const std::vector<Beat>& beats);
nlohmann::ordered_json planned_micro_beats_from_beats(const std::vector<BeatRef>& beats);

// The intent cut for a fall-back line: after the first of "。", "！", "？",
// "；", ";", line break (in that order) that first occurs at position 8 or
// later; then at most 48 characters, ending in "…" when cut.
std::string beat_intent_summary(std::string_view intent);

}  // namespace vellumor::application::chapter_craft
