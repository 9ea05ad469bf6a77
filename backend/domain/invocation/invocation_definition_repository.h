#pragma once

#include <optional>
#include <string>

#include "domain/invocation/invocation_records.h"

namespace vellumor::domain {

// Lookup of the published definition of an operation and prompt node.
class InvocationDefinitionRepository {
 public:
  virtual ~InvocationDefinitionRepository() = default;
  // The published definition for the pair, or nullopt when none is published.
  virtual std::optional<InvocationDefinition> get(const std::string& operation,
                                                  const std::string& node_key) = 0;
};

}  // namespace vellumor::domain
