/*
 * Goes through the aliases of a variable plan, pairs them with the enabled input bindings and
 * stores the values that pass the filter in the hub. Bindings come from the definition's set
 * followed by the caller's extras, and the session supplies the context key and the source ids of
 * a write. Hub writes happen one by one inside the loop, while the session's metadata changes
 * after it, so a hub error leaves no note of the writes already made.
 */
#include "application/ai/invocation/input_materialization.h"

#include <map>

#include "application/ai/invocation/binding_rules.h"
#include "application/ai/invocation/context_key.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "application/novels/length_tiers.h"
#include "common/text/value_text.h"

namespace vellumor::application::invocation {
namespace {

using domain::JsonMap;

// Accepts bindings whose plan value stands for the whole variable. A value picked by path or
// projection, or rendered in another mode, differs from what the variable holds, and writing it
// back under `variable_key` would replace the whole with that derived form.
bool materializable(const domain::VariableBinding& binding) {
  if (binding.variable_key.empty() || is_runtime_only_binding(binding)) return false;
  return binding.source_path.empty() && binding.projection_key.empty() &&
         (binding.render_mode.empty() || binding.render_mode == "raw");
}

}  // namespace

JsonMap materialize_input_variables(VariableHubPort& hub, domain::InvocationSession& session,
                                    const domain::InvocationDefinition& definition,
                                    const std::optional<domain::VariablePlan>& plan,
                                    const std::vector<domain::VariableBinding>& extra_bindings,
                                    const std::string& updated_by) {
  if (!plan) return JsonMap{{"skipped", true}, {"reason", "missing_variable_plan"}};
  std::vector<domain::VariableBinding> bindings =
      hub.get_bindings(definition.input_binding_set_id, definition.node_key, kInputDirection);
  // The extras must come after the hub's bindings: the map below keeps the last enabled binding of
  // an alias, so an extra overrides a hub binding of the same alias. A disabled extra overrides
  // nothing.
  bindings.insert(bindings.end(), extra_bindings.begin(), extra_bindings.end());
  std::map<std::string, domain::VariableBinding> by_alias;
  for (const auto& binding : bindings) {
    if (binding.enabled) by_alias.insert_or_assign(binding.alias, binding);
  }
  JsonMap written = JsonMap::array();
  for (const auto& [alias, value] : plan->aliases.items()) {
    const auto found = by_alias.find(alias);
    if (found == by_alias.end() || !materializable(found->second)) continue;
    const domain::VariableBinding& binding = found->second;
    const auto context_key = bound_context_key(session.context, binding.scope);
    if (!context_key) continue;
    HubValueWrite write;
    write.key = binding.variable_key;
    write.value = value;
    // This one key is cleaned before it is stored. A value that is not a string is turned into
    // text first, so the hub receives text here whatever the plan held; the plan itself stays as
    // it was.
    if (binding.variable_key == "novel.setup.premise") {
      write.value = strip_v1_structure_black_box_hint(value.is_string() ? value.get<std::string>()
                                                                        : text::str(value));
    }
    write.context_key = *context_key;
    write.source_session_id = session.id;
    write.source_trace_id = session_trace_id(session);
    write.source_node_key = session.node_key;
    write.lineage = JsonMap{{"alias", alias},
                            {"binding_set_id", definition.input_binding_set_id},
                            {"operation", session.operation},
                            {"phase", "input_materialized"},
                            {"updated_by", updated_by}};
    write.value_type = binding.value_type;
    write.display_name = binding.display_name;
    write.scope = binding.scope;
    write.stage = binding.stage;
    const auto version = hub.set_value(write);
    // The context key is reported with the alias because one variable may be stored under
    // different contexts. When the hub returns no version number, 1 is reported.
    written.push_back(JsonMap{{"alias", alias},
                              {"variable_key", binding.variable_key},
                              {"context_key", write.context_key},
                              {"version_number", version.value_or(1)}});
  }
  // Returns before the metadata is touched, so a note left there by an earlier run stays.
  if (written.empty()) return JsonMap{{"skipped", true}, {"reason", "no_materializable_inputs"}};
  // Works on a copy and starts from an empty object when the metadata is not one, since setting a
  // string key on a JSON array or scalar throws. Other metadata entries survive; an earlier note
  // under the same key is replaced.
  JsonMap metadata = session.metadata.is_object() ? session.metadata : JsonMap::object();
  metadata["input_variable_materialization"] =
      JsonMap{{"updated_by", updated_by}, {"written", written}};
  session.metadata = std::move(metadata);
  return JsonMap{{"skipped", false},
                 {"written", written},
                 {"binding_set_id", definition.input_binding_set_id}};
}

}  // namespace vellumor::application::invocation
