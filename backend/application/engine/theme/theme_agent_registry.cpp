#include "application/engine/theme/theme_agent_registry.h"

#include "infrastructure/logging/logger.h"

namespace vellumor::application::engine {
namespace {

auto theme_agent_registry_log() {
  static auto instance = logging::get_logger("application.engine.theme");
  return instance;
}

// Until the genre agents are built, discovery finds none: every genre runs
// without enrichment, which is what a genre without an agent gets anyway.
class UnavailableThemeAgentRegistry final : public ThemeAgentRegistry {
 public:
  std::vector<std::string> registered_keys() const override { return {}; }

  int auto_discover() override {
    VLOG_WARN(theme_agent_registry_log(), "题材 Agent 尚不可用：本版本未内置题材 Agent，章节生成不做题材增强");
    return 0;
  }

  std::shared_ptr<const ThemeAgent> get(std::string_view) const override { return nullptr; }
};

}  // namespace

std::unique_ptr<ThemeAgentRegistry> make_theme_agent_registry() {
  return std::make_unique<UnavailableThemeAgentRegistry>();
}

}  // namespace vellumor::application::engine
