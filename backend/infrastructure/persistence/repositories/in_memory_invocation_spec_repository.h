#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/invocation/invocation_spec_repository.h"

namespace vellumor::persistence {

// Specs held in memory, keyed by (operation, node key): for flows whose
// capabilities are built in rather than published.
//
// Thread safety: any thread may call any operation.
class InMemoryInvocationSpecRepository final : public domain::InvocationSpecRepository {
 public:
  // Filled from `specs` in order; a later spec replaces an earlier one of the same pair.
  explicit InMemoryInvocationSpecRepository(const std::vector<domain::InvocationSpec>& specs = {});

  // Replaces the entry of the same pair.
  void add(const domain::InvocationSpec& spec);
  std::optional<domain::InvocationSpec> get(const std::string& operation, const std::string& node_key) override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, domain::InvocationSpec> specs_;  // guarded by mu_
};

}  // namespace vellumor::persistence
