// The layered graph executor: its own overhead over 500 instant nodes in 20
// layers of 25 with a 20,000-character chapter in the run state (target
// <= 60 us CPU per node: the state is copied once per layer, not per node),
// and a part run of the built-in default graph from its first context node
// over collaborators that answer nothing (target <= 1 ms).

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "application/chapter_craft/dag/dag_engine.h"
#include "application/chapter_craft/dag/default_dag.h"
#include "application/chapter_craft/dag/nodes/node_services.h"

namespace {

using namespace vellumor;
namespace dag = application::chapter_craft::dag;
using domain::WorkflowJson;

class InstantNode final : public dag::BaseNode {
 public:
  explicit InstantNode(std::shared_ptr<const domain::NodeMeta> meta)
      : BaseNode(std::move(meta), std::nullopt) {}
  domain::NodeResult execute(const WorkflowJson&, const WorkflowJson& context) override {
    domain::NodeResult result;
    result.outputs = {{"last", context.value("dag_run_id", "")}};
    return result;
  }
  bool validate_inputs(const WorkflowJson&) const override { return true; }
};

void register_instant(dag::NodeRegistry& registry) {
  domain::NodeMeta meta;
  meta.node_type = "instant";
  auto shared = std::make_shared<const domain::NodeMeta>(meta);
  registry.register_type(
      "instant", "InstantNode",
      [shared](std::optional<domain::NodeConfig>) { return std::make_unique<InstantNode>(shared); },
      meta);
}

// Column j of layer i feeds column j of layer i + 1.
domain::DAGDefinition layered_graph(int layers, int width) {
  domain::DAGDefinition graph;
  graph.id = "bench";
  graph.name = "bench";
  for (int layer = 0; layer < layers; ++layer) {
    for (int column = 0; column < width; ++column) {
      domain::NodeDefinition node;
      node.id = "n" + std::to_string(layer) + "_" + std::to_string(column);
      node.type = "instant";
      graph.nodes.push_back(node);
      if (layer == 0) continue;
      domain::EdgeDefinition edge;
      edge.id = "edge_" + std::to_string(layer) + "_" + std::to_string(column);
      edge.source = "n" + std::to_string(layer - 1) + "_" + std::to_string(column);
      edge.target = node.id;
      graph.edges.push_back(edge);
    }
  }
  return graph;
}

void BM_Executor500InstantNodes(benchmark::State& state) {
  dag::NodeRegistry registry;
  register_instant(registry);
  const dag::DAGEngine engine(registry);
  const auto graph = layered_graph(20, 25);
  std::string content;
  while (content.size() < 20000 * 3) content += "雨夜渡口的灯。";
  const WorkflowJson initial = {{"novel_id", "n1"}, {"dag_run_id", "bench"}, {"content", content}};
  for (auto _ : state) {
    const auto result = engine.run(graph, initial);
    if (result.status != "completed") state.SkipWithError("run failed");
  }
  state.counters["cpu_us_per_node"] =
      benchmark::Counter(500.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Executor500InstantNodes)->Unit(benchmark::kMillisecond);

void BM_RunFromFirstContextNodeOfTheDefaultGraph(benchmark::State& state) {
  dag::NodeRegistry registry;
  dag::register_builtin_nodes(registry, std::make_shared<const dag::WorkflowNodeServices>());
  const dag::DAGEngine engine(registry);
  const auto graph = dag::merge_default_slots(dag::default_base_dag(), registry);
  const WorkflowJson initial = {{"novel_id", "n1"}, {"chapter_number", 0}, {"dag_run_id", "bench"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.run_from_node(graph, "ctx_blueprint", initial));
  }
}
BENCHMARK(BM_RunFromFirstContextNodeOfTheDefaultGraph)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
