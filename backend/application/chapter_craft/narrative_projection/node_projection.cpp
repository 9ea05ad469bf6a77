/*
 * Maps the autopilot's record onto graph nodes in stages. A JSON record is normalized into a
 * snapshot, the snapshot is resolved to one primary node type, and that type is matched to a
 * concrete node whose place in the default graph decides what counts as done. Two such results can
 * then be compared to produce change events. The hook list and the cached default order are
 * process-wide; hooks must be registered before the projections they should influence.
 */
#include "application/chapter_craft/narrative_projection/node_projection.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "application/chapter_craft/dag/default_dag.h"
#include "common/text/unicode.h"
#include "common/time/timestamps.h"

namespace vellumor::application::chapter_craft::projection {
namespace {

using domain::WorkflowJson;

std::mutex& hooks_mu() {
  static std::mutex mu;
  return mu;
}

std::vector<PolicyHook>& hooks() {
  static std::vector<PolicyHook> list;
  return list;
}

// Missing and null values and non-object records all read as "". Other non-string values are taken
// as their JSON text, so the number 3 becomes "3".
std::string record_text(const WorkflowJson& record, const char* key) {
  if (!record.is_object()) return "";
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return "";
  const std::string raw = found->is_string() ? found->get<std::string>() : found->dump();
  return text::to_lower(text::strip(raw));
}

struct Pipeline {
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::size_t> positions;
};

// Built on first use and then shared read-only; the static initializer makes concurrent first
// calls safe.
const Pipeline& pipeline() {
  static const Pipeline kPipeline = [] {
    Pipeline built;
    for (const auto& node : dag::get_default_dag().nodes) {
      // The id count before the push is the node's zero-based index, so this line must stay ahead
      // of the push_back.
      built.positions.emplace(node.id, built.ids.size());
      built.ids.push_back(node.id);
    }
    return built;
  }();
  return kPipeline;
}

// nullopt for an id the default graph does not have, as can happen with nodes of another graph.
std::optional<std::size_t> position_of(const std::string& id) {
  const auto& positions = pipeline().positions;
  const auto found = positions.find(id);
  return found != positions.end() ? std::optional<std::size_t>(found->second) : std::nullopt;
}

template <class Rows>
bool holds(const Rows& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// Blank status and stage get defaults, so an empty record reads as "stopped" in "planning". The
// substep may stay empty, and blank audit progress stays nullopt.
NarrativeRuntimeSnapshot snapshot_from_shared(const std::string& novel_id,
                                              const WorkflowJson& record) {
  NarrativeRuntimeSnapshot snapshot;
  snapshot.novel_id = novel_id;
  snapshot.autopilot_status = record_text(record, "autopilot_status");
  if (snapshot.autopilot_status.empty()) snapshot.autopilot_status = "stopped";
  snapshot.current_stage = record_text(record, "current_stage");
  if (snapshot.current_stage.empty()) snapshot.current_stage = "planning";
  snapshot.writing_substep = record_text(record, "writing_substep");
  if (std::string progress = record_text(record, "audit_progress"); !progress.empty()) {
    snapshot.audit_progress = std::move(progress);
  }
  return snapshot;
}

// The novel id is left out, so frames compare by progress alone. Absent audit progress and an
// empty one give the same fingerprint.
std::vector<std::string> fingerprint(const NarrativeRuntimeSnapshot& snapshot) {
  return {snapshot.autopilot_status, snapshot.current_stage, snapshot.writing_substep,
          snapshot.audit_progress.value_or("")};
}

// Works from the most specific clue to the least: substep, then audit progress, then stage, then a
// pending fallback. With stage "writing" and substep "audit_tension" the substep table answers
// first and gives val_tension.
std::optional<PrimaryNode> resolve_primary_node_type(const NarrativeRuntimeSnapshot& snapshot,
                                                     const ProjectionSemantics& semantics) {
  if (snapshot.autopilot_status == "error")
    return PrimaryNode{std::string(semantics.error_highlight_node_type), "error"};
  // Hooks sit below this return and the error one, so they are consulted only while the autopilot
  // is running.
  if (snapshot.autopilot_status != "running") return std::nullopt;
  std::optional<PrimaryNode> primary;
  if (!snapshot.writing_substep.empty()) {
    for (const auto& row : substep_primary_rows()) {
      if (holds(row.substeps, snapshot.writing_substep)) {
        primary = PrimaryNode{std::string(row.node_type), std::string(row.status)};
        break;
      }
    }
  }
  // Reached when the substep is empty or unknown. Progress "aftermath" selects val_narrative;
  // absent or unlisted progress keeps the semantics' auditing fallback.
  if (!primary && snapshot.current_stage == "auditing") {
    std::string_view type = semantics.auditing_fallback_node_type;
    if (snapshot.audit_progress) {
      for (const auto& [progress, node_type] : audit_progress_to_node_type()) {
        if (progress == *snapshot.audit_progress) {
          type = node_type;
          break;
        }
      }
    }
    primary = PrimaryNode{std::string(type), "running"};
  }
  if (!primary) {
    for (const auto& row : stage_primary_rows()) {
      if (holds(row.stages, snapshot.current_stage)) {
        primary = PrimaryNode{std::string(row.node_type), std::string(row.status)};
        break;
      }
    }
  }
  if (!primary) primary = PrimaryNode{std::string(semantics.fallback_pending_node_type), "pending"};
  // Hooks run on a copy, outside the lock: the mutex is not recursive, so a hook that registered
  // another hook would otherwise block on itself.
  std::vector<PolicyHook> registered;
  {
    std::lock_guard lock(hooks_mu());
    registered = hooks();
  }
  for (const auto& hook : registered) {
    // The first hook to return a value wins and later ones are not asked. An empty result means
    // "no opinion", so a hook cannot clear the primary.
    if (auto replaced = hook(snapshot, semantics)) return replaced;
  }
  return primary;
}

void register_policy_hook(PolicyHook hook) {
  std::lock_guard lock(hooks_mu());
  hooks().push_back(std::move(hook));
}

void clear_policy_hooks_for_tests() {
  std::lock_guard lock(hooks_mu());
  hooks().clear();
}

// With prefer_enabled, a disabled node is still returned when no enabled node has the type. Among
// equals, graph order decides.
std::optional<std::string> first_node_id_for_type(const std::vector<ProjectedNode>& nodes,
                                                  std::string_view node_type, bool prefer_enabled) {
  if (prefer_enabled) {
    for (const auto& node : nodes) {
      if (node.type == node_type && node.enabled) return node.id;
    }
  }
  for (const auto& node : nodes) {
    if (node.type == node_type) return node.id;
  }
  return std::nullopt;
}

// Yields one entry per input node in the same order. Disabled nodes read "disabled" in every
// branch, whatever the autopilot does.
ProjectionResult project_node_states(const std::vector<ProjectedNode>& nodes,
                                     const NarrativeRuntimeSnapshot& snapshot,
                                     const ProjectionSemantics& semantics) {
  ProjectionResult result;
  result.reserve(nodes.size());
  if (snapshot.autopilot_status == "error") {
    // When no node has the anchor type, the type name itself serves as the id, which still matches
    // a node whose id equals its type.
    const std::string error_node =
        first_node_id_for_type(nodes, semantics.error_highlight_node_type)
            .value_or(std::string(semantics.error_highlight_node_type));
    for (const auto& node : nodes) {
      if (!node.enabled) {
        result.emplace_back(node.id, NodeProjection{"disabled", false});
      } else {
        result.emplace_back(node.id,
                            NodeProjection{node.id == error_node ? "error" : "idle", true});
      }
    }
    return result;
  }
  const auto primary = resolve_primary_node_type(snapshot, semantics);
  std::optional<std::string> primary_node;
  std::optional<std::size_t> primary_position;
  if (primary) {
    primary_node = first_node_id_for_type(nodes, primary->node_type).value_or(primary->node_type);
    // Stays empty when the primary is not in the default graph; then no node counts as earlier,
    // though the primary still shows its own status.
    primary_position = position_of(*primary_node);
  }
  // "stopped" alone is not enough, since it is also the default for a blank status; the stage must
  // be "completed" too.
  const bool finished =
      (snapshot.autopilot_status == "stopped" && snapshot.current_stage == "completed") ||
      snapshot.autopilot_status == "completed";
  const bool running = snapshot.autopilot_status == "running";
  for (const auto& node : nodes) {
    if (!node.enabled) {
      result.emplace_back(node.id, NodeProjection{"disabled", false});
      continue;
    }
    const auto position = position_of(node.id);
    std::string status = "idle";
    // Only nodes of the default graph turn to success at the end; others stay idle.
    if (finished && position) {
      status = "success";
    } else if (!running) {
      status = "idle";
    } else if (position && primary_position && *position < *primary_position) {
      status = "success";
    } else if (primary_node && node.id == *primary_node && !primary->status.empty()) {
      status = primary->status;
    }
    result.emplace_back(node.id, NodeProjection{std::move(status), true});
  }
  return result;
}

// An empty `previous` makes every node of `next` count as changed, so the first comparison reports
// the full state.
std::vector<WorkflowJson> node_states_to_sse_events(const std::string& novel_id,
                                                    const ProjectionResult& previous,
                                                    const ProjectionResult& next) {
  // Holds pointers into `previous`, which the caller keeps alive for the whole call.
  std::unordered_map<std::string, const NodeProjection*> before;
  for (const auto& [id, state] : previous) before.emplace(id, &state);
  std::vector<WorkflowJson> events;
  // Read once so that all events of one comparison carry the same timestamp.
  const double now = timestamps::epoch_seconds();
  auto changed = [&](const std::string& id, const std::string& status) {
    events.push_back(WorkflowJson{{"type", "node_status_change"},
                                  {"novel_id", novel_id},
                                  {"node_id", id},
                                  {"timestamp", now},
                                  {"status", status}});
  };
  std::unordered_map<std::string, bool> seen;
  for (const auto& [id, state] : next) {
    seen.emplace(id, true);
    const auto found = before.find(id);
    // A flip of the enabled flag alone also produces an event, though the event carries only the
    // status.
    if (found == before.end() || !(*found->second == state)) changed(id, state.status);
  }
  // Nodes that vanished are reported after the changed ones.
  for (const auto& [id, state] : previous) {
    if (!seen.count(id)) changed(id, "idle");
  }
  return events;
}

WorkflowJson projection_to_json(const ProjectionResult& projection) {
  WorkflowJson states = WorkflowJson::object();
  for (const auto& [id, state] : projection)
    states[id] = WorkflowJson{{"status", state.status}, {"enabled", state.enabled}};
  return states;
}

const std::vector<std::string>& default_pipeline_node_ids() { return pipeline().ids; }

}  // namespace vellumor::application::chapter_craft::projection
