#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/workflow/node_meta.h"

// The collaborators of the workflow node types, one small call each. The
// composition root fills them from the program's own services; tests hand
// fakes. An empty member is a collaborator that is not installed: the node
// that needs it fails its guarded step with "<名称> 不可用", logs its warning
// and keeps its defaults.
//
// Every member may be called from several node threads at once.
namespace vellumor::domain {
class LLMService;
}
namespace vellumor::application::ports {
class SceneDirectorService;
class VoiceDriftService;
}  // namespace vellumor::application::ports
namespace vellumor::application::chapter_craft {
struct ChapterExecutionPlan;
struct PlanRequest;
}  // namespace vellumor::application::chapter_craft

namespace vellumor::application::chapter_craft::dag {

class NodePromptLibrary;

struct BlueprintTexts {
  std::string world_rules;
  std::string taboos;
  std::string atmosphere;
};

struct WaitingForeshadowing {
  std::string description;
  int planted_in_chapter = 0;
};

struct TensionScores {
  double plot = -1.0, emotional = -1.0, pacing = -1.0, composite = -1.0;  // -1: not scored
};

struct BeatRequest {
  std::string outline;
  int chapter_number = 1;
  int target_chapter_words = 2500;
  std::string novel_id;
  std::optional<domain::WorkflowJson> beat_sheet;  // a non-empty map
  std::optional<domain::WorkflowJson> plan;        // a plan with atoms, already read
};

struct WorkflowNodeServices {
  // The model service of the process (the mock without a key).
  std::function<std::shared_ptr<domain::LLMService>()> llm;
  // Null: the process's prompt registry.
  std::shared_ptr<NodePromptLibrary> prompts;

  // Context.
  std::function<BlueprintTexts(const std::string& novel_id)> blueprint;
  std::function<std::vector<WaitingForeshadowing>(const std::string& novel_id)>
      waiting_foreshadowings;
  std::function<std::vector<std::string>(const std::string& novel_id, int chapter)> due_debts;
  std::function<std::string(const std::string& novel_id)> style_summary;
  std::function<std::string(const std::string& novel_id, int chapter)> fact_lock;
  std::function<std::string(const std::string& novel_id, int chapter)> entity_memory;
  // {prop_fact_lock, prop_suggestions, prop_warnings}.
  std::function<domain::WorkflowJson(const std::string& novel_id, int chapter,
                                     const std::vector<std::string>& character_ids)>
      prop_context;

  // Planning and writing. `beats`: the serialised runtime beats of the
  // chapter (the plan builders, the projection of the context builder).
  std::function<domain::WorkflowJson(const BeatRequest& request)> beats;
  // {"plan_text": ..., "structure": ...} of the macro planning.
  std::function<domain::WorkflowJson(const std::string& novel_id, int target_chapters)> macro_plan;
  // The novel's stored target chapter count, none when unset.
  std::function<std::optional<int>(const std::string& novel_id)> novel_target_chapters;
  // The scene director over the current model service, built per use.
  std::function<std::shared_ptr<ports::SceneDirectorService>()> scene_director;
  std::function<std::string(bool beat_mode)> prose_discipline;

  // Checks (none of them stores anything).
  // Voice drift in statistics mode; its text check stores nothing.
  std::function<std::shared_ptr<ports::VoiceDriftService>()> voice_drift;
  std::function<TensionScores(const std::string& text, int chapter)> tension;
  // {severity_score, hits, recommendations}.
  std::function<domain::WorkflowJson(const std::string& chapter_key, const std::string& text)>
      anti_ai_scan;
  std::function<std::vector<std::string>(const std::string& novel_id)> foreshadowing_statuses;
  // {summary, timeline_events, relation_triples, causal_edges}.
  std::function<domain::WorkflowJson(const std::string& novel_id, const std::string& text,
                                     int chapter)>
      narrative_bundle;
  // The triples inferred (and stored) from the stored chapter; empty when the
  // chapter has no story node.
  std::function<domain::WorkflowJson(const std::string& novel_id, int chapter)> kg_infer;
};

// The bundle the process's registry builds its nodes with (empty members
// until the composition root installs its own).
std::shared_ptr<const WorkflowNodeServices> workflow_node_services();
void install_workflow_node_services(std::shared_ptr<const WorkflowNodeServices> services);

}  // namespace vellumor::application::chapter_craft::dag
