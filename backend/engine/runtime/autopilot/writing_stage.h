#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/runtime/autopilot/stage_steps.h"

namespace vellumor::domain {
class Novel;
}
namespace vellumor::engine::pipeline {
struct PipelineContext;
struct PipelineResult;
}  // namespace vellumor::engine::pipeline

namespace vellumor::engine::autopilot {

class DaemonHost;

// Runs one chapter pipeline for a context; the default takes the pipeline of
// the context's genre from the process's registry.
using ChapterPipelineRunner =
    std::function<pipeline::PipelineResult(pipeline::PipelineContext& context)>;

// The most events one chapter's trail keeps.
inline constexpr std::size_t kStoryPipelineEventLimit = 32;

// Folds one progress report into the novel's live record fields: the wave's
// entry time (kept within a wave), and the event trail (restarted by
// "chapter_found" at wave 1, the last 32 kept). `record` is the record as it
// stands; `now` seconds since the epoch. Answers the fields to merge.
nlohmann::ordered_json fold_writing_progress(const nlohmann::ordered_json& record,
                                             const std::string& substep, const std::string& label,
                                             const nlohmann::ordered_json& fields, double now);

// One story-pipeline run for the novel: the first chapter without a
// completed row is written, the counters advanced and the stage set to
// "auditing"; a review pause, "no chapter left" (act planning) and failures
// (counted, stage kept) end the run as their own outcomes. Errors while
// building the run propagate.
void run_story_pipeline_writing(DaemonHost& host, domain::Novel& novel,
                                const ChapterPipelineRunner& runner = {});

// The writing and audit steps; every other step goes to `others` (null:
// those report themselves unavailable).
std::unique_ptr<AutopilotStageSteps> make_writing_and_audit_stage_steps(
    std::unique_ptr<AutopilotStageSteps> others = nullptr, ChapterPipelineRunner runner = {});

}  // namespace vellumor::engine::autopilot
