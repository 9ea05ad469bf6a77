/*
 * The starting graph is built in two stages. A fixed base lists nodes, their settings and their
 * edges; then node types in the registry that declare a slot are added as further nodes and wired
 * to neighbours that exist by then. Each call works on its own graph value, so changing a result
 * does not affect later calls. A slot that does not fit is logged and left out in part or whole,
 * without failing the build.
 */
#include "application/chapter_craft/dag/default_dag.h"

#include <algorithm>

#include "common/text/code_points.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::DAGDefinition;
using domain::EdgeCondition;
using domain::EdgeDefinition;
using domain::NodeDefinition;
using domain::WorkflowJson;

const auto& default_dag_log() {
  static const auto log = logging::get_logger("application.engine.dag.default_dag");
  return log;
}

// The id doubles as the type, so a lookup by id in the base graph also finds the node of that
// type.
NodeDefinition default_node(const char* id, const char* label, double x, double y) {
  NodeDefinition node;
  node.id = id;
  node.type = id;
  node.label = label;
  node.position = {x, y};
  return node;
}

// The target port is not set here. The validator resolves an empty port name to the first port of
// the node's type, which also applies to the edges given "" as source port.
EdgeDefinition default_edge(const char* id, const char* source, const char* target,
                            const char* source_port,
                            EdgeCondition condition = EdgeCondition::kAlways,
                            bool animated = false) {
  EdgeDefinition edge;
  edge.id = id;
  edge.source = source;
  edge.target = target;
  edge.source_port = source_port;
  edge.condition = condition;
  edge.animated = animated;
  return edge;
}

// Only an unconditional edge without a source port counts as the same. In the base graph,
// val_tension to gw_circuit matches through edge_12, while exec_writer to val_style does not,
// because edge_07 leaves from the port "content".
bool has_same_edge(const DAGDefinition& dag, const std::string& source, const std::string& target) {
  return std::any_of(dag.edges.begin(), dag.edges.end(), [&](const EdgeDefinition& edge) {
    return edge.source == source && edge.target == target && edge.source_port.empty() &&
           edge.condition == EdgeCondition::kAlways;
  });
}

}  // namespace

DAGDefinition default_base_dag() {
  DAGDefinition dag;
  dag.id = "dag_default_single_act";
  dag.name = "单幕全流程（默认）";
  dag.version = 2;
  dag.nodes = {
      default_node("ctx_blueprint", "剧本基建", 100, 100),
      default_node("ctx_memory", "记忆引擎", 100, 250),
      default_node("ctx_foreshadow", "伏笔注入器", 100, 400),
      default_node("ctx_voice", "角色声线注入", 100, 550),
      default_node("ctx_debt", "叙事债务", 100, 700),
      default_node("exec_beat", "节拍放大器", 500, 200),
      default_node("exec_writer", "剧情引擎", 800, 300),
      default_node("val_style", "文风警报器", 1200, 100),
      default_node("val_tension", "张力评估器", 1200, 300),
      default_node("val_anti_ai", "Anti-AI 审计", 1200, 500),
      default_node("gw_circuit", "熔断保护", 1500, 300),
      default_node("val_narrative", "叙事同步", 1800, 200),
      default_node("val_foreshadow", "伏笔雷达", 1800, 400),
      default_node("val_kg_infer", "KG推断", 1800, 600),
      default_node("gw_review", "⏸️ 审阅网关", 2100, 400),
      default_node("gw_retry", "重写网关", 1500, 100),
  };
  // The get_node results are dereferenced unchecked, so the nodes must be assigned first and every
  // id used here must be in the list above. Renaming a node there means renaming it here and in
  // the edges.
  dag.get_node("exec_writer")->config.prompt_variables =
      WorkflowJson{{"context", ""}, {"outline", ""}, {"voice_block", ""}};
  dag.get_node("val_style")->config.thresholds =
      WorkflowJson{{"drift_warning", 0.5}, {"drift_critical", 0.75}};
  dag.get_node("val_tension")->config.thresholds =
      WorkflowJson{{"tension_floor", 30.0}, {"tension_ceiling", 85.0}};
  dag.get_node("gw_circuit")->config.thresholds = WorkflowJson{{"max_errors", 3.0}};
  dag.get_node("gw_retry")->config.max_retries = 2;
  // val_style branches by condition: no drift goes on to gw_circuit, a drift alert goes to
  // gw_retry. edge_07, edge_11 and edge_15 thus form the loop exec_writer → val_style → gw_retry →
  // exec_writer, which the validator accepts because it contains the id "gw_retry".
  dag.edges = {
      default_edge("edge_01", "ctx_blueprint", "exec_beat", "world_rules"),
      default_edge("edge_02", "ctx_memory", "exec_beat", "fact_lock"),
      default_edge("edge_03", "ctx_foreshadow", "exec_writer", "foreshadowing_block"),
      default_edge("edge_04", "ctx_voice", "exec_writer", "voice_block"),
      default_edge("edge_05", "ctx_debt", "exec_writer", "debt_due_block"),
      default_edge("edge_06", "exec_beat", "exec_writer", "beats"),
      default_edge("edge_07", "exec_writer", "val_style", "content"),
      default_edge("edge_08", "exec_writer", "val_tension", "content"),
      default_edge("edge_09", "exec_writer", "val_anti_ai", "content"),
      default_edge("edge_10", "val_style", "gw_circuit", "", EdgeCondition::kOnNoDrift),
      default_edge("edge_11", "val_style", "gw_retry", "", EdgeCondition::kOnDriftAlert,
                   /*animated=*/true),
      default_edge("edge_12", "val_tension", "gw_circuit", ""),
      default_edge("edge_13", "val_anti_ai", "gw_circuit", ""),
      default_edge("edge_14", "gw_circuit", "val_narrative", "", EdgeCondition::kOnBreakerClosed),
      default_edge("edge_15", "gw_retry", "exec_writer", "", EdgeCondition::kAlways,
                   /*animated=*/true),
      default_edge("edge_16", "val_narrative", "val_foreshadow", ""),
      default_edge("edge_17", "val_foreshadow", "val_kg_infer", ""),
      default_edge("edge_18", "val_kg_infer", "gw_review", ""),
  };
  return dag;
}

