#pragma once

#include <memory>

#include "application/ports/autopilot_services.h"
#include "engine/pipeline/pipeline_ports.h"

namespace vellumor::engine::pipeline {

// The pipeline's chapter-workflow port over the one chapter workflow: the
// bundle with the workflow's default budget and no gate bypass.
class ChapterWorkflowAdapter final : public ChapterWorkflow {
 public:
  // `workflow` must not be null.
  explicit ChapterWorkflowAdapter(std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> workflow);

  nlohmann::ordered_json prepare_chapter_generation(const std::string& novel_id, int chapter_number,
                                                    const std::string& outline) override;

 private:
  const std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> workflow_;
};

// The adapter over `workflow`, or null when `workflow` is null.
std::shared_ptr<ChapterWorkflow> make_chapter_workflow(
    std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> workflow);

}  // namespace vellumor::engine::pipeline
