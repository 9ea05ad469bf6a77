#pragma once

#include <functional>
#include <memory>

#include "engine/pipeline/pipeline_ports.h"

namespace vellumor::application::ports {
class EvolutionGateService;
class NarrativeGovernanceService;
}  // namespace vellumor::application::ports

namespace vellumor::engine::pipeline {

// The governance step's budget over the application's governance service,
// built anew for every chapter (the service holds no state).
class NarrativeGovernanceAdapter final : public NarrativeGovernance {
 public:
  using Factory = std::function<std::shared_ptr<application::ports::NarrativeGovernanceService>()>;
  explicit NarrativeGovernanceAdapter(Factory make);
  // Throws when no service can be built, so the step says why it skipped.
  nlohmann::ordered_json prepare_chapter(const std::string& novel_id, int chapter_number) override;

 private:
  Factory make_;
};

// The governance step's continuity check over the evolution gate.
class EvolutionGateAdapter final : public EvolutionGate {
 public:
  using Factory = std::function<std::shared_ptr<application::ports::EvolutionGateService>()>;
  explicit EvolutionGateAdapter(Factory make);
  EvolutionGateReport check(const std::string& novel_id, int chapter_number, const std::string& outline,
                            const std::string& branch_id) override;

 private:
  Factory make_;
};

}  // namespace vellumor::engine::pipeline
