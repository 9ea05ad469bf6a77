#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ai/invocation/contracts/contract_publishing.h"
#include "domain/invocation/invocation_records.h"

// The setup guide's AI stages in one table: for each, everything that names
// its contract (operation, node, bindings, explicit variables, continuation,
// invocation definition, ensure step, UI events), so that routes and the invocation layer
// carry no stage-specific rules. The main-plot step is not a row: its routes
// ensure its contract directly.
namespace vellumor::application::planning::setup {

using BindingsProvider = std::function<std::vector<domain::VariableBinding>()>;
using SpecProvider = std::function<domain::InvocationDefinition()>;
using ContractEnsurer =
    std::function<domain::InvocationDefinition(const invocation::ContractStores&)>;
// Explicit variables of the stage's call from keyword-like arguments.
using ContextProvider = std::function<nlohmann::json(const nlohmann::json& arguments)>;

struct OnboardingStageDefinition {
  std::string stage;
  std::string operation;
  std::string node_key;
  BindingsProvider input_contract;
  ContextProvider context_provider;
  std::string continuation_handler;
  SpecProvider spec_provider;
  ContractEnsurer contract_ensurer;
  BindingsProvider output_contract;  // empty: none
  nlohmann::ordered_json ui_events = nlohmann::ordered_json::object();

  // The same-named fields of a freshly built invocation definition (fails as
  // `spec_provider` does).
  std::string input_binding_set_id() const { return spec_provider().input_binding_set_id; }
  std::string output_binding_set_id() const { return spec_provider().output_binding_set_id; }
};

class OnboardingStageRegistry {
 public:
  explicit OnboardingStageRegistry(std::vector<OnboardingStageDefinition> definitions);

  // Throws std::invalid_argument "unsupported onboarding stage: {stage}".
  const OnboardingStageDefinition& get(const std::string& stage) const;
  const OnboardingStageDefinition* find(const std::string& operation,
                                        const std::string& node_key) const;
  // Throws std::invalid_argument "unsupported onboarding contract:
  // operation={operation}, node_key={node_key}"; the ensurer's errors pass.
  domain::InvocationDefinition ensure_contract(const std::string& operation,
                                               const std::string& node_key,
                                               const invocation::ContractStores& stores = {}) const;
  std::vector<std::string> stages() const;

 private:
  std::vector<OnboardingStageDefinition> definitions_;
  std::map<std::string, std::size_t> by_stage_;
  std::map<std::pair<std::string, std::string>, std::size_t> by_contract_;
};

// The process-wide table: worldbuilding, characters, locations, plot_outline.
const OnboardingStageRegistry& get_onboarding_stage_registry();
const OnboardingStageDefinition& get_onboarding_stage_definition(const std::string& stage);
const OnboardingStageDefinition* find_onboarding_stage_definition(const std::string& operation,
                                                                  const std::string& node_key);
domain::InvocationDefinition ensure_onboarding_stage_contract(
    const std::string& operation, const std::string& node_key,
    const invocation::ContractStores& stores = {});

}  // namespace vellumor::application::planning::setup
