#pragma once

#include <memory>
#include <string>

#include "domain/workflow/node_meta.h"

// The prompt library as node types see it: a key's active texts and the
// defaults its variables declare. Tests put a library that fails or knows
// nothing in its place.
namespace vellumor::application::chapter_craft::dag {

struct LibraryPrompt {
  std::string system;
  std::string user_template;
  domain::WorkflowJson variable_defaults =
      domain::WorkflowJson::object();  // name -> declared default
};

class NodePromptLibrary {
 public:
  virtual ~NodePromptLibrary() = default;
  // Empty texts for an unknown key. Throws when the library itself fails.
  virtual LibraryPrompt fetch(const std::string& node_key) = 0;
};

// The process's prompt registry behind the port.
std::shared_ptr<NodePromptLibrary> registry_prompt_library();

}  // namespace vellumor::application::chapter_craft::dag
