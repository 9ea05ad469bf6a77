#pragma once

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/novel/story_phase.h"

namespace vellumor::domain {
class StoryNodeRepository;
}
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

// The sandglass of the context assembly: the book's estimated length, the
// phase the chapter falls in and the life-cycle directive text. Directives,
// bounds and the two extra lines come from the prompt node
// "lifecycle-phase-directives", so an author can change them. Safe on any
// thread; reads block on the database.
namespace vellumor::application::chapter_craft {

inline constexpr char kLifecyclePhaseNode[] = "lifecycle-phase-directives";

// Upper bound of each phase on the progress scale, by key "opening",
// "development", "convergence", "finale".
using PhaseThresholds = std::map<std::string, double>;
const PhaseThresholds& default_phase_thresholds();

// The largest chapter end of the part nodes; else the sum of their positive
// suggested chapter counts; else max(⌊m × 1.2⌋, m + 10) for the highest
// chapter number m; else 100 (also without a store, and after a logged
// failure).
int estimate_total_chapters(domain::StoryNodeRepository* story_nodes, const std::string& novel_id);

// The defaults overlaid with the node's `_phase_thresholds` values that lie
// in 0.0..1.01; never throws. Null `registry`: the process-wide one.
PhaseThresholds load_phase_thresholds(infrastructure::prompts::PromptRegistry* registry,
                                      const std::string& node_key = kLifecyclePhaseNode);

// progress below the opening bound: opening; below development: development;
// below convergence: convergence; otherwise finale. Missing keys take their
// defaults.
domain::StoryPhase classify_phase(double progress, const PhaseThresholds& thresholds);

// The node's `_directives` keyed by phase ("OPENING", ...); other keys are
// skipped. Empty (with a warning) when the node has none.
std::map<domain::StoryPhase, std::string> get_phase_directives(
    infrastructure::prompts::PromptRegistry* registry,
    const std::string& node_key = kLifecyclePhaseNode);

struct LifecycleDirectiveRequest {
  domain::StoryNodeRepository* story_nodes = nullptr;  // null: the total is 100
  std::string novel_id;
  int chapter_number = 1;
  PhaseThresholds thresholds = default_phase_thresholds();
  infrastructure::prompts::PromptRegistry* registry = nullptr;  // null: the process-wide one
  std::string node_key = kLifecyclePhaseNode;
  int known_total_chapters = 0;  // > 0: skip the estimate and use this total
};

// The phase's directive, an empty line, "——", the progress line, the phase
// line and, in convergence and finale, the extra line for the chapters left.
// An extra template of the node that cannot be formatted is logged and the
// built-in line used instead, so an edited node never stops a chapter.
// Throws only what the prompt library throws.
std::string build_lifecycle_directive(const LifecycleDirectiveRequest& request);

// `pattern` with every "{remaining}" replaced and doubled braces undoubled.
// Throws std::invalid_argument for any other placeholder or a stray brace.
std::string format_remaining_template(const std::string& pattern, int remaining);

}  // namespace vellumor::application::chapter_craft
