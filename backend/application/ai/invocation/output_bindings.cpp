/*
 * Finds which output bindings apply to a session and reads their values out of a JSON payload.
 * Bindings yield an ordered list of candidate names, the first that resolves supplies the value,
 * and the results are gathered by alias and by variable key. Payloads may be nested or flat with
 * dotted keys, so a lookup tries the literal key, then the dotted entries, then the hub's path
 * reader.
 */
#include "application/ai/invocation/output_bindings.h"

#include "application/ai/invocation/variable_hub_port.h"
#include "common/text/unicode.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"

namespace vellumor::application::invocation {

using domain::JsonMap;

std::vector<domain::VariableBinding> load_session_output_bindings(
    VariableHubPort& hub, persistence::DatabaseConnection& db,
    const domain::InvocationSession& session) {
  std::string set_id;
  std::string node_key;
  // The snapshot's set goes first, so the session keeps the bindings its prompt was compiled with
  // even if the definition now names another set.
  if (session.prompt_snapshot && !session.prompt_snapshot->output_binding_set_id.empty()) {
    set_id = session.prompt_snapshot->output_binding_set_id;
    node_key = session.prompt_snapshot->node_key.empty() ? session.node_key
                                                         : session.prompt_snapshot->node_key;
  } else {
    persistence::SqliteInvocationDefinitionRepository definitions(db);
    const auto definition = definitions.get(session.operation, session.node_key);
    if (!definition || definition->output_binding_set_id.empty()) return {};
    set_id = definition->output_binding_set_id;
    node_key = definition->node_key;
  }
  return hub.get_bindings(set_id, node_key, kOutputDirection);
}

std::optional<JsonMap> collect_dotted_children(const JsonMap& payload, const std::string& key) {
  const std::string trimmed = text::strip(key);
  if (trimmed.empty() || !payload.is_object()) return std::nullopt;
  const auto own = payload.find(trimmed);
  // A key that is present settles the matter: if its value is not an object the result is nothing,
  // even when dotted entries with the same prefix exist.
  if (own != payload.end()) return own->is_object() ? std::optional<JsonMap>(*own) : std::nullopt;
  const std::string prefix = trimmed + ".";
  JsonMap built = JsonMap::object();
  for (const auto& item : payload.items()) {
    const std::string& name = item.key();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::vector<std::string> parts;
    // Empty segments are dropped, so with key "a" the entry "a.b..c" is placed like "a.b.c", and
    // an entry named just "a." is skipped.
    for (const auto& part : text::split(name.substr(prefix.size()), ".")) {
      if (!part.empty()) parts.push_back(part);
    }
    if (parts.empty()) continue;
    JsonMap* node = &built;
    // Walks or creates the objects above the last segment. For key "plan", the entry
    // "plan.act.one" with value 1 gives the parts act and one, and so {"act": {"one": 1}}.
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
      JsonMap& child = (*node)[parts[index]];
      // Covers a child just created as null and a plain value in the way: if "a.b" = 1 is met
      // before "a.b.c" = 2, the 1 gives way to {"c": 2}.
      if (!child.is_object()) child = JsonMap::object();
      node = &child;
    }
    (*node)[parts.back()] = item.value();
  }
  if (built.empty()) return std::nullopt;
  return built;
}

std::optional<JsonMap> resolve_output_payload_value(VariableHubPort& hub, const JsonMap& payload,
                                                    const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    const std::string key = text::strip(candidate);
    if (key.empty()) continue;
    if (payload.is_object()) {
      const auto found = payload.find(key);
      if (found != payload.end()) {
        // An explicit null means the field was answered with nothing, so later candidates are not
        // tried. A null found by path, below, does not end the search.
        if (found->is_null()) return std::nullopt;
        return *found;
      }
      // The literal key is known to be absent here, so this call can only gather dotted entries.
      if (auto children = collect_dotted_children(payload, key)) return children;
    }
    auto value = hub.extract_path_value(payload, key);
    if (value && !value->is_null()) return value;
  }
  return std::nullopt;
}

// The order is the priority. With path "result.title", alias "title" and key "novel.title", the
// candidates are tried in that order. An empty variable key may be in the list; the resolver skips
// it.
std::vector<std::string> output_binding_candidates(const domain::VariableBinding& binding) {
  std::vector<std::string> candidates{binding.source_path.empty() ? binding.alias
                                                                  : binding.source_path};
  if (!binding.source_path.empty()) candidates.push_back(binding.alias);
  candidates.push_back(binding.variable_key);
  return candidates;
}

std::pair<JsonMap, JsonMap> extract_bound_output_values(
    VariableHubPort& hub, const JsonMap& payload,
    const std::vector<domain::VariableBinding>& bindings) {
  JsonMap by_alias = JsonMap::object();
  JsonMap by_key = JsonMap::object();
  for (const auto& binding : bindings) {
    if (!binding.enabled) continue;
    auto candidates = output_binding_candidates(binding);
    // For "$." this adds the spelling "$" as a last resort, after the alias and the variable key.
    if (binding.source_path == "$" || binding.source_path == "$.") candidates.push_back("$");
    const auto value = resolve_output_payload_value(hub, payload, candidates);
    // A binding without a value is left out of both maps, so a missing entry means not found. When
    // two bindings share an alias or key, the later one with a value wins.
    if (!value) continue;
    by_alias[binding.alias] = *value;
    if (!binding.variable_key.empty()) by_key[binding.variable_key] = *value;
  }
  return {by_alias, by_key};
}

}  // namespace vellumor::application::invocation
