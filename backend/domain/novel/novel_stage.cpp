/*
 * Converts the novel's stage and the autopilot's status to and from their text forms. Each
 * enumeration has one table that serves both directions, so the written and the accepted spellings
 * cannot drift apart.
 */
#include "domain/novel/novel_stage.h"

#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

// A new stage needs its row here. Changing a text also changes what novel_stage_from_text looks
// up, so texts written earlier would no longer match.
constexpr EnumText<NovelStage> kStages[] = {
    {NovelStage::kPlanning, "planning"},
    {NovelStage::kMacroPlanning, "macro_planning"},
    {NovelStage::kActPlanning, "act_planning"},
    {NovelStage::kWriting, "writing"},
    {NovelStage::kAuditing, "auditing"},
    {NovelStage::kReviewing, "reviewing"},
    {NovelStage::kPausedForReview, "paused_for_review"},
    {NovelStage::kCompleted, "completed"},
};

constexpr EnumText<AutopilotStatus> kStatuses[] = {
    {AutopilotStatus::kStopped, "stopped"},
    {AutopilotStatus::kRunning, "running"},
    {AutopilotStatus::kError, "error"},
};

}  // namespace

std::string_view to_text(NovelStage stage) { return enum_to_text(kStages, stage); }

NovelStage novel_stage_from_text(std::string_view text) {
  return enum_from_text(kStages, text, "NovelStage");
}

std::string_view to_text(AutopilotStatus status) { return enum_to_text(kStatuses, status); }

AutopilotStatus autopilot_status_from_text(std::string_view text) {
  return enum_from_text(kStatuses, text, "AutopilotStatus");
}

}  // namespace vellumor::domain
