#pragma once

#include <functional>

#include "application/novels/manuscript_hooks.h"
#include "domain/variables/variable_hub_repository.h"

namespace vellumor::application {

// The Variable Hub behind the novel service's setup sync: each setup entry
// becomes a Hub write (a new current version in the novel's context key).
//
// Thread safety: as the Hub it writes to.
class HubNovelVariableWriter final : public VariableHubWriter {
 public:
  // `hub` is asked for the Hub at every write, so the store may be opened late.
  using HubSource = std::function<domain::VariableHubValues&()>;
  explicit HubNovelVariableWriter(HubSource hub);

  // Throws the Hub's error, or std::invalid_argument for a value that is not JSON.
  void set_value(const NovelVariableWrite& write) override;

 private:
  const HubSource hub_;
};

}  // namespace vellumor::application
