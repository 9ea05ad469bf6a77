/*
 * Turns a novel's chapter counts into the story-phase answer. The readers in `sources` supply the
 * counts, the share of the book already written selects the domain phase, and phase and share go
 * out together as JSON. All reads and sums sit in one try block, so a standard exception from a
 * reader ends in the fixed answer at the bottom instead of reaching the caller.
 */
#include "application/narrative_engine/story_phase_payload.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/text/whole_message.h"
#include "domain/novel/story_phase.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::narrative_engine {

namespace {

auto story_phase_log() {
  static auto instance = logging::get_logger("narrative_engine.story_phase");
  return instance;
}

}  // namespace

nlohmann::ordered_json resolve_story_phase_payload(const std::string& novel_id,
                                                   const StoryPhaseSources& sources) {
  try {
    // A missing required reader takes the same road as a failing one: logged below, then the
    // fallback.
    if (!sources.target_chapters || !sources.chapter_count)
      throw std::logic_error("story phase sources missing");
    const std::optional<int> planned = sources.target_chapters(novel_id);
    const std::size_t total = sources.chapter_count(novel_id);
    // Outlined chapters are part of the book but not yet written: a book
    // planned one act at a time must not reach its finale with the act.
    const std::size_t written =
        sources.written_chapters ? sources.written_chapters(novel_id) : total;
    const int planned_length =
        planned.has_value() && *planned > 0 ? *planned : kDefaultTargetChapters;
    // At least 1, because the planned length is positive, so the division is defined. With 30
    // planned, 40 existing and 10 written chapters, progress is 10 / 40 = 0.25.
    const double length = std::max<double>(planned_length, static_cast<double>(total));
    const double progress = std::min(1.0, static_cast<double>(written) / length);
    const domain::StoryPhase phase = domain::story_phase_from_progress(progress);
    // The phase was chosen from the unrounded progress; rounding to three decimals touches only
    // the reported number.
    return {{"phase", std::string(domain::to_text(phase))},
            {"progress", std::round(progress * 1000.0) / 1000.0},
            {"description", std::string(domain::description(phase))},
            {"can_advance", phase != domain::StoryPhase::kFinale}};
  } catch (const std::exception& error) {
    VLOG_WARN(story_phase_log(), "resolve_story_phase: fallback failed novel={} err={}", novel_id,
              vellumor::text::error_text(error));
  }
  return {
      {"phase", "opening"}, {"progress", 0.0}, {"description", "未知阶段"}, {"can_advance", true}};
}

}  // namespace vellumor::application::narrative_engine
