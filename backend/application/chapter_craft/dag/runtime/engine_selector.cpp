/*
 * Picks a novel's engine from its own flag or a default fixed at construction; the environment is
 * read only when the caller gives no default.
 */
#include "application/chapter_craft/dag/runtime/engine_selector.h"

#include "infrastructure/config/environment_views.h"

namespace vellumor::application::chapter_craft::dag {

EngineSelector::EngineSelector(std::optional<bool> dag_enabled)
    : dag_enabled_(dag_enabled ? *dag_enabled
                               : config::DAGEnvironmentSettings::from_env().enabled) {}

bool EngineSelector::should_use_dag(const std::string& novel_id) const {
  std::lock_guard lock(mu_);
  const auto found = novel_flags_.find(novel_id);
  // Tests for presence, not truth, so a stored false overrides a default of true.
  return found != novel_flags_.end() ? found->second : dag_enabled_;
}

void EngineSelector::set_novel_flag(const std::string& novel_id, bool use_dag) {
  std::lock_guard lock(mu_);
  novel_flags_[novel_id] = use_dag;
}

}  // namespace vellumor::application::chapter_craft::dag
