#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application/chapter_craft/narrative_projection/projection_rules.h"
#include "domain/workflow/node_meta.h"

// Read-only projection of the autopilot's shared record onto a workflow
// graph: one primary node where the autopilot is, the nodes before it in
// pipeline order done, an error highlight when it failed, everything done
// when the book is complete. Registered hooks may override the primary.
//
// Thread safety: all functions may be called from any thread; the hook list
// is guarded internally.
namespace vellumor::application::chapter_craft::projection {

// One frame of the shared record, trimmed and in lower case.
struct NarrativeRuntimeSnapshot {
  std::string novel_id;
  std::string autopilot_status;
  std::string current_stage;
  std::string writing_substep;
  std::optional<std::string> audit_progress;
};

struct PrimaryNode {
  std::string node_type;
  std::string status;
};

// A node as the projection sees it: (id, type, enabled) in graph order.
struct ProjectedNode {
  std::string id;
  std::string type;
  bool enabled = true;
};

struct NodeProjection {
  std::string status;
  bool enabled = true;
  bool operator==(const NodeProjection& other) const {
    return status == other.status && enabled == other.enabled;
  }
};

// Node id -> its projection, in graph order.
using ProjectionResult = std::vector<std::pair<std::string, NodeProjection>>;

using PolicyHook = std::function<std::optional<PrimaryNode>(const NarrativeRuntimeSnapshot&,
                                                            const ProjectionSemantics&)>;

NarrativeRuntimeSnapshot snapshot_from_shared(const std::string& novel_id,
                                              const domain::WorkflowJson& record);
// Status, stage, substep and audit progress, for comparing two frames.
std::vector<std::string> fingerprint(const NarrativeRuntimeSnapshot& snapshot);

std::optional<PrimaryNode> resolve_primary_node_type(
    const NarrativeRuntimeSnapshot& snapshot,
    const ProjectionSemantics& semantics = DEFAULT_SEMANTICS);

void register_policy_hook(PolicyHook hook);
void clear_policy_hooks_for_tests();

std::optional<std::string> first_node_id_for_type(const std::vector<ProjectedNode>& nodes,
                                                  std::string_view node_type,
                                                  bool prefer_enabled = true);

ProjectionResult project_node_states(const std::vector<ProjectedNode>& nodes,
                                     const NarrativeRuntimeSnapshot& snapshot,
                                     const ProjectionSemantics& semantics = DEFAULT_SEMANTICS);

// One "node_status_change" object per node whose status or enabled flag
// differs (a node missing from `next` reads "idle").
std::vector<domain::WorkflowJson> node_states_to_sse_events(const std::string& novel_id,
                                                            const ProjectionResult& previous,
                                                            const ProjectionResult& next);

// The projection as the status route sends it: id -> {status, enabled}.
domain::WorkflowJson projection_to_json(const ProjectionResult& projection);

// The node ids of the default graph in its node order, computed once.
const std::vector<std::string>& default_pipeline_node_ids();

}  // namespace vellumor::application::chapter_craft::projection
