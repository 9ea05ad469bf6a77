/*
 * Keeps a process-wide table of functions that compute extra template values, and merges their
 * results into render variables. Registration and lookup share one mutex, while the chosen
 * provider runs after the lock is released. A provider must be registered before a render that
 * needs it, since a missing one simply adds nothing.
 */
#include "application/ai/invocation/runtime_prompt_values.h"

#include <map>
#include <mutex>
#include <utility>

namespace vellumor::application::invocation {
namespace {

using ProviderKey = std::pair<std::string, std::string>;  // (operation, node key)

struct ProviderTable {
  std::mutex mu;
  std::map<ProviderKey, RuntimePromptProvider> providers;  // guarded by mu
};

// A function-local static is built on first use, so providers can register even during static
// initialisation of other files.
ProviderTable& table() {
  static ProviderTable providers;
  return providers;
}

// Returns a copy of the function, so the caller can run it without holding the non-recursive
// mutex; a provider may then use the table itself without deadlock.
RuntimePromptProvider find_provider(const domain::InvocationDefinition& definition) {
  auto& providers = table();
  std::lock_guard lock(providers.mu);
  auto found = providers.providers.find({definition.operation, definition.node_key});
  // The exact pair is tried first: for operation "op" and node "n", ("op", "n") beats ("", "n").
  if (found == providers.providers.end())
    found = providers.providers.find({"", definition.node_key});
  return found == providers.providers.end() ? RuntimePromptProvider{} : found->second;
}

}  // namespace

void register_runtime_prompt_provider(const std::string& operation, const std::string& node_key,
                                      RuntimePromptProvider provider) {
  auto& providers = table();
  std::lock_guard lock(providers.mu);
  providers.providers.insert_or_assign({operation, node_key}, std::move(provider));
}

domain::JsonMap runtime_prompt_values_for_definition(const domain::InvocationDefinition& definition,
                                                     const domain::JsonMap& aliases) {
  const RuntimePromptProvider provider = find_provider(definition);
  // An empty function means that no provider was found; one registered as empty is treated the
  // same way.
  if (!provider) return domain::JsonMap::object();
  domain::JsonMap values = provider(RuntimePromptContext{definition, aliases});
  return values.is_object() ? values : domain::JsonMap::object();
}

std::set<std::string> runtime_prompt_value_names_for_definition(
    const domain::InvocationDefinition& definition) {
  std::set<std::string> names;
  // The provider really runs here, with empty aliases, so names it yields only for certain aliases
  // do not appear. The result is held in a local because items() refers to it during the loop.
  const domain::JsonMap values = runtime_prompt_values_for_definition(definition);
  for (const auto& item : values.items()) names.insert(item.key());
  return names;
}

domain::JsonMap with_runtime_prompt_values(const domain::InvocationDefinition& definition,
                                           const domain::JsonMap& aliases) {
  domain::JsonMap merged = aliases.is_object() ? aliases : domain::JsonMap::object();
  const domain::JsonMap values = runtime_prompt_values_for_definition(definition, merged);
  for (const auto& item : values.items()) {
    // Existing names win, even when their value is null: aliases {"a": null} and values {"a": 1,
    // "b": 2} give {"a": null, "b": 2}.
    if (!merged.contains(item.key())) merged[item.key()] = item.value();
  }
  return merged;
}

}  // namespace vellumor::application::invocation
