/*
 * Keeps one ordered table that pairs each module's route group builder with the path prefix it is
 * mounted under, and walks that table to fill a router. Registration calls each builder with the
 * application context and hands the finished group to the router at once, so the order of the rows
 * decides which group wins when paths overlap. One group is assembled here, because two sets of
 * routes share its prefix. The table is built once and never changed, while the groups are built
 * anew on each registration.
 */
#include "interfaces/app/route_registration.h"

#include "interfaces/api/ai_invocations/ai_invocation_routes.h"
#include "interfaces/api/analysis/analysis_routes.h"
#include "interfaces/api/anti_ai/anti_ai_routes.h"
#include "interfaces/api/autopilot/autopilot_routes.h"
#include "interfaces/api/beat_sheets/beat_sheet_routes.h"
#include "interfaces/api/bible/bible_routes.h"
#include "interfaces/api/cast/cast_routes.h"
#include "interfaces/api/chapters/chapter_routes.h"
#include "interfaces/api/character_scheduler/character_scheduler_routes.h"
#include "interfaces/api/chronicles/chronicles_routes.h"
#include "interfaces/api/confluence/confluence_routes.h"
#include "interfaces/api/context/context_intelligence_routes.h"
#include "interfaces/api/dag/dag_routes.h"
#include "interfaces/api/engine_core/engine_core_routes.h"
#include "interfaces/api/evolution/evolution_routes.h"
#include "interfaces/api/export/export_routes.h"
#include "interfaces/api/generation/generation_routes.h"
#include "interfaces/api/governance/governance_routes.h"
#include "interfaces/api/knowledge/knowledge_routes.h"
#include "interfaces/api/knowledge_graph/chapter_element_routes.h"
#include "interfaces/api/knowledge_graph/knowledge_graph_routes.h"
#include "interfaces/api/llm_settings/llm_settings_routes.h"
#include "interfaces/api/manuscript/manuscript_entity_routes.h"
#include "interfaces/api/narrative_engine/narrative_engine_routes.h"
#include "interfaces/api/novels/novel_routes.h"
#include "interfaces/api/planning/continuous_planning_routes.h"
#include "interfaces/api/prompts/prompt_library_routes.h"
#include "interfaces/api/props/prop_routes.h"
#include "interfaces/api/sandbox/sandbox_routes.h"
#include "interfaces/api/scenes/scene_generation_routes.h"
#include "interfaces/api/snapshots/snapshot_routes.h"
#include "interfaces/api/statistics/stats_routes.h"
#include "interfaces/api/structure/structure_routes.h"
#include "interfaces/api/system/system_routes.h"
#include "interfaces/api/taxonomy/taxonomy_routes.h"
#include "interfaces/api/traces/trace_routes.h"
#include "interfaces/api/workbench/workbench_context_routes.h"
#include "interfaces/api/world/worldbuilding_routes.h"
#include "interfaces/api/worldline/worldline_routes.h"

