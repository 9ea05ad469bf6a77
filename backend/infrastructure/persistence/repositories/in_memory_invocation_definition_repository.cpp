/*
 * Keeps invocation definitions in a mutex-guarded map, filled at construction or later through
 * add, and looks them up by operation and node key.
 */
#include "infrastructure/persistence/repositories/in_memory_invocation_definition_repository.h"

namespace vellumor::persistence {

InMemoryInvocationDefinitionRepository::InMemoryInvocationDefinitionRepository(
    const std::vector<domain::InvocationDefinition>& definitions) {
  // Going through add gives duplicates in the list the same last-one-wins rule as later calls.
  for (const auto& definition : definitions) add(definition);
}

void InMemoryInvocationDefinitionRepository::add(const domain::InvocationDefinition& definition) {
  std::lock_guard lock(mu_);
  definitions_.insert_or_assign({definition.operation, definition.node_key}, definition);
}

std::optional<domain::InvocationDefinition> InMemoryInvocationDefinitionRepository::get(
    const std::string& operation, const std::string& node_key) {
  std::lock_guard lock(mu_);
  const auto found = definitions_.find({operation, node_key});
  if (found == definitions_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the entry is replaced.
  return found->second;
}

}  // namespace vellumor::persistence
