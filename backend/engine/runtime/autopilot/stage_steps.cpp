/*
 * Gives each stage step its text name and supplies a step runner that does no work: whatever step
 * it is asked for, it throws with that name in the message.
 */
#include "engine/runtime/autopilot/stage_steps.h"

#include <stdexcept>
#include <string>

namespace vellumor::engine::autopilot {

namespace {

class UnavailableStageSteps final : public AutopilotStageSteps {
 public:
  void run(StageStep step, DaemonHost&, domain::Novel&) override {
    throw std::runtime_error("autopilot stage step unavailable: " + std::string(to_text(step)));
  }
};

}  // namespace

std::string_view to_text(StageStep step) {
  switch (step) {
    case StageStep::kMacroPlanning:
      return "macro_planning";
    case StageStep::kActPlanning:
      return "act_planning";
    case StageStep::kStoryPipelineWriting:
      return "story_pipeline_writing";
    case StageStep::kBeatWriting:
      return "beat_writing";
    case StageStep::kAudit:
      return "audit";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; without it control
  // would run off the end of a function that must return.
  return "unknown";
}

std::unique_ptr<AutopilotStageSteps> make_unavailable_stage_steps() {
  return std::make_unique<UnavailableStageSteps>();
}

}  // namespace vellumor::engine::autopilot
