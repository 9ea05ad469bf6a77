#pragma once

#include <memory>
#include <string_view>

namespace vellumor::domain {
class Novel;
}

namespace vellumor::engine::autopilot {

class DaemonHost;

// The stage steps the router runs, one per pass.
enum class StageStep { kMacroPlanning, kActPlanning, kStoryPipelineWriting, kBeatWriting, kAudit };

// "macro_planning", "act_planning", "story_pipeline_writing", "beat_writing", "audit".
std::string_view to_text(StageStep step);

// Where the stage work lives: planning, writing and audit are installed by
// the composition root. A step changes the novel in memory (stage, counters)
// and writes through the host; it throws on failure, which the router counts.
//
// Thread safety: called from the worker's loop thread only.
class AutopilotStageSteps {
 public:
  virtual ~AutopilotStageSteps() = default;
  virtual void run(StageStep step, DaemonHost& host, domain::Novel& novel) = 0;
};

// The steps of a worker without them: every step throws
// "autopilot stage step unavailable: {step}", so the novel is suspended after
// three passes instead of pretending to progress.
std::unique_ptr<AutopilotStageSteps> make_unavailable_stage_steps();

}  // namespace vellumor::engine::autopilot
