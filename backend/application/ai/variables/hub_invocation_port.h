#pragma once

#include "application/ai/invocation/variable_hub_port.h"

namespace vellumor::domain {
class VariableHubRepository;
}

namespace vellumor::application {

// The Variable Hub behind the invocation control plane's port: binding sets
// and value writes go to the Hub repository, resolution to VariableResolver,
// render variables and path and template rules to the prompt-variable
// functions.
//
// Thread safety: as the repository; the rest keeps no state.
class HubInvocationPort final : public invocation::VariableHubPort {
 public:
  // `hub` must outlive the port.
  explicit HubInvocationPort(domain::VariableHubRepository& hub);

  std::vector<domain::VariableBinding> get_bindings(const std::string& binding_set_id,
                                                    const std::string& node_key,
                                                    const std::string& direction) override;
  void set_bindings(const std::string& binding_set_id, const std::string& node_key,
                    const std::string& direction,
                    const std::vector<domain::VariableBinding>& bindings) override;
  std::optional<int> set_value(const invocation::HubValueWrite& write) override;
  std::optional<std::string> definition_display_name(const std::string& variable_key) override;
  domain::VariablePlan resolve(
      const domain::InvocationDefinition& definition, const domain::JsonMap& explicit_variables,
      const domain::JsonMap& context,
      const std::optional<std::vector<domain::VariableBinding>>& input_bindings) override;
  domain::JsonMap build_prompt_render_variables(const domain::VariablePlan& plan) override;
  domain::JsonMap aliases_with_dotted_variables(const domain::JsonMap& aliases) override;
  std::optional<domain::JsonMap> extract_path_value(const domain::JsonMap& payload,
                                                    const std::string& path) override;
  invocation::DeclaredBindings derive_prompt_declared_input_bindings(
      const std::vector<domain::VariableBinding>& bindings, const std::string& system_template,
      const std::string& user_template) override;

 private:
  domain::VariableHubRepository& hub_;
};

}  // namespace vellumor::application
