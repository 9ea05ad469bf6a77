/*
 * One constant table holds the text, display name and guidance of every phase, and the lookups in
 * both directions read it, so a new phase needs a row here as well as an enumerator. The progress
 * thresholds and the foreshadowing rule stand apart from the table and must be extended by hand.
 */
#include "domain/novel/story_phase.h"

#include <stdexcept>
#include <string>

#include "common/text/whole_message.h"
#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

struct PhaseRow {
  StoryPhase phase;
  std::string_view text;
  std::string_view display_name;
  std::string_view description;
};

constexpr PhaseRow kPhases[] = {
    {StoryPhase::kOpening, "opening", "开局期", "铺陈悬念，埋设伏笔，建立世界观"},
    {StoryPhase::kDevelopment, "development", "发展期", "激化矛盾，引入支线，角色成长"},
    {StoryPhase::kConvergence, "convergence", "收敛期", "禁止开新坑，强制填坑，收敛线索"},
    {StoryPhase::kFinale, "finale", "终局期", "终极对决，切断日常，揭晓谜底"},
};

// A value outside the enumerators falls back to the opening row instead of failing. The views
// handed out point at string literals, so they stay valid for the whole run.
const PhaseRow& row_of(StoryPhase phase) {
  for (const PhaseRow& row : kPhases) {
    if (row.phase == phase) return row;
  }
  return kPhases[0];
}

}  // namespace

std::string_view to_text(StoryPhase phase) { return row_of(phase).text; }

StoryPhase story_phase_from_text(std::string_view text) {
  for (const PhaseRow& row : kPhases) {
    // The comparison is exact: "Opening" or a padded text is refused, with the allowed texts
    // passed to the message.
    if (row.text == text) return row.phase;
  }
  std::vector<std::string_view> allowed;
  for (const PhaseRow& row : kPhases) allowed.push_back(row.text);
  throw vellumor::text::InvalidArgument(not_a_member_message(text, "StoryPhase", allowed));
}

StoryPhase story_phase_from_progress(double progress) {
  // Each bound belongs to the later phase: 9 of 12 chapters is 0.75 and gives convergence.
  if (progress < 0.25) return StoryPhase::kOpening;
  if (progress < 0.75) return StoryPhase::kDevelopment;
  if (progress < 0.9) return StoryPhase::kConvergence;
  return StoryPhase::kFinale;
}

bool allow_new_foreshadow(StoryPhase phase) {
  return phase == StoryPhase::kOpening || phase == StoryPhase::kDevelopment;
}

std::string_view display_name(StoryPhase phase) { return row_of(phase).display_name; }

std::string_view description(StoryPhase phase) { return row_of(phase).description; }

}  // namespace vellumor::domain
