/*
 * Connects the pipeline's governance and evolution gate ports to the application's services. Each
 * call asks its factory for a service, passes the chapter on and drops its pointer on return, so
 * the adapters keep nothing but the factory between chapters.
 */
#include "engine/pipeline/story_evolution_adapters.h"

#include <stdexcept>

#include "application/ports/narrative_state_services.h"

namespace vellumor::engine::pipeline {

NarrativeGovernanceAdapter::NarrativeGovernanceAdapter(Factory make) : make_(std::move(make)) {}

nlohmann::ordered_json NarrativeGovernanceAdapter::prepare_chapter(const std::string& novel_id, int chapter_number) {
  // An empty factory and one that answers null both end in the throw below.
  auto service = make_ ? make_() : nullptr;
  if (!service) throw std::runtime_error("叙事治理服务不可用");
  return service->prepare_chapter(novel_id, chapter_number);
}

EvolutionGateAdapter::EvolutionGateAdapter(Factory make) : make_(std::move(make)) {}

EvolutionGateReport EvolutionGateAdapter::check(const std::string& novel_id, int chapter_number,
                                                const std::string& outline, const std::string& branch_id) {
  auto gate = make_ ? make_() : nullptr;
  if (!gate) throw std::runtime_error("演化闸门服务不可用");
  application::ports::EvolutionGateRequest request;
  request.novel_id = novel_id;
  request.chapter_number = chapter_number;
  request.outline_content = outline;
  // An empty branch means the main one: "" is sent as "main", "draft" stays "draft".
  request.branch_id = branch_id.empty() ? "main" : branch_id;
  const auto report = gate->check(request);
  // Copied into the pipeline's own report type, so steps need not know the service's.
  EvolutionGateReport answer;
  answer.is_pass = report.is_pass;
  answer.repair_plan = report.repair_plan;
  answer.map = report.to_dict();
  return answer;
}

}  // namespace vellumor::engine::pipeline
