// The workflow graph on a synthetic 500-node graph of registered types (25
// layers of 20, about 1,000 edges): validation, fingerprint, the JSON round
// trip, the projection and its change events; and one event-stream pass on
// the default graph (record copy, projection, diff).
// Targets: validate <= 5 ms, fingerprint <= 2 ms, JSON round trip <= 5 ms,
// projection <= 0.3 ms, change events <= 0.3 ms, one stream pass <= 0.1 ms.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/dag_validator.h"
#include "application/chapter_craft/dag/default_dag.h"
#include "application/chapter_craft/dag/novel_graph_store.h"
#include "application/chapter_craft/narrative_projection/node_projection.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"

namespace {

namespace dag = vellumor::application::chapter_craft::dag;
namespace projection = vellumor::application::chapter_craft::projection;
using vellumor::domain::DAGDefinition;
using Json = nlohmann::ordered_json;

const DAGDefinition& synthetic_graph() {
  static const DAGDefinition graph = [] {
    // The built-in types must be registered before all_types() is read: an empty list would make
    // the modulo below divide by zero.
    dag::ensure_builtins_loaded();
    const auto types = dag::node_registry().all_types();
    DAGDefinition built;
    built.id = "bench";
    built.name = "bench";
    for (int layer = 0; layer < 25; ++layer) {
      for (int slot = 0; slot < 20; ++slot) {
        vellumor::domain::NodeDefinition node;
        node.id = "n_" + std::to_string(layer) + "_" + std::to_string(slot);
        // Types are handed out in turn by position, so layer 1, slot 3 takes entry 23 modulo the
        // number of types. Neighbouring types need not make sense together as a workflow.
        node.type = types[(layer * 20 + slot) % types.size()];
        built.nodes.push_back(node);
        // The first layer has no predecessors, so its 20 nodes are the entry points.
        if (layer == 0) continue;
        // Two edges enter each later node, from its own slot and from the one seven further on,
        // wrapping at 20: slot 15 is fed by slots 15 and 2. The two never coincide, so no edge is
        // doubled, and 24 layers of 20 nodes give 960 edges. All of them run from one layer to the
        // next, which keeps the graph free of cycles.
        for (int from : {slot, (slot + 7) % 20}) {
          vellumor::domain::EdgeDefinition edge;
          // The size before the push serves as a running number, giving edge_0 to edge_959 without
          // repeats.
          edge.id = "edge_" + std::to_string(built.edges.size());
          edge.source = "n_" + std::to_string(layer - 1) + "_" + std::to_string(from);
          edge.target = node.id;
          built.edges.push_back(edge);
        }
      }
    }
    return built;
  }();
  return graph;
}

// Reduces the nodes to the id, type and enabled flag the projection takes, in graph order. Callers
// do this before their loop so that the copying is not timed.
std::vector<projection::ProjectedNode> projected(const DAGDefinition& graph) {
  std::vector<projection::ProjectedNode> nodes;
  for (const auto& node : graph.nodes) nodes.push_back({node.id, node.type, node.enabled});
  return nodes;
}

void BM_Validate(benchmark::State& state) {
  const dag::DAGValidator validator;
  for (auto _ : state) benchmark::DoNotOptimize(validator.validate(synthetic_graph()));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

void BM_Fingerprint(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(synthetic_graph().fingerprint());
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);

void BM_JsonRoundTrip(benchmark::State& state) {
  // The first conversion happens outside the loop, so an iteration covers one parse and one
  // serialisation.
  const Json form = synthetic_graph().to_json();
  for (auto _ : state) benchmark::DoNotOptimize(DAGDefinition::from_json(form).to_json());
}
BENCHMARK(BM_JsonRoundTrip)->Unit(benchmark::kMillisecond);

void BM_Projection(benchmark::State& state) {
  const auto nodes = projected(synthetic_graph());
  const auto snapshot =
      projection::snapshot_from_shared("bench", Json{{"autopilot_status", "running"},
                                                     {"current_stage", "writing"},
                                                     {"writing_substep", "llm_calling"}});
  for (auto _ : state) benchmark::DoNotOptimize(projection::project_node_states(nodes, snapshot));
}
BENCHMARK(BM_Projection)->Unit(benchmark::kMicrosecond);

void BM_ChangeEvents(benchmark::State& state) {
  const auto nodes = projected(synthetic_graph());
  // The two states come from different records, running and then error, so that the diff has
  // changes to turn into events. Comparing a state with itself would leave out the cost of
  // building them.
  const auto before = projection::project_node_states(
      nodes, projection::snapshot_from_shared(
                 "bench", Json{{"autopilot_status", "running"}, {"current_stage", "writing"}}));
  const auto after = projection::project_node_states(
      nodes, projection::snapshot_from_shared("bench", Json{{"autopilot_status", "error"}}));
  for (auto _ : state)
    benchmark::DoNotOptimize(projection::node_states_to_sse_events("bench", before, after));
}
BENCHMARK(BM_ChangeEvents)->Unit(benchmark::kMicrosecond);

void BM_StreamPass(benchmark::State& state) {
  dag::NovelGraphStore graphs(&dag::get_default_dag);
  // The record lives in state shared by the whole process, so it has an id of its own, apart from
  // the "bench" used in the benchmarks above. It must be written before the loop reads it.
  vellumor::runtime::update_shared_novel_state("bench-book",
                                               Json{{"autopilot_status", "running"},
                                                    {"current_stage", "writing"},
                                                    {"writing_substep", "llm_calling"}});
  // The starting point is projected from an empty record, as for a listener that has seen nothing
  // yet, so the first pass compares it with the running state.
  auto remembered = projection::project_node_states(
      graphs.node_states("bench-book"),
      projection::snapshot_from_shared("bench-book", Json::object()));
  for (auto _ : state) {
    const auto record = vellumor::runtime::get_shared_novel_state("bench-book");
    auto next = projection::project_node_states(
        graphs.node_states("bench-book"), projection::snapshot_from_shared("bench-book", record));
    benchmark::DoNotOptimize(projection::node_states_to_sse_events("bench-book", remembered, next));
    // Moved only after the diff has read both states. The loop does not change the shared record,
    // so from the second pass on the figure reflects a stream with no new status, and the
    // iteration average is dominated by that case.
    remembered = std::move(next);
  }
}
BENCHMARK(BM_StreamPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
