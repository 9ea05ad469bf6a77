#pragma once

#include <array>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

// The declarative rules that turn the autopilot's place in its shared record
// into one primary node type of the workflow graph. Tests read these tables.
namespace vellumor::application::chapter_craft::projection {

// Anchor node types of the projection.
struct ProjectionSemantics {
  std::string_view error_highlight_node_type = "gw_circuit";
  std::string_view auditing_fallback_node_type = "val_style";
  std::string_view fallback_pending_node_type = "ctx_blueprint";
};

inline constexpr ProjectionSemantics DEFAULT_SEMANTICS{};

struct SubstepPrimaryRow {
  std::vector<std::string_view> substeps;
  std::string_view node_type;
  std::string_view status = "running";
};

struct StagePrimaryRow {
  std::vector<std::string_view> stages;
  std::string_view node_type;
  std::string_view status;
};

// Tried in order; the first row holding the substep wins.
inline const std::vector<SubstepPrimaryRow>& substep_primary_rows() {
  static const std::vector<SubstepPrimaryRow> rows = {
      {{"macro_planning"}, "ctx_blueprint"},
      {{"act_planning"}, "ctx_memory"},
      {{"outline_planning", "chapter_plan_ready"}, "exec_beat"},
      {{"llm_calling"}, "exec_writer"},
      {{"pipeline_run"}, "exec_writer"},
      {{"chapter_found", "context_assembly", "beat_magnification", "chapter_plan_ready"},
       "exec_beat"},
      {{"persisting", "chapter_persist", "continuity_check"}, "exec_writer"},
      {{"audit_voice_check"}, "val_style"},
      {{"audit_tension"}, "val_tension"},
      {{"audit_aftermath"}, "val_narrative"},
      {{"audit_anti_ai"}, "val_anti_ai"},
  };
  return rows;
}

// Audit progress -> node type, for the stage "auditing".
inline const std::vector<std::pair<std::string_view, std::string_view>>&
audit_progress_to_node_type() {
  static const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"voice_check", "val_style"},       {"aftermath_pipeline", "val_narrative"},
      {"tension_scoring", "val_tension"}, {"tension", "val_tension"},
      {"aftermath", "val_narrative"},     {"anti_ai", "val_anti_ai"},
  };
  return rows;
}

inline const std::vector<StagePrimaryRow>& stage_primary_rows() {
  static const std::vector<StagePrimaryRow> rows = {
      {{"macro_planning", "planning"}, "ctx_blueprint", "running"},
      {{"act_planning"}, "ctx_memory", "running"},
      {{"writing"}, "exec_writer", "running"},
      {{"paused_for_review"}, "gw_review", "warning"},
      {{"completed"}, "gw_review", "completed"},
  };
  return rows;
}

}  // namespace vellumor::application::chapter_craft::projection
