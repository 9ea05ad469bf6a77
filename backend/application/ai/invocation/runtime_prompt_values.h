#pragma once

#include <functional>
#include <set>
#include <string>

#include "domain/invocation/invocation_records.h"

// Values some templates need that the system computes at render time. They
// enter the render variables only: never the variable plan, its snapshot or
// hash, never the Variable Hub.
namespace vellumor::application::invocation {

struct RuntimePromptContext {
  const domain::InvocationDefinition& definition;
  const domain::JsonMap& aliases;  // the render variables built so far
};

// Returns name → value (null reads as empty).
using RuntimePromptProvider = std::function<domain::JsonMap(const RuntimePromptContext&)>;

// Registers a provider for (operation, node key) in the process table; an
// empty operation serves every operation of the node. Replaces an earlier one.
// Thread safe.
void register_runtime_prompt_provider(const std::string& operation, const std::string& node_key,
                                      RuntimePromptProvider provider);

// The values of the provider of (definition operation, node key), else of ("", node
// key); an empty map when none is registered.
domain::JsonMap runtime_prompt_values_for_definition(
    const domain::InvocationDefinition& definition,
    const domain::JsonMap& aliases = domain::JsonMap::object());
// The names the provider yields for empty aliases.
std::set<std::string> runtime_prompt_value_names_for_definition(
    const domain::InvocationDefinition& definition);
// A copy of `aliases` with each runtime value added where the name is absent.
domain::JsonMap with_runtime_prompt_values(const domain::InvocationDefinition& definition,
                                           const domain::JsonMap& aliases);

}  // namespace vellumor::application::invocation
