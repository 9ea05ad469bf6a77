#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "application/planning/structure_params.h"

namespace vellumor::domain {
class ActChapterStore;
class ChapterElementRepository;
class ChapterRepository;
class ChapterRowIndex;
class ForeshadowingRepository;
class LLMService;
struct StoryNode;
class VariableHubValues;
class Prompt;
class StoryNodeRepository;
struct GenerationConfig;
}  // namespace vellumor::domain
namespace vellumor::infrastructure::prompts {
class PromptGateway;
struct PromptContract;
}  // namespace vellumor::infrastructure::prompts

namespace vellumor::application {

class PlanningBibleSource;
class WriteBarrier;

// The stores planning reads and writes besides the tree. Each may be null:
// without `act_chapters` no act chain can be confirmed, without
// `variable_hub` no variable is written. All given ones must outlive the
// service.
struct PlanningStores {
  domain::ChapterRepository* chapters = nullptr;         // the manuscript rows
  domain::ChapterRowIndex* chapter_rows = nullptr;       // numbers and sizes without the texts
  domain::ChapterElementRepository* elements = nullptr;  // chapter ↔ bible links
  domain::VariableHubValues* variable_hub = nullptr;
  domain::ForeshadowingRepository* foreshadowing = nullptr;
  WriteBarrier* write_barrier = nullptr;            // waits for queued chapter-row writes
  domain::ActChapterStore* act_chapters = nullptr;  // an act's chain, nodes, rows and links at once
};

// "幕节点不存在: …" / "当前幕不存在: …": the act asked for does not exist.
class ActNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A confirmation the service refuses (incomplete chain, bad element value,
// an occupied chapter number): answered with its own text.
class ActPlanningRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A confirmation that would replace written text or move other chapters:
// nothing was changed, the text says what stood in the way.
class ActPlanningConflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A confirmation for a node that is not an act.
class NotAnActError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A model call ended because its stop check asked so (the server stopping):
// "规划已取消".
class PlanningCancelled : public std::runtime_error {
 public:
  PlanningCancelled() : std::runtime_error("规划已取消") {}
};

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
  ContinuousPlanningService(domain::StoryNodeRepository& story_node_repo,
                            domain::LLMService& llm_service,
                            const infrastructure::prompts::PromptGateway& prompt_gateway,
                            PlanningBibleSource* bible_service = nullptr,
                            PlanningStores stores = {});

  domain::StoryNodeRepository& story_node_repo() { return story_node_repo_; }

  // Asked between the pieces of every streamed model answer; when it turns
  // true the call ends and PlanningCancelled is raised. Empty: never stops.
  void set_stop_check(std::function<bool()> stop_check) { stop_check_ = std::move(stop_check); }

  // Generates a macro plan: free mode without a preference, precise mode on
  // the preference's grid (one repair call for missing act fields, then the
  // estimates rebalanced to the target). Keeps the progress record current.
  // Returns {"success": true, "structure": [parts], "quality_metrics",
  // "generation_time"}. Any failure after the start marks the record
  // "failed" and is raised unchanged.
  nlohmann::ordered_json generate_macro_plan(
      const std::string& novel_id, int target_chapters,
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
  nlohmann::ordered_json confirm_macro_plan_safe(const std::string& novel_id,
                                                 nlohmann::ordered_json& structure);
  // The older confirmation: adds every node with a fresh id, removes
  // nothing. Returns {"success", "created_nodes", "message"}.
  nlohmann::ordered_json confirm_macro_plan(const std::string& novel_id,
                                            nlohmann::ordered_json& structure);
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
  nlohmann::ordered_json apply_macro_plan_from_llm_result(
      const nlohmann::ordered_json& result, const std::string& novel_id, int target_chapters,
      bool allow_minimal_placeholder_on_empty = false);
  // The novel's nodes of type part, volume or act.
  int count_macro_structure_nodes(const std::string& novel_id);

  // ---- Acts (continuous_planning_act.cpp) ----

  // The custom count when non-zero, else the act's suggested count when
  // non-zero, else the engine's recommendation (6). Throws ActNotFoundError.
  int resolve_act_planning_chapter_count(const std::string& act_id,
                                         std::optional<int> custom_count = {});
  // Asks the model for the act's chapter chain (its text streamed into the
  // act's stream record) and returns it unstored: {"success", "act_id",
  // "chapters"} plus "error" / "parse_error" / "validation_errors" on
  // failure. Model, parse and check failures are answered, not raised;
  // ActNotFoundError and prompt failures are raised.
  nlohmann::ordered_json plan_act_chapters(const std::string& act_id,
                                           std::optional<int> custom_count = {});
  // Writes the confirmed chain under the act in one change: chapter nodes,
  // empty chapter rows, element links and the act's range; then the chapter
  // plan variables. An act that has chapters keeps its numbers (later
  // chapters stay where they are); one without starts after the tree's last
  // chapter. Every row (element values included) is checked before anything
  // changes. Throws ActNotFoundError, NotAnActError, ActPlanningRefused for
  // an incomplete chain or a bad element value, and ActPlanningConflict
  // (nothing changed) when a replaced chapter holds text, when a longer or
  // shorter chain would move the chapters after the act, or when a new
  // chapter's number or id is held by another chapter.
  nlohmann::ordered_json confirm_act_planning(const std::string& act_id,
                                              const nlohmann::ordered_json& chapters);
  // The rendered "planning-act" prompt for the act.
  domain::Prompt build_act_planning_prompt(const domain::StoryNode& act,
                                           const nlohmann::ordered_json& bible_context,
                                           const std::optional<std::string>& previous_summary,
                                           int chapter_count);
  // Always nullopt: no previous-acts summary is gathered here.
  std::optional<std::string> get_previous_acts_summary(const domain::StoryNode& act);

  // ---- Continued planning (continuous_planning_next_act.cpp) ----

  // Whether the book's last act is complete, and what comes next.
  nlohmann::ordered_json continue_planning(const std::string& novel_id, int chapter_number);
  // Adds the act after `act_id` under the same volume, from the model's
  // answer or the fixed fall-back. Throws ActNotFoundError.
  nlohmann::ordered_json create_next_act_auto(const std::string& novel_id,
                                              const std::string& act_id);
  // {"volume_summary", "current_volume_summary", "pending_foreshadowings",
  // "character_states"}, each "" unless filled.
  nlohmann::ordered_json collect_dual_track_context(const std::string& novel_id,
                                                    const domain::StoryNode& act,
                                                    const nlohmann::ordered_json& bible_context);

 private:
  domain::Prompt render(const infrastructure::prompts::PromptContract& contract,
                        const nlohmann::ordered_json& variables) const;
  nlohmann::ordered_json generate_free(const std::string& novel_id,
                                       const nlohmann::ordered_json& bible_context,
                                       int target_chapters);
  nlohmann::ordered_json generate_precise(const std::string& novel_id,
                                          const nlohmann::ordered_json& bible_context,
                                          int target_chapters,
                                          const StructurePreference& preference);

  nlohmann::ordered_json generate_next_act_info(const std::string& novel_id,
                                                const domain::StoryNode& act,
                                                const nlohmann::ordered_json& bible_context);
  bool stop_requested() const { return stop_check_ && stop_check_(); }
  int highest_chapter_row_number(const std::string& novel_id);

  domain::StoryNodeRepository& story_node_repo_;
  domain::LLMService& llm_service_;
  const infrastructure::prompts::PromptGateway& prompt_gateway_;
  PlanningBibleSource* bible_service_;
  PlanningStores stores_;
  std::function<bool()> stop_check_;
};

}  // namespace vellumor::application
