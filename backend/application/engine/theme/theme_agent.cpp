/*
 * Renders a genre's directives as headed prompt text, walking a list of headings and field
 * pointers whose order sets the order of the blocks.
 */
#include "application/engine/theme/theme_agent.h"

#include <utility>

namespace vellumor::application::engine {

std::string ThemeDirectives::to_context_text() const {
  const std::pair<const char*, const std::string*> fields[] = {
      {"【世界观规则】", &world_rules},  {"【氛围基调】", &atmosphere},         {"【题材禁忌】", &taboos},
      {"【推荐叙事手法】", &tropes_to_use}, {"【应避免的套路】", &tropes_to_avoid},
  };
  std::string text;
  for (const auto& [heading, value] : fields) {
    if (value->empty()) continue;
    // Tests the text written so far, so skipped leading fields leave no blank lines.
    if (!text.empty()) text += "\n\n";
    text += heading;
    text += '\n';
    text += *value;
  }
  return text;
}

}  // namespace vellumor::application::engine
