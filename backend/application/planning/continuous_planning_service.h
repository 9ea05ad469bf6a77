#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/planning/structure_params.h"

namespace vellumor::domain {
class LLMService;
class Prompt;
class StoryNodeRepository;
struct GenerationConfig;
}  // namespace vellumor::domain
namespace vellumor::infrastructure::prompts {
class PromptGateway;
struct PromptContract;
}

namespace vellumor::application {

class PlanningBibleSource;

// Plans a book as a tree of parts, volumes and acts and stores a confirmed
// plan into the structure tree. A generated plan is only returned; it is
// stored by an explicit confirmation, which never drops a part, volume or act
// that carries chapters.
//
// Progress, results and streamed text live in the process-wide records of
// macro_plan_progress.h, shared by every instance. Calls block the calling
// thread (the model call included); one instance is not shared between
// threads, but several instances may run at once.
class ContinuousPlanningService {
 public:
  // All references must outlive the service; `bible` may be null (the bible
  // context is then empty, with a warning).
  ContinuousPlanningService(domain::StoryNodeRepository& story_node_repo, domain::LLMService& llm_service,
                            const infrastructure::prompts::PromptGateway& prompt_gateway,
                            PlanningBibleSource* bible_service = nullptr);

  domain::StoryNodeRepository& story_node_repo() { return story_node_repo_; }

  // Generates a macro plan: free mode without a preference, precise mode on
  // the preference's grid (one repair call for missing act fields, then the
  // estimates rebalanced to the target). Keeps the progress record current.
  // Returns {"success": true, "structure": [parts], "quality_metrics",
  // "generation_time"}. Any failure after the start marks the record
  // "failed" and is raised unchanged.
  nlohmann::ordered_json generate_macro_plan(const std::string& novel_id, int target_chapters,
                                             const std::optional<nlohmann::ordered_json>& structure_preference);

  // The quick macro prompt's variables (shared with the autopilot).
  nlohmann::ordered_json build_quick_macro_variables(const nlohmann::ordered_json& bible_context,
                                                     int target_chapters) const;
  nlohmann::ordered_json get_bible_context(const std::string& novel_id);

  // The model's text for a macro plan, streamed into the progress record. A
  // stream that breaks after some text gives the repaired partial plan
  // ({"parts": ...}) when it holds a titled node; else its error is raised.
  // Throws std::runtime_error when the stream gave no text at all.
  std::string stream_macro_llm_text(const std::string& novel_id, const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config);

  // Merges the structure into the tree in one transaction. Returns
  // {"success": true, "summary"}. Throws MergeConflictException (nothing
  // written) when a node carrying chapters would be dropped, and
  // MacroStructureError for a node without a title.
  nlohmann::ordered_json confirm_macro_plan_safe(const std::string& novel_id, nlohmann::ordered_json& structure);
  // The older confirmation: adds every node with a fresh id, removes
  // nothing. Returns {"success", "created_nodes", "message"}.
  nlohmann::ordered_json confirm_macro_plan(const std::string& novel_id, nlohmann::ordered_json& structure);
  // The safe merge; the older confirmation only when the safe merge failed
  // for another reason than a conflict and the novel has no part, volume or
  // act yet (a second full set would otherwise be added over a tree whose
  // written chapters the merge protects). MergeConflictException is raised.
  nlohmann::ordered_json persist_macro_structure_with_fallback(const std::string& novel_id,
                                                               nlohmann::ordered_json& structure);
  // Stores a generation result: a valid structure through the fall-back
  // path; otherwise throws std::runtime_error, or with the switch stores the
  // minimal placeholder. Returns {"success", "created_nodes",
  // "used_minimal_placeholder", "message"}.
  nlohmann::ordered_json apply_macro_plan_from_llm_result(const nlohmann::ordered_json& result,
                                                          const std::string& novel_id, int target_chapters,
                                                          bool allow_minimal_placeholder_on_empty = false);
  // The novel's nodes of type part, volume or act.
  int count_macro_structure_nodes(const std::string& novel_id);

 private:
  domain::Prompt render(const infrastructure::prompts::PromptContract& contract,
                        const nlohmann::ordered_json& variables) const;
  nlohmann::ordered_json generate_free(const std::string& novel_id, const nlohmann::ordered_json& bible_context,
                                       int target_chapters);
  nlohmann::ordered_json generate_precise(const std::string& novel_id, const nlohmann::ordered_json& bible_context,
                                          int target_chapters, const StructurePreference& preference);

  domain::StoryNodeRepository& story_node_repo_;
  domain::LLMService& llm_service_;
  const infrastructure::prompts::PromptGateway& prompt_gateway_;
  PlanningBibleSource* bible_service_;
};

}  // namespace vellumor::application
