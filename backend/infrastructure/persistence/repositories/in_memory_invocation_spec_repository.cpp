/*
 * Keeps invocation specs in a map keyed by operation and node key, with add and get taking the
 * same mutex.
 */
#include "infrastructure/persistence/repositories/in_memory_invocation_spec_repository.h"

namespace vellumor::persistence {

InMemoryInvocationSpecRepository::InMemoryInvocationSpecRepository(const std::vector<domain::InvocationSpec>& specs) {
  for (const auto& spec : specs) add(spec);
}

void InMemoryInvocationSpecRepository::add(const domain::InvocationSpec& spec) {
  std::lock_guard lock(mu_);
  // insert would keep the old spec for a known pair; insert_or_assign overwrites it.
  specs_.insert_or_assign({spec.operation, spec.node_key}, spec);
}

std::optional<domain::InvocationSpec> InMemoryInvocationSpecRepository::get(const std::string& operation,
                                                                           const std::string& node_key) {
  std::lock_guard lock(mu_);
  const auto found = specs_.find({operation, node_key});
  // An unknown pair is an ordinary result, not an error. Both parts must match exactly.
  if (found == specs_.end()) return std::nullopt;
  return found->second;
}

}  // namespace vellumor::persistence
