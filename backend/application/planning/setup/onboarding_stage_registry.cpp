/*
 * Builds the table of onboarding stages and answers lookups by stage name or by operation and node
 * key. Three rows follow one pattern for the bible stages and a fourth is written out for the plot
 * outline. Each row holds functions instead of finished bindings or definitions, so that work
 * happens when a caller asks for it. The free functions at the end all go through one shared
 * registry, which is built on first use and not changed afterwards.
 */
#include "application/planning/setup/onboarding_stage_registry.h"

#include <stdexcept>

#include "application/bible/bible_setup_contracts.h"
#include "application/planning/setup/setup_stage_contracts.h"
#include "common/text/whole_message.h"

namespace vellumor::application::planning::setup {
namespace {

// The finishing event is derived from the stage name: "characters" gives "characters_done". The
// review event is the same for each stage.
nlohmann::ordered_json bible_ui_events(const std::string& stage) {
  return nlohmann::ordered_json{
      {"sse_phase", stage}, {"review_event", "approval_required"}, {"done_event", stage + "_done"}};
}

// Derives the row's names from the stage, each with its own separator: "characters" gives
// operation "bible.setup.characters", node "bible-characters" and continuation "bible_characters".
// The lambdas capture copies, since they outlive this call.
OnboardingStageDefinition bible_row(const std::string& stage) {
  const std::string operation = "bible.setup." + stage;
  const std::string node_key = "bible-" + stage;
  return OnboardingStageDefinition{
      .stage = stage,
      .operation = operation,
      .node_key = node_key,
      .input_contract = [node_key] { return bible_setup_input_bindings(node_key); },
      // Every bible prompt value comes from the Variable Hub.
      .context_provider = [](const nlohmann::json&) { return nlohmann::json::object(); },
      .continuation_handler = "bible_" + stage,
      .spec_provider = [operation] { return bible_setup_spec(operation); },
      // Looked up by name when run, so the row's own operation and node are used.
      .contract_ensurer =
          [stage](const invocation::ContractStores& stores) {
            // Reads the shared registry and not the one that holds this row, so the ensurer must
            // not run while the table is being built: that would re-enter the initialisation of
            // the static registry.
            const OnboardingStageDefinition& row = get_onboarding_stage_definition(stage);
            return ensure_bible_setup_contract(stores, row.operation, row.node_key);
          },
      .output_contract = [node_key] { return bible_setup_output_bindings(node_key); },
      .ui_events = bible_ui_events(stage),
  };
}

// The order of the rows is the order in which `stages` reports them.
std::vector<OnboardingStageDefinition> stage_table() {
  std::vector<OnboardingStageDefinition> rows = {bible_row("worldbuilding"),
                                                 bible_row("characters"), bible_row("locations")};
  rows.push_back(OnboardingStageDefinition{
      .stage = kPlotOutlineStage,
      .operation = kPlotOutlineOperation,
      .node_key = kPlotOutlineNode,
      .input_contract = [] { return setup_plot_outline_input_bindings(); },
      .context_provider = [](const nlohmann::json&) { return nlohmann::json::object(); },
      .continuation_handler = kPlotOutlineContinuation,
      .spec_provider = [] { return setup_plot_outline_spec(); },
      .contract_ensurer =
          [](const invocation::ContractStores& stores) {
            return ensure_setup_plot_outline_contract(stores);
          },
      .output_contract = [] { return setup_plot_outline_output_bindings(); },
      .ui_events = plot_outline_ui_events(),
  });
  return rows;
}

}  // namespace

// The maps store positions, not pointers, so they stay right if the registry is copied or moved.
// If two rows share a stage or an operation and node pair, lookups find the later one, though
// `stages` still lists both.
OnboardingStageRegistry::OnboardingStageRegistry(std::vector<OnboardingStageDefinition> definitions)
    : definitions_(std::move(definitions)) {
  for (std::size_t i = 0; i < definitions_.size(); ++i) {
    by_stage_[definitions_[i].stage] = i;
    by_contract_[{definitions_[i].operation, definitions_[i].node_key}] = i;
  }
}

// For callers that require the stage to exist: an unknown name throws. The reference points into
// the registry and is valid as long as it lives.
const OnboardingStageDefinition& OnboardingStageRegistry::get(const std::string& stage) const {
  const auto found = by_stage_.find(stage);
  if (found == by_stage_.end())
    throw vellumor::text::InvalidArgument("unsupported onboarding stage: " + stage);
  return definitions_[found->second];
}

// Both parts must match one row: the characters operation with the locations node gives null. An
// unknown pair is an ordinary answer here, so callers must test the pointer.
const OnboardingStageDefinition* OnboardingStageRegistry::find(const std::string& operation,
                                                               const std::string& node_key) const {
  const auto found = by_contract_.find({operation, node_key});
  return found == by_contract_.end() ? nullptr : &definitions_[found->second];
}

// Turns the null from `find` into an error that names both keys, then lets the row's own ensurer
// do the work with the given stores.
domain::InvocationDefinition OnboardingStageRegistry::ensure_contract(
    const std::string& operation, const std::string& node_key,
    const invocation::ContractStores& stores) const {
  const OnboardingStageDefinition* definition = find(operation, node_key);
  if (!definition) {
    throw vellumor::text::InvalidArgument(
        "unsupported onboarding contract: operation=" + operation + ", node_key=" + node_key);
  }
  return definition->contract_ensurer(stores);
}

// Walks the rows and not the `by_stage_` map, which would give the names in alphabetical order.
std::vector<std::string> OnboardingStageRegistry::stages() const {
  std::vector<std::string> names;
  for (const auto& definition : definitions_) names.push_back(definition.stage);
  return names;
}

// The language makes initialisation of a local static thread-safe, so concurrent first calls still
// build one table.
const OnboardingStageRegistry& get_onboarding_stage_registry() {
  // Built once; building computes no invocation definition and touches no store.
  static const OnboardingStageRegistry registry(stage_table());
  return registry;
}

const OnboardingStageDefinition& get_onboarding_stage_definition(const std::string& stage) {
  return get_onboarding_stage_registry().get(stage);
}

// Returns null for an unknown pair, unlike the lookup by stage name above, which throws.
const OnboardingStageDefinition* find_onboarding_stage_definition(const std::string& operation,
                                                                  const std::string& node_key) {
  return get_onboarding_stage_registry().find(operation, node_key);
}

domain::InvocationDefinition ensure_onboarding_stage_contract(
    const std::string& operation, const std::string& node_key,
    const invocation::ContractStores& stores) {
  return get_onboarding_stage_registry().ensure_contract(operation, node_key, stores);
}

}  // namespace vellumor::application::planning::setup
