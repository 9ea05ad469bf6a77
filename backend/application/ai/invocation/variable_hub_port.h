#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "domain/invocation/invocation_records.h"

// What the invocation control plane needs of the Variable Hub: its binding
// sets, its value writes and the resolver that turns bindings, explicit
// values and stored values into a variable plan. The gateway, the commit, the
// contract publishers and the session drafts use the Hub only through this
// port, so the Hub's own implementation is joined in one adapter.
namespace vellumor::application::invocation {

// The Hub cannot serve this process (not built in, or its store failed).
class VariableHubUnavailableError : public std::runtime_error {
 public:
  // "Variable Hub 不可用: <reason>"
  explicit VariableHubUnavailableError(const std::string& reason);
};

// One value written into the Hub, with where it came from.
struct HubValueWrite {
  std::string key;
  domain::JsonMap value;
  std::string context_key = "global";
  std::string source_session_id;
  std::string source_attempt_id;
  std::string source_trace_id;
  std::string source_node_key;
  std::string source_commit_id;
  domain::JsonMap lineage = domain::JsonMap::object();
  std::string value_type = "string";
  std::string display_name;
  std::string scope = "global";
  std::string stage = "runtime";
};

// The bindings a draft declares beyond a stored set, and the pairs added.
struct DeclaredBindings {
  std::vector<domain::VariableBinding> bindings;  // the given ones followed by the added ones
  std::vector<std::pair<std::string, std::string>> added;  // (alias, variable key)
};

inline constexpr char kInputDirection[] = "input";
inline constexpr char kOutputDirection[] = "output";

class VariableHubPort {
 public:
  virtual ~VariableHubPort() = default;

  // --- binding sets ------------------------------------------------------------
  // The bindings of a set for a node and direction, in stored (alias) order.
  virtual std::vector<domain::VariableBinding> get_bindings(const std::string& binding_set_id,
                                                            const std::string& node_key,
                                                            const std::string& direction) = 0;
  // Replaces the set's content: bindings of aliases not listed are deleted.
  virtual void set_bindings(const std::string& binding_set_id, const std::string& node_key,
                            const std::string& direction,
                            const std::vector<domain::VariableBinding>& bindings) = 0;

  // --- values ------------------------------------------------------------------
  // Adds the key's next current version; returns its version number when the
  // store reports one.
  virtual std::optional<int> set_value(const HubValueWrite& write) = 0;
  // The display name of the key's definition, when one is stored.
  virtual std::optional<std::string> definition_display_name(const std::string& variable_key) = 0;

  // --- resolution --------------------------------------------------------------
  // The plan of `definition`'s input bindings (or of `input_bindings` when given, a
  // session's own view) from explicit values, stored values and defaults.
  virtual domain::VariablePlan resolve(
      const domain::InvocationDefinition& definition, const domain::JsonMap& explicit_variables,
      const domain::JsonMap& context,
      const std::optional<std::vector<domain::VariableBinding>>& input_bindings) = 0;
  // The render variables of a plan: aliases, plus each enabled bound alias's
  // value under its variable key, structured values as structured views.
  virtual domain::JsonMap build_prompt_render_variables(const domain::VariablePlan& plan) = 0;
  // Dotted names expanded into nested maps ("chapter.outline" → chapter → outline).
  virtual domain::JsonMap aliases_with_dotted_variables(const domain::JsonMap& aliases) = 0;
  // The value at `path` in `payload` (dotted keys, indexes, "[]" / "*", "$").
  virtual std::optional<domain::JsonMap> extract_path_value(const domain::JsonMap& payload,
                                                            const std::string& path) = 0;
  // `bindings` plus a "prompt_draft" binding for every variable key the
  // templates reference and no binding covers.
  virtual DeclaredBindings derive_prompt_declared_input_bindings(
      const std::vector<domain::VariableBinding>& bindings, const std::string& system_template,
      const std::string& user_template) = 0;
};

// The port of a process whose Hub is not joined: every operation logs a
// warning and throws VariableHubUnavailableError (never a made-up answer).
class UnavailableVariableHub final : public VariableHubPort {
 public:
  std::vector<domain::VariableBinding> get_bindings(const std::string&, const std::string&,
                                                    const std::string&) override;
  void set_bindings(const std::string&, const std::string&, const std::string&,
                    const std::vector<domain::VariableBinding>&) override;
  std::optional<int> set_value(const HubValueWrite&) override;
  std::optional<std::string> definition_display_name(const std::string&) override;
  domain::VariablePlan resolve(const domain::InvocationDefinition&, const domain::JsonMap&,
                               const domain::JsonMap&,
                               const std::optional<std::vector<domain::VariableBinding>>&) override;
  domain::JsonMap build_prompt_render_variables(const domain::VariablePlan&) override;
  domain::JsonMap aliases_with_dotted_variables(const domain::JsonMap&) override;
  std::optional<domain::JsonMap> extract_path_value(const domain::JsonMap&,
                                                    const std::string&) override;
  DeclaredBindings derive_prompt_declared_input_bindings(
      const std::vector<domain::VariableBinding>&, const std::string&, const std::string&) override;
};

// The process's Hub port: the one installed at start-up, else an
// UnavailableVariableHub. Installing replaces it; the installed port must
// live until the process ends (the composition root owns it).
VariableHubPort& variable_hub_port();
void install_variable_hub_port(VariableHubPort* port);

}  // namespace vellumor::application::invocation
