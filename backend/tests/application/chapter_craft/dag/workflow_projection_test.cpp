// The projection of the autopilot's shared record onto the default graph,
// its change events, the event hub and the prompt linkage.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/default_dag.h"
#include "application/chapter_craft/narrative_projection/dag_event_hub.h"
#include "application/chapter_craft/narrative_projection/node_projection.h"
#include "application/chapter_craft/narrative_projection/prompt_linkage.h"

namespace vellumor::application::chapter_craft::projection {
namespace {

using Json = nlohmann::ordered_json;

// Each call builds a fresh copy of the default graph's nodes in graph order, so a test may switch
// a node off in its own copy without touching the others.
std::vector<ProjectedNode> default_nodes() {
  std::vector<ProjectedNode> nodes;
  for (const auto& node : dag::get_default_dag().nodes)
    nodes.push_back({node.id, node.type, node.enabled});
  return nodes;
}

// "id=status" for every node that is not idle, in graph order.
std::string busy(const ProjectionResult& result) {
  std::string text;
  for (const auto& [id, state] : result) {
    // Idle nodes are left out, so an expected "" means that no node was touched, and a node that
    // is busy by mistake shows up as extra text.
    if (state.status == "idle") continue;
    if (!text.empty()) text += " ";
    text += id + "=" + state.status;
  }
  return text;
}

// The text ends without a blank, so whatever is appended has to begin with one to match the
// separator that busy() writes.
const char* kContextDone =
    "ctx_blueprint=success ctx_memory=success ctx_foreshadow=success ctx_voice=success "
    "ctx_debt=success";

// Each row takes a raw record through snapshot_from_shared and project_node_states and compares
// the whole busy() text, so a missing status, an extra one and a wrong order all fail.
TEST(WorkflowProjectionTest, RecordsProjectOntoTheDefaultGraph) {
  struct Case {
    const char* name;
    Json record;
    std::string busy;
  };
  // This differs from through_writer only in the last status: while writing the writer runs, and
  // from auditing on it has succeeded.
  const std::string writer_running =
      std::string(kContextDone) + " exec_beat=success exec_writer=running";
  const std::string through_writer =
      std::string(kContextDone) + " exec_beat=success exec_writer=success";
  // When auditing, audit_progress picks the running check and the checks ahead of it count as
  // done: tension_scoring gives val_style=success and val_tension=running. Without it,
  // audit_pending leaves the first check, val_style, running. An unknown stage marks ctx_blueprint
  // alone as pending, while a stopped run in the writing stage leaves the graph idle.
  const Case cases[] = {
      {"writing, llm_calling",
       {{"autopilot_status", "running"},
        {"current_stage", "writing"},
        {"writing_substep", "llm_calling"}},
       writer_running},
      {"auditing by progress",
       {{"autopilot_status", "running"},
        {"current_stage", "auditing"},
        {"audit_progress", "tension_scoring"}},
       through_writer + " val_style=success val_tension=running"},
      {"auditing fallback",
       {{"autopilot_status", "running"},
        {"current_stage", "auditing"},
        {"writing_substep", "audit_pending"}},
       through_writer + " val_style=running"},
      {"paused for review",
       {{"autopilot_status", "running"}, {"current_stage", "paused_for_review"}},
       through_writer + " val_style=success val_tension=success val_anti_ai=success "
                        "gw_circuit=success val_narrative=success "
                        "val_foreshadow=success val_kg_infer=success gw_review=warning"},
      {"unknown stage",
       {{"autopilot_status", "running"}, {"current_stage", "dreaming"}},
       "ctx_blueprint=pending"},
      {"capitals and blanks count as running",
       {{"autopilot_status", "  RUNNING "},
        {"current_stage", "Writing"},
        {"writing_substep", "LLM_CALLING"}},
       writer_running},
      {"error", {{"autopilot_status", "error"}, {"current_stage", "writing"}}, "gw_circuit=error"},
      {"stopped, other stage", {{"autopilot_status", "stopped"}, {"current_stage", "writing"}}, ""},
      {"empty record", Json::object(), ""},
  };
  for (const auto& row : cases) {
    // All rows share one expectation, so the trace is what names the failing row.
    SCOPED_TRACE(row.name);
    const auto snapshot = snapshot_from_shared("n1", row.record);
    EXPECT_EQ(busy(project_node_states(default_nodes(), snapshot)), row.busy);
  }
  // The defaults behind the "empty record" row: a missing status reads as stopped and a missing
  // stage as planning.
  const auto empty = snapshot_from_shared("n1", Json::object());
  EXPECT_EQ(empty.autopilot_status, "stopped");
  EXPECT_EQ(empty.current_stage, "planning");
  // Finished: every enabled node of the pipeline succeeds.
  const auto done = project_node_states(
      default_nodes(), snapshot_from_shared("n1", {{"autopilot_status", "stopped"},
                                                   {"current_stage", "completed"}}));
  for (const auto& [id, state] : done) EXPECT_EQ(state.status, "success") << id;
}

// An error normally lights gw_circuit. With that node switched off it reports disabled, and the
// error does not move on to another node.
TEST(WorkflowProjectionTest, ErrorHighlightNeedsAnEnabledCircuitGateway) {
  auto nodes = default_nodes();
  for (auto& node : nodes) {
    if (node.id == "gw_circuit") node.enabled = false;
  }
  const auto result =
      project_node_states(nodes, snapshot_from_shared("n1", {{"autopilot_status", "error"}}));
  EXPECT_EQ(busy(result), "gw_circuit=disabled");
}

TEST(WorkflowProjectionTest, HooksReplaceRunningPrimariesButNotTheErrorHighlight) {
  // The hook ignores its arguments and would answer for any snapshot, so the error result below
  // shows that a failed run keeps gw_circuit whatever a hook says.
  register_policy_hook([](const NarrativeRuntimeSnapshot&,
                          const ProjectionSemantics&) -> std::optional<PrimaryNode> {
    return PrimaryNode{"val_tension", "warning"};
  });
  const auto running = resolve_primary_node_type(
      snapshot_from_shared("n1", {{"autopilot_status", "running"}, {"current_stage", "writing"}}));
  const auto failed =
      resolve_primary_node_type(snapshot_from_shared("n1", {{"autopilot_status", "error"}}));
  // Hooks outlive the test that registers them. They are cleared before the assertion, because a
  // failing ASSERT leaves the test at once and the hook would then reach later tests.
  clear_policy_hooks_for_tests();
  ASSERT_TRUE(running && failed);
  EXPECT_EQ(running->node_type + "/" + running->status, "val_tension/warning");
  EXPECT_EQ(failed->node_type + "/" + failed->status, "gw_circuit/error");
}

// Both projections use the same snapshot, so the enabled flag is the sole difference between them
// and the one event must come from it.
TEST(WorkflowProjectionTest, SwitchingANodeOffGivesOneEvent) {
  const auto snapshot = snapshot_from_shared("n1", {{"autopilot_status", "stopped"}});
  const auto before = project_node_states(default_nodes(), snapshot);
  auto nodes = default_nodes();
  // Index 1 is ctx_memory in graph order, the id the event is expected to carry.
  nodes[1].enabled = false;
  const auto after = project_node_states(nodes, snapshot);
  const auto events = node_states_to_sse_events("n1", before, after);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "node_status_change");
  EXPECT_EQ(events[0]["node_id"], "ctx_memory");
  EXPECT_EQ(events[0]["status"], "disabled");
  EXPECT_TRUE(events[0]["timestamp"].is_number_float());
  // Comparing a state with itself gives no events: they report changes, not the present status.
  EXPECT_TRUE(node_states_to_sse_events("n1", after, after).empty());
}

TEST(WorkflowProjectionTest, PipelineOrderAndLinkageCoverTheDefaultGraph) {
  EXPECT_EQ(default_pipeline_node_ids().size(), 17u);
  EXPECT_EQ(default_pipeline_node_ids().back(), "plan_outline");
  const Json bundle = linkage_bundle();
  // ordered_json compares objects with their key order, so "complete" has to come before "missing"
  // here.
  EXPECT_EQ(bundle["registry_gaps"], Json({{"complete", true}, {"missing", Json::array()}}));
  EXPECT_EQ(bundle["registry_library_by_type"].size(), 45u);
  // Index 6 follows from the graph order: five context nodes at 0 to 4, exec_beat at 5, then the
  // writer.
  const Json writer = bundle["nodes"][6];
  EXPECT_EQ(writer["node_id"], "exec_writer");
  EXPECT_EQ(writer["library_node_key"], "chapter-generation-main");
  EXPECT_EQ(writer["library_sub_keys"].size(), 3u);
  EXPECT_EQ(writer["prompt_mode"], "library_first");
  EXPECT_EQ(writer["category"], "execution");
  EXPECT_EQ(bundle["registry_library_by_type"]["anti_ai_behavior"]["prompt_mode"], "inject");
}

// Novels are counted by distinct id and subscribers by queue: two streams on "a" and one on "b"
// make 2 and 3.
TEST(WorkflowEventHubTest, FullQueuesLeaveAndCountsFollowStreams) {
  DagEventHub hub;
  auto first = hub.subscribe("a");
  auto second = hub.subscribe("a");
  auto other = hub.subscribe("b");
  EXPECT_EQ(hub.active_novels(), 2u);
  EXPECT_EQ(hub.total_subscribers(), 3u);
  // `first` is drained; `second` fills up and is dropped at the 101st event.
  for (int event = 0; event < 100; ++event) {
    // The return value is the number of queues that took the event. Both take the first 100, since
    // `first` is emptied each round and `second` just reaches its limit.
    EXPECT_EQ(publish_sse_event(hub, "a", Json{{"type", "node_output"}, {"n", event}}), 2u);
    first->take(std::chrono::milliseconds(0));
  }
  EXPECT_EQ(publish_sse_event(hub, "a", Json{{"type", "node_output"}}), 1u);
  EXPECT_EQ(hub.total_subscribers(), 2u);
  // Dropping a queue from the hub does not empty it: the reader that still holds it finds the 100
  // events it had.
  EXPECT_EQ(second->size(), 100u);
  // `second` needs no unsubscribe, as the full queue has already left. Once `first` goes, "a" has
  // no stream and stops counting as a novel.
  hub.unsubscribe("a", first);
  hub.unsubscribe("b", other);
  EXPECT_EQ(hub.active_novels(), 0u);
  EXPECT_EQ(hub.total_subscribers(), 0u);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::projection
