#pragma once

#include <optional>
#include <string>

#include "domain/invocation/invocation_records.h"

namespace vellumor::domain {

// Lookup of the published spec of an operation and prompt node.
class InvocationSpecRepository {
 public:
  virtual ~InvocationSpecRepository() = default;
  // The published spec for the pair, or nullopt when none is published.
  virtual std::optional<InvocationSpec> get(const std::string& operation, const std::string& node_key) = 0;
};

}  // namespace vellumor::domain