// Slots are merged one after another, so a slot can link to one merged before it but not to a
// later one. With instances a and b, b may name a as a source, whereas a naming b as a target only
// logs a warning, since b is not in the graph yet.
DAGDefinition merge_default_slots(DAGDefinition dag, const NodeRegistry& registry) {
  std::vector<std::shared_ptr<const domain::NodeMeta>> slotted;
  for (const auto& [type, meta] : registry.all_meta()) {
    if (meta->default_dag_slot) slotted.push_back(meta);
  }
  // Sorting by instance id frees the result from the registry's own order. When two types claim
  // the same id, the one listed first by the registry is kept and the other meets the conflict
  // test below.
  std::stable_sort(slotted.begin(), slotted.end(), [](const auto& left, const auto& right) {
    return left->default_dag_slot->instance_id < right->default_dag_slot->instance_id;
  });
  int counter = 0;
  for (const auto& meta : slotted) {
    const auto& slot = *meta->default_dag_slot;
    // A node already in the graph wins, and the slot is dropped together with its edges.
    if (dag.get_node(slot.instance_id) != nullptr) {
      VLOG_WARN(default_dag_log(),
                "default_dag_slot id={} 与默认 DAG 已有节点冲突，跳过并入（类型 {}）",
                slot.instance_id, meta->node_type);
      continue;
    }
    NodeDefinition node;
    node.id = slot.instance_id;
    node.type = meta->node_type;
    node.label = text::head(meta->display_name.empty() ? meta->node_type : meta->display_name, 120);
    node.position = slot.position;
    // Growing the vector may move the nodes, so the get_node results in this loop are compared
    // with null and not kept.
    dag.nodes.push_back(std::move(node));
    for (const auto& source : slot.incoming_from) {
      // Only this edge is lost; the node stays, even if it ends up with no edges at all.
      if (dag.get_node(source) == nullptr) {
        VLOG_WARN(default_dag_log(), "default_dag_slot 入边跳过：来源 {} 不在 DAG 内（→ {}）",
                  source, slot.instance_id);
        continue;
      }
      // The node is new, so a match means that the graph already held an edge naming its id or
      // that the slot lists the same source twice.
      if (has_same_edge(dag, source, slot.instance_id)) continue;
      EdgeDefinition edge;
      // One counter serves both directions and all slots, and skipped edges use no number. A first
      // slot with one source and one target yields "edge_autoslot_in_1" and "edge_autoslot_out_2".
      edge.id = "edge_autoslot_in_" + std::to_string(++counter);
      edge.source = source;
      edge.target = slot.instance_id;
      dag.edges.push_back(std::move(edge));
    }
    for (const auto& target : slot.outgoing_to) {
      if (dag.get_node(target) == nullptr) {
        VLOG_WARN(default_dag_log(), "default_dag_slot 出边跳过：目标 {} 不在 DAG 内（{} →）",
                  target, slot.instance_id);
        continue;
      }
      if (has_same_edge(dag, slot.instance_id, target)) continue;
      EdgeDefinition edge;
      edge.id = "edge_autoslot_out_" + std::to_string(++counter);
      edge.source = slot.instance_id;
      edge.target = target;
      dag.edges.push_back(std::move(edge));
    }
  }
  return dag;
}

DAGDefinition get_default_dag() {
  // Must come before the merge, which sees only registered types: a slot whose type is not loaded
  // yet would be absent without any warning.
  ensure_builtins_loaded();
  return merge_default_slots(default_base_dag(), node_registry());
}

}  // namespace vellumor::application::chapter_craft::dag
