/*
 * Publishes the seven autopilot helper contracts from one table, with input bindings derived from
 * each node's template. A row of kHelpers becomes a plain function through publish<Index>, and
 * both the ensure functions and the lookup go through these functions. The position of a row is
 * therefore its identity: kHelpers, kPublishers and the indexes in the ensure functions have to
 * change together.
 */
#include "application/ai/invocation/contracts/autopilot_helper_contracts.h"

#include <set>

namespace vellumor::application::invocation {
namespace {

struct HelperContract {
  const char* operation;
  const char* node_key;
  const char* optional_alias;  // nullptr: every alias is required
  const char* risk_level;
  // The optional alias reads "" when not given; false: it stays undefined,
  // for a template that branches on whether it is defined.
  bool optional_defaults_to_empty = true;
};

constexpr HelperContract kHelpers[] = {
    {"autopilot.voice.rewrite", "voice-rewrite", nullptr, "medium"},
    {"autopilot.bridge.extract", "chapter-bridge-extract", nullptr, "low"},
    {"autopilot.bridge.check", "chapter-bridge-check", nullptr, "low"},
    {"autopilot.bridge.fix", "chapter-bridge-fix", nullptr, "medium"},
    // The 1-to-10 score gives no previous tension: the node's three-dimension
    // branch is taken only when one is given.
    {"autopilot.tension.score", "tension-scoring", "prev_tension", "low", false},
    {"autopilot.beat.bridge", "beat-cot-bridge", "chapter_outline", "low"},
    {"autopilot.chapter.narrative_sync", "chapter-narrative-sync", "foreshadow_context", "medium"},
};

// Reads the node before publishing, so a failure to read it leaves this contract unpublished. The
// binding set id and the definition id are both derived from the node key, so two rows with the
// same node key would share them.
domain::InvocationDefinition publish_helper(const ContractStores& stores,
                                            const HelperContract& helper) {
  const std::string node_key = helper.node_key;
  const std::string set_id = node_key + ":input:autopilot-helper:v1";
  const ActiveNode node = read_active_node(stores, node_key, SeedMode::kTolerant);
  std::vector<domain::VariableBinding> bindings;
  for (const auto& alias : template_aliases(stores, node)) {
    // The null test comes first because a std::string must not be compared with a null pointer. An
    // optional alias that the template does not use gets no binding at all.
    const bool optional = helper.optional_alias && alias == helper.optional_alias;
    domain::VariableBinding binding{.alias = alias,
                                    .required = !optional,
                                    .source = "autopilot_helper",
                                    .value_type = "string",
                                    .scope = "runtime",
                                    .stage = "runtime",
                                    .display_name = alias};
    // For `chapter_outline` the default is set; for `prev_tension` the binding is optional and
    // stays without one.
    if (optional && helper.optional_defaults_to_empty) binding.default_value = "";
    bindings.push_back(std::move(binding));
  }
  domain::InvocationDefinition definition{
      .operation = helper.operation,
      .node_key = node_key,
      .prompt_node_version_id = node.version_id,
      .input_binding_set_id = set_id,
      .default_policy = domain::InvocationPolicy::kDirect,
      .risk_level = helper.risk_level,
      .supports_stream = false,
      .metadata = domain::JsonMap{{"source", "autopilot_helper"}, {"library_node_key", node_key}},
  };
  // No output bindings are passed and the definition sets no continuation key, unlike the
  // autopilot's planning and writing contracts.
  publish_contract(stores, definition, "spec:" + node_key + ":autopilot-helper:v1", bindings);
  return definition;
}

// Binds the row at compile time, giving each helper its own function with the signature
// ContractPublisher expects.
template <std::size_t Index>
domain::InvocationDefinition publish(const ContractStores& stores) {
  return publish_helper(stores, kHelpers[Index]);
}

// Needs one entry per row of kHelpers in the same order, since the lookup uses the row's index
// here.
constexpr ContractPublisher kPublishers[] = {publish<0>, publish<1>, publish<2>, publish<3>,
                                             publish<4>, publish<5>, publish<6>};

}  // namespace

domain::InvocationDefinition ensure_autopilot_voice_rewrite_contract(const ContractStores& stores) {
  return publish<0>(stores);
}
domain::InvocationDefinition ensure_autopilot_bridge_extract_contract(
    const ContractStores& stores) {
  return publish<1>(stores);
}
domain::InvocationDefinition ensure_autopilot_bridge_check_contract(const ContractStores& stores) {
  return publish<2>(stores);
}
domain::InvocationDefinition ensure_autopilot_bridge_fix_contract(const ContractStores& stores) {
  return publish<3>(stores);
}
domain::InvocationDefinition ensure_autopilot_tension_score_contract(const ContractStores& stores) {
  return publish<4>(stores);
}
domain::InvocationDefinition ensure_autopilot_beat_bridge_contract(const ContractStores& stores) {
  return publish<5>(stores);
}
domain::InvocationDefinition ensure_autopilot_narrative_sync_contract(
    const ContractStores& stores) {
  return publish<6>(stores);
}

ContractPublisher find_autopilot_helper_publisher(const std::string& operation,
                                                  const std::string& node_key) {
  // Operation and node key must both match. "autopilot.bridge.fix" with "chapter-bridge-fix" stops
  // at index 3 and returns publish<3>, the function that ensure_autopilot_bridge_fix_contract
  // calls.
  for (std::size_t index = 0; index < std::size(kHelpers); ++index) {
    if (operation == kHelpers[index].operation && node_key == kHelpers[index].node_key)
      return kPublishers[index];
  }
  return nullptr;
}

}  // namespace vellumor::application::invocation
