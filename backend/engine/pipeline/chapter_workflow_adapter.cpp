/*
 * Narrows the workflow's wider preparation call to the three arguments the pipeline port knows,
 * fixing the other two here, and returns the resulting bundle.
 */
#include "engine/pipeline/chapter_workflow_adapter.h"

namespace vellumor::engine::pipeline {

ChapterWorkflowAdapter::ChapterWorkflowAdapter(
    std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> workflow)
    : workflow_(std::move(workflow)) {}

nlohmann::ordered_json ChapterWorkflowAdapter::prepare_chapter_generation(const std::string& novel_id,
                                                                          int chapter_number,
                                                                          const std::string& outline) {
  return workflow_->prepare_chapter_generation(novel_id, chapter_number, outline, std::nullopt, false);
}

std::shared_ptr<ChapterWorkflow> make_chapter_workflow(
    std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> workflow) {
  // Keeps the constructor's precondition: prepare_chapter_generation dereferences workflow_
  // unchecked, so an absent workflow must give an absent port.
  if (!workflow) return nullptr;
  return std::make_shared<ChapterWorkflowAdapter>(std::move(workflow));
}

}  // namespace vellumor::engine::pipeline
