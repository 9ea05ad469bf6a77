#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/planning/setup/setup_context_builder.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

// The setup guide's services for the routes: each gives the stage's setup
// context; the main-plot service also reads options out of model text.
namespace vellumor::application::planning::setup {

// One event of the streamed suggestion; false stops the stream.
using SuggestionEventSink = std::function<bool(const nlohmann::ordered_json& event)>;

class SetupMainPlotSuggestionService {
 public:
  // Null `registry`: the process's prompt registry.
  SetupMainPlotSuggestionService(std::shared_ptr<domain::LLMService> llm,
                                 SetupContextBuilder builder,
                                 infrastructure::prompts::PromptRegistry* registry = nullptr);

  nlohmann::ordered_json build_context(const std::string& novel_id) const;
  // Exactly 3 options: with `ctx` when non-empty, else with the setup
  // context of `novel_id` when given, else with an empty context.
  nlohmann::ordered_json parse_suggested_options(
      const std::string& raw, const nlohmann::ordered_json& ctx = {},
      const std::optional<std::string>& novel_id = std::nullopt) const;

  // Direct generation outside the reviewed path: 3 options. Prompt errors
  // pass as they are; a failed call or parse is kDirectGenerationFailed.
  nlohmann::ordered_json suggest_options(const std::string& novel_id) const;
  // The same streamed: chunk and option events, then done (3 options) or
  // one error event {message, detail}. Prompt errors are thrown before any
  // event.
  void stream_suggest_options(const std::string& novel_id, const SuggestionEventSink& emit) const;

 private:
  struct DirectPrompt;
  DirectPrompt direct_prompt(const std::string& novel_id) const;

  std::shared_ptr<domain::LLMService> llm_;
  SetupContextBuilder builder_;
  infrastructure::prompts::PromptRegistry* registry_;
};

class SetupPlotOutlineService {
 public:
  SetupPlotOutlineService(std::shared_ptr<domain::LLMService> llm, SetupContextBuilder builder);

  nlohmann::ordered_json build_context(const std::string& novel_id) const;
  const std::shared_ptr<domain::LLMService>& llm_service() const { return llm_; }

 private:
  std::shared_ptr<domain::LLMService> llm_;
  SetupContextBuilder builder_;
};

}  // namespace vellumor::application::planning::setup
