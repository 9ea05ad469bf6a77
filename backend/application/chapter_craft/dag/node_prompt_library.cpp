/*
 * Prompt texts for a node key are read from the process's prompt registry, along with the default
 * values its variables declare. The library keeps no copy, so each fetch asks the registry again.
 */
#include "application/chapter_craft/dag/node_prompt_library.h"

#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

class RegistryPromptLibrary final : public NodePromptLibrary {
 public:
  LibraryPrompt fetch(const std::string& node_key) override {
    auto& registry = infrastructure::prompts::get_prompt_registry();
    LibraryPrompt prompt;
    prompt.system = registry.get_system(node_key);
    prompt.user_template = registry.get_user_template(node_key);
    // A key without any text yields an empty prompt with no defaults.
    if (prompt.system.empty() && prompt.user_template.empty()) return prompt;
    // The declared defaults fill what a template names and the node's
    // variables lack; read only when there is a text to render.
    if (const auto node = registry.get_node(node_key); node && node->variables.is_array()) {
      for (const auto& entry : node->variables) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        // A missing or null default is left out instead of being stored as null. If a name is
        // declared twice, the later default wins.
        if (const auto found = entry.find("default"); found != entry.end() && !found->is_null()) {
          prompt.variable_defaults[entry["name"].get<std::string>()] = *found;
        }
      }
    }
    return prompt;
  }
};

}  // namespace

std::shared_ptr<NodePromptLibrary> registry_prompt_library() {
  // Created on the first call and shared by all callers afterwards.
  static const auto library = std::make_shared<RegistryPromptLibrary>();
  return library;
}

}  // namespace vellumor::application::chapter_craft::dag
