/*
 * Runs the beat-writing step in two halves: prepare_chapter picks and readies a chapter, and
 * write_prepared_chapter carries it on. BeatWritingStageSteps plugs this into the stage steps and
 * forwards other steps to the object it wraps.
 */
#include "engine/runtime/autopilot/legacy_writing_stage.h"

#include <utility>

#include "application/chapter_craft/services/beat_bridge.h"
#include "application/ports/autopilot_services.h"
#include "application/ports/generation_services.h"
#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/legacy_writing_internal.h"

namespace vellumor::engine::autopilot {

void run_legacy_writing(DaemonHost& host, domain::Novel& novel,
                        const LegacyWritingServices& services) {
  std::optional<legacy::PreparedChapter> chapter = legacy::prepare_chapter(host, novel, services);
  // No prepared chapter means there is nothing to write in this pass, so it ends without touching
  // the second half.
  if (!chapter) return;
  legacy::write_prepared_chapter(host, novel, services, *chapter);
}

namespace {

class BeatWritingStageSteps final : public AutopilotStageSteps {
 public:
  // A null `others` is replaced at once, so run can forward without a check. The services are held
  // by value and reused for later passes.
  BeatWritingStageSteps(std::unique_ptr<AutopilotStageSteps> others, LegacyWritingServices services)
      : others_(others ? std::move(others) : make_unavailable_stage_steps()),
        services_(std::move(services)) {}

  void run(StageStep step, DaemonHost& host, domain::Novel& novel) override {
    if (step == StageStep::kBeatWriting) {
      run_legacy_writing(host, novel, services_);
      return;
    }
    others_->run(step, host, novel);
  }

 private:
  std::unique_ptr<AutopilotStageSteps> others_;
  const LegacyWritingServices services_;
};

}  // namespace

std::unique_ptr<AutopilotStageSteps> make_beat_writing_stage_steps(
    std::unique_ptr<AutopilotStageSteps> others, LegacyWritingServices services) {
  return std::make_unique<BeatWritingStageSteps>(std::move(others), std::move(services));
}

}  // namespace vellumor::engine::autopilot
