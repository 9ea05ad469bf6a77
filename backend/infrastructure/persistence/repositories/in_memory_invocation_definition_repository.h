#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/invocation/invocation_definition_repository.h"

namespace vellumor::persistence {

// Definitions held in memory, keyed by (operation, node key): for flows whose
// capabilities are built in rather than published.
//
// Thread safety: any thread may call any operation.
class InMemoryInvocationDefinitionRepository final : public domain::InvocationDefinitionRepository {
 public:
  // Filled from `definitions` in order; a later definition replaces an earlier one of the same
  // pair.
  explicit InMemoryInvocationDefinitionRepository(
      const std::vector<domain::InvocationDefinition>& definitions = {});

  // Replaces the entry of the same pair.
  void add(const domain::InvocationDefinition& definition);
  std::optional<domain::InvocationDefinition> get(const std::string& operation,
                                                  const std::string& node_key) override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, domain::InvocationDefinition>
      definitions_;  // guarded by mu_
};

}  // namespace vellumor::persistence
