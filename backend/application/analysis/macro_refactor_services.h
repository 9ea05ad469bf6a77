#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/ports/analysis_services.h"

namespace vellumor::domain {
class LLMService;
}

namespace vellumor::domain::memory {
class NarrativeEventRepository;
}

namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::application {

// Asks the model, through the prompt node "refactor-proposal-macro", how an
// event could be rewritten to fit the author's intent. Stores nothing.
// Thread safety: keeps no state between calls; built per request.
class MacroRefactorProposalServiceImpl final : public ports::MacroRefactorProposalService {
 public:
  static constexpr double kTemperature = 0.7;

  // An empty `model` is the environment's SYSTEM_MODEL. A null `prompts` is
  // the process-wide library.
  explicit MacroRefactorProposalServiceImpl(
      std::shared_ptr<domain::LLMService> llm, std::string model = "",
      infrastructure::prompts::PromptRegistry* prompts = nullptr);

  nlohmann::ordered_json generate_proposal(const ports::RefactorProposalRequest& request) override;

 private:
  std::shared_ptr<domain::LLMService> llm_;
  std::string model_;
  infrastructure::prompts::PromptRegistry* prompts_;
};

// Applies "add_tag", "remove_tag" and "replace_summary" mutations to one
// narrative event and writes its summary and tags back (also when nothing
// changed). Two applications at once: the later write wins.
class MutationApplierImpl final : public ports::MutationApplier {
 public:
  // `events` must outlive the applier.
  explicit MutationApplierImpl(domain::memory::NarrativeEventRepository& events);

  nlohmann::json apply_mutations(const std::string& novel_id, const std::string& event_id,
                                 const std::vector<nlohmann::json>& mutations,
                                 const std::optional<std::string>& reason) override;

 private:
  domain::memory::NarrativeEventRepository& events_;
};

}  // namespace vellumor::application
