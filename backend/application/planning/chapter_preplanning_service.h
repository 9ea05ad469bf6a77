#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "application/planning/chapter_planning_policy.h"
#include "application/ports/planning_services.h"
#include "domain/structure/story_node.h"

namespace vellumor::domain {
class ChapterRepository;
class LLMService;
class StoryNodeRepository;
class VariableHubValues;
}  // namespace vellumor::domain
namespace vellumor::infrastructure::prompts {
class PromptGateway;
}

namespace vellumor::application {

// The model's answer could not give a seven-section plan.
class ChapterPreplanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kPreplanRequiresJsonObject[] = "chapter_preplan_requires_json_object: ";
inline constexpr char kPreplanRequiresSevenSections[] =
    "chapter_preplan_requires_seven_section_execution_plan";

// Turns a chapter's slim act row into its seven-section execution plan right
// before the chapter is written: an outline that already is a plan is
// returned as it is, an older full plan on the chapter node is rendered,
// and otherwise the model writes the plan from the act row and the
// continuity ledger. A plan it produces is stored on the chapter node, the
// chapter row and in the Variable Hub, so that the next run finds it; a
// failed store is logged and never fails the call.
//
// Thread safety: one instance per caller. Blocks on the model call.
class ChapterPreplanningService final : public ports::ChapterPreplanner {
 public:
  // `llm_service` and `prompt_gateway` must outlive the service; the stores
  // may be null (then nothing is read from or written to them).
  ChapterPreplanningService(domain::LLMService& llm_service,
                            const infrastructure::prompts::PromptGateway& prompt_gateway,
                            domain::ChapterRepository* chapter_repo = nullptr,
                            domain::StoryNodeRepository* story_node_repo = nullptr,
                            domain::VariableHubValues* variable_hub = nullptr,
                            ChapterPlanningPolicy policy = DEFAULT_CHAPTER_PLANNING_POLICY);

  // The chapter's plan text. Throws ChapterPreplanError (kPreplanRequires…),
  // the prompt gateway's error or the model's error; nothing is stored then.
  std::string ensure_execution_plan(const std::string& novel_id, int chapter_number,
                                    std::optional<domain::StoryNode> chapter_node = std::nullopt,
                                    const std::string& current_outline = "",
                                    std::optional<int> target_words = std::nullopt) override;

 private:
  std::optional<domain::StoryNode> find_chapter_node(const std::string& novel_id,
                                                     int chapter_number);
  void store(const std::string& novel_id, int chapter_number,
             std::optional<domain::StoryNode>& node, const std::string& plan_text,
             const nlohmann::ordered_json& plan_value);

  domain::LLMService& llm_service_;
  const infrastructure::prompts::PromptGateway& prompt_gateway_;
  domain::ChapterRepository* chapter_repo_;
  domain::StoryNodeRepository* story_node_repo_;
  domain::VariableHubValues* variable_hub_;
  const ChapterPlanningPolicy policy_;
};

}  // namespace vellumor::application
