/*
 * Registers extra collaborators by name and checks the minimum a run needs.
 */
#include "engine/pipeline/pipeline_context.h"

#include <utility>

namespace vellumor::engine::pipeline {

PipelineContext& PipelineContext::inject(const std::string& name,
                                         std::shared_ptr<void> dependency) {
  // A second injection under the same name replaces the first.
  extras[name] = std::move(dependency);
  return *this;
}

bool PipelineContext::is_fully_equipped() const {
  return !novel_id.empty() && novel_repository != nullptr && llm_service != nullptr;
}

}  // namespace vellumor::engine::pipeline
