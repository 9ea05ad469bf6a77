#include "engine/pipelines/theme_agents.h"

namespace vellumor::engine::pipelines {

std::shared_ptr<const application::engine::ThemeAgentRegistry> discovered_theme_agent_registry() {
  static const std::shared_ptr<const application::engine::ThemeAgentRegistry> kRegistry = [] {
    std::shared_ptr<application::engine::ThemeAgentRegistry> registry = application::engine::make_theme_agent_registry();
    if (registry->registered_keys().empty()) registry->auto_discover();
    return registry;
  }();
  return kRegistry;
}

}  // namespace vellumor::engine::pipelines
