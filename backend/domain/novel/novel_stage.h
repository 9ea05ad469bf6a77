#pragma once

#include <string_view>

namespace vellumor::domain {

// The stage machine that the autopilot walks.
enum class NovelStage {
  kPlanning,         // "planning"
  kMacroPlanning,    // "macro_planning"
  kActPlanning,      // "act_planning"
  kWriting,          // "writing"
  kAuditing,         // "auditing"
  kReviewing,        // "reviewing"
  kPausedForReview,  // "paused_for_review"
  kCompleted,        // "completed"
};

enum class AutopilotStatus {
  kStopped,  // "stopped"
  kRunning,  // "running"
  kError,    // "error"
};

std::string_view to_text(NovelStage stage);
// Throws std::invalid_argument for a text that is no stage.
NovelStage novel_stage_from_text(std::string_view text);

std::string_view to_text(AutopilotStatus status);
// Throws std::invalid_argument for a text that is no status.
AutopilotStatus autopilot_status_from_text(std::string_view text);

}  // namespace vellumor::domain
