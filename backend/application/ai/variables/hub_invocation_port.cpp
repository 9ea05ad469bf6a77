/*
 * Adapts the invocation layer's variable port to the Variable Hub and the prompt-variable
 * functions. Calls about bindings, values and definitions go to the repository, while the others
 * are passed to a resolver or to free functions. Most of the work is conversion between the port's
 * JSON maps and ordered JSON, and between two similar sets of structs. The object holds only a
 * reference to the repository, so calls depend on each other only through what that repository
 * stores.
 */
#include "application/ai/variables/hub_invocation_port.h"

#include "application/ai/variables/prompt_render_variables.h"
#include "application/ai/variables/prompt_variable_references.h"
#include "application/ai/variables/variable_resolver.h"
#include "domain/variables/variable_hub_repository.h"
#include "domain/variables/variable_value_rules.h"

namespace vellumor::application {

namespace {

using Ordered = nlohmann::ordered_json;

}  // namespace

HubInvocationPort::HubInvocationPort(domain::VariableHubRepository& hub) : hub_(hub) {}

std::vector<domain::VariableBinding> HubInvocationPort::get_bindings(
    const std::string& binding_set_id, const std::string& node_key, const std::string& direction) {
  // Only the output constant selects output bindings; every other direction text, an empty one
  // included, reads through get_bindings.
  if (direction == invocation::kOutputDirection)
    return hub_.get_output_bindings(binding_set_id, node_key);
  return hub_.get_bindings(binding_set_id, node_key);
}

void HubInvocationPort::set_bindings(const std::string& binding_set_id, const std::string& node_key,
                                     const std::string& direction,
                                     const std::vector<domain::VariableBinding>& bindings) {
  // The repository takes the bindings before the direction, the reverse of this port's order.
  hub_.set_bindings(binding_set_id, node_key, bindings, direction);
}

// Copies the write field by field, so a field added to either struct has to be added here too or
// it will not reach the Hub.
std::optional<int> HubInvocationPort::set_value(const invocation::HubValueWrite& write) {
  domain::VariableWrite hub_write;
  hub_write.key = write.key;
  hub_write.value = Ordered(write.value);
  hub_write.context_key = write.context_key;
  hub_write.source_session_id = write.source_session_id;
  hub_write.source_attempt_id = write.source_attempt_id;
  hub_write.source_trace_id = write.source_trace_id;
  hub_write.source_node_key = write.source_node_key;
  hub_write.source_commit_id = write.source_commit_id;
  hub_write.lineage = Ordered(write.lineage);
  hub_write.value_type = write.value_type;
  hub_write.display_name = write.display_name;
  hub_write.scope = write.scope;
  hub_write.stage = write.stage;
  auto stored = hub_.set_value(hub_write);
  // An empty result from the Hub is passed on as no version, which callers must tell apart from a
  // version number.
  if (!stored) return std::nullopt;
  return stored->version_number;
}

std::optional<std::string> HubInvocationPort::definition_display_name(
    const std::string& variable_key) {
  auto definition = hub_.get_definition(variable_key);
  // An unknown key gives nullopt, whereas a definition with an empty display name gives an empty
  // string.
  if (!definition) return std::nullopt;
  return definition->display_name;
}

domain::VariablePlan HubInvocationPort::resolve(
    const domain::InvocationDefinition& definition, const domain::JsonMap& explicit_variables,
    const domain::JsonMap& context,
    const std::optional<std::vector<domain::VariableBinding>>& input_bindings) {
  // A resolver is made for each call over the same repository, so no resolver state carries over
  // from one call to the next.
  return VariableResolver(hub_).resolve(definition, explicit_variables, context, input_bindings);
}

domain::JsonMap HubInvocationPort::build_prompt_render_variables(const domain::VariablePlan& plan) {
  // The namespace qualifier is needed: inside this method the bare name would find the member
  // function, which hides the free function of the same name. Both the aliases and the raw aliases
  // of the plan are passed, as the raw ones supply the structure behind rendered text.
  return domain::JsonMap(application::build_prompt_render_variables(
      Ordered(plan.aliases), plan.bindings, Ordered(plan.raw_aliases)));
}

domain::JsonMap HubInvocationPort::aliases_with_dotted_variables(const domain::JsonMap& aliases) {
  // Qualified for the same reason as above, to reach the free function and not this method.
  return domain::JsonMap(application::aliases_with_dotted_variables(Ordered(aliases)));
}

std::optional<domain::JsonMap> HubInvocationPort::extract_path_value(const domain::JsonMap& payload,
                                                                     const std::string& path) {
  auto value = domain::extract_path_value(Ordered(payload), path);
  // A missing path is reported as nullopt, so it stays distinct from a value that was found.
  if (!value) return std::nullopt;
  return domain::JsonMap(*value);
}

invocation::DeclaredBindings HubInvocationPort::derive_prompt_declared_input_bindings(
    const std::vector<domain::VariableBinding>& bindings, const std::string& system_template,
    const std::string& user_template) {
  DeclaredInputBindings declared =
      prompt_declared_input_bindings(bindings, system_template, user_template);
  // The result is a local of another struct type, so its two members are moved across and not
  // copied.
  return invocation::DeclaredBindings{std::move(declared.bindings), std::move(declared.added)};
}

}  // namespace vellumor::application
