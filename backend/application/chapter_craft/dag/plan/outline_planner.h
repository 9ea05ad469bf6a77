#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"
#include "application/chapter_craft/dag/plan/outline_llm_decompose.h"

// The outline-to-plan planner: a chapter outline, and optionally its beat
// sheet, becomes a chapter execution plan of at most 12 atoms. Strategies,
// in order until one yields atoms: the beat sheet's scenes, the outline's
// explicit structure, the model's decomposition (asynchronous builder only,
// when allowed), one atom holding the whole outline.
//
// Both builders hold no shared state and may run on any thread; the
// "asynchronous" one blocks its thread for the model call.
namespace vellumor::application::chapter_craft {

struct PlanRequest {
  int target_chapter_words = 2500;  // characters; 200..100000
  std::optional<std::string> novel_id;
  std::optional<long long> chapter_number;
  // {"scenes": [...]}, the form beat_sheet_to_plan_json gives.
  std::optional<nlohmann::ordered_json> beat_sheet_json;
  // Caller's label of its road, stored as provenance "node_hint"; nullopt
  // takes the builder's default.
  std::optional<std::string> decomposition_label;
  // The rest serves the asynchronous builder only.
  bool use_llm = true;
  std::string llm_system;  // with a non-blank llm_user, replace the library prompt
  std::string llm_user;
  PlanDeltaCallback emit_llm_delta;                 // each streamed piece, in order
  std::shared_ptr<domain::LLMService> llm_service;  // null: no model call is possible
  PromptLibraryAccess prompt_library;               // null members: the process-wide library
};

inline constexpr char kAsyncPlanLabel[] = "planning_outline_partition";
inline constexpr char kSyncPlanLabel[] = "context_builder_sync";

// May ask the model. An empty outline gives a plan without atoms (mode
// "empty_outline", no atom_count; the beat sheet is not consulted). Model
// trouble of any kind ends in the single-atom plan. Throws
// PlanValidationError only for an envelope that breaks its rules.
ChapterExecutionPlan build_chapter_execution_plan_async(std::string_view outline,
                                                        const PlanRequest& request = {});

// Never asks the model: the beat sheet first (even for an empty outline),
// then the outline's structure, then the single atom; provenance always
// holds node_hint, mode and atom_count. Throws as the asynchronous builder.
ChapterExecutionPlan build_chapter_execution_plan_sync(std::string_view outline,
                                                       const PlanRequest& request = {});

}  // namespace vellumor::application::chapter_craft
