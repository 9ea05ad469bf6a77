#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "domain/ports/prompt.h"

// Fetching a prompt that a model call cannot do without: a missing, empty or
// broken node stops the call with PromptTemplateUnavailable instead of
// letting it run on some other text.
namespace vellumor::infrastructure::prompts {

class PromptRegistry;

// A required prompt node is missing, unavailable or incomplete. `cause()` is
// the text of the failure behind it, empty when there was none.
class PromptTemplateUnavailable : public std::runtime_error {
 public:
  explicit PromptTemplateUnavailable(const std::string& message, std::string cause = "");
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// The node's active system text, trimmed. Throws PromptTemplateUnavailable.
// Null `registry`: the process-wide one (as for the functions below).
std::string get_required_prompt_system(const std::string& node_key,
                                       PromptRegistry* registry = nullptr);

// The node rendered with `variables`, both texts non-blank (not trimmed).
// Throws PromptTemplateUnavailable.
domain::Prompt render_required_prompt(
    const std::string& node_key,
    const nlohmann::ordered_json& variables = nlohmann::ordered_json::object(),
    PromptRegistry* registry = nullptr);

// The active texts, or "" when the node is absent, empty or the registry fails.
std::string get_optional_prompt_system(const std::string& node_key,
                                       PromptRegistry* registry = nullptr);
std::string get_optional_prompt_user_template(const std::string& node_key,
                                              PromptRegistry* registry = nullptr);

}  // namespace vellumor::infrastructure::prompts