namespace vellumor::interfaces {

namespace {

// The table rows keep string views, not copies. These constants view string literals, which live
// as long as the program, so the static table can hold them without owning any text. A prefix
// assembled at run time would need storage that outlives the table.
constexpr std::string_view kV1 = "/api/v1";
constexpr std::string_view kNovels = "/api/v1/novels";
constexpr std::string_view kStats = "/api/stats";

// "/llm-control" is shared: the model configuration routes come first, then
// the prompt library routes in their own order.
http::RouteGroup build_llm_control_group(const AppContext&) {
  // The group carries only the inner part of the path and the table row supplies the outer part:
  // "/api/v1" from the row and "/llm-control" from here give "/api/v1/llm-control" in front of
  // each route. The context parameter is unnamed because neither helper takes it; it is there so
  // that the function fits the RouteGroupBuilder signature.
  http::RouteGroup group("/llm-control");
  // Both helpers fill the same group object, so swapping these two calls would change the order of
  // the routes inside the group without touching the table.
  add_llm_control_routes(group);
  add_prompt_library_routes(group);
  return group;
}

}  // namespace

// Hands out a reference to the one table, so registration and other readers see the same rows in
// the same order without a copy. The reference stays good until the program's static objects are
// destroyed.
const std::vector<RouteGroupMount>& route_mount_table() {
  // Built on the first call; the language makes that initialization safe when several threads
  // arrive together. Row order is behaviour, not layout: a new row goes after the groups that must
  // win over it and before those it must win over. The chapter and manuscript entity rows mount
  // one level deeper, under the novels path, and the statistics row stays outside "/api/v1"
  // altogether.
  static const std::vector<RouteGroupMount> table = {
      {"novels", kV1, &build_novel_routes},
      {"taxonomy_routes", kV1, &build_taxonomy_routes},
      {"chapters", kNovels, &build_chapter_routes},
      {"manuscript_entity_routes", kNovels, &build_manuscript_entity_routes},
      {"export", kV1, &build_export_routes},
      {"settings.router", kV1, &build_llm_config_routes},
      {"settings.embedding_router", kV1, &build_embedding_settings_routes},
      {"scene_generation_routes", kV1, &build_scene_generation_routes},
      {"bible", kV1, &build_bible_routes},
      {"cast", kV1, &build_cast_routes},
      {"knowledge", kV1, &build_knowledge_routes},
      {"knowledge_graph_routes", kV1, &build_knowledge_graph_routes},
      {"worldbuilding_routes", kV1, &build_worldbuilding_routes},
      {"continuous_planning_routes", kV1, &build_continuous_planning_routes},
      {"beat_sheet_routes", kV1, &build_beat_sheet_routes},
      {"story_structure", kV1, &build_story_structure_routes},
      {"confluence_routes", kV1, &build_confluence_routes},
      {"generation", kV1, &build_generation_routes},
      {"context_intelligence", kV1, &build_context_intelligence_routes},
      {"chronicles", kV1, &build_chronicles_routes},
      {"snapshot_routes", kV1, &build_snapshot_routes},
      {"autopilot_routes", kV1, &build_autopilot_routes},
      {"workbench_context_routes", kV1, &build_workbench_context_routes},
      {"character_scheduler_routes", kV1, &build_character_scheduler_routes},
      {"checkpoint_routes", kV1, &build_engine_core_routes},
      {"narrative_engine_routes.router", kV1, &build_narrative_engine_routes},
      {"narrative_engine_routes.surface_router", kV1, &build_narrative_engine_surface_routes},
      {"governance_routes", kV1, &build_governance_routes},
      {"worldline_routes", kV1, &build_worldline_routes},
      {"evolution_routes", kV1, &build_evolution_routes},
      {"ai_invocation_routes", kV1, &build_ai_invocation_routes},
      {"prop_routes", kV1, &build_prop_routes},
      {"trace_routes", kV1, &build_trace_routes},
      {"dag_routes", kV1, &build_dag_routes},
      {"chapter_review_routes", kV1, &build_chapter_review_routes},
      {"macro_refactor", kV1, &build_macro_refactor_routes},
      {"chapter_element_routes", kV1, &build_chapter_element_routes},
      {"voice", kV1, &build_voice_routes},
      {"narrative_state", kV1, &build_narrative_state_routes},
      {"foreshadow_ledger", kV1, &build_foreshadow_ledger_routes},
      {"system", kV1, &build_system_routes},
      {"reader", kV1, &build_reader_routes},
      {"writer_block", kV1, &build_writer_block_routes},
      {"sandbox", kV1, &build_sandbox_routes},
      {"monitor", kV1, &build_monitor_routes},
      {"llm_control", kV1, &build_llm_control_group},
      {"anti_ai", kV1, &build_anti_ai_routes},
      {"statistics", kStats, &build_stats_routes},
  };
  return table;
}

// The builders run during this call, so whatever they read from the context must be filled in
// beforehand. Calling it twice on one router would build and mount the groups a second time, as
// nothing here remembers an earlier run.
void register_api_routes(http::Router& router, const AppContext& context) {
  for (const auto& row : route_mount_table()) {
    // A null builder must be skipped before the call, since calling a null function pointer is
    // undefined behaviour. Such a row keeps its place in the order, so giving it a builder later
    // does not shift the others.
    if (row.build != nullptr) router.mount(row.mount_prefix, row.build(context));
  }
}

}  // namespace vellumor::interfaces
