// The default graph, its slot merge and the graph validator.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/catalogue_node.h"
#include "application/chapter_craft/dag/dag_validator.h"
#include "application/chapter_craft/dag/default_dag.h"
#include "support/logging/log_capture.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

// Pins the default graph node by node and edge by edge, the way slot nodes are merged into the
// base graph, and the exact messages the validator gives. Graphs are flattened into lists of ids
// so that a single comparison covers both content and order. Slot tests fill a private registry
// and merge it into the base graph, while validator tests build tiny graphs from table rows. Error
// lists are compared in order, so adding or reordering checks in the validator shows up here.
std::vector<std::string> node_ids(const domain::DAGDefinition& graph) {
  std::vector<std::string> ids;
  for (const auto& node : graph.nodes) ids.push_back(node.id);
  return ids;
}

// Writes each edge as id:source>target, for example edge_18:val_kg_infer>gw_review, so a wrong end
// shows up as clearly as a wrong id.
std::vector<std::string> edge_ids(const domain::DAGDefinition& graph) {
  std::vector<std::string> ids;
  for (const auto& edge : graph.edges)
    ids.push_back(edge.id + ":" + edge.source + ">" + edge.target);
  return ids;
}

// Registers a type whose metadata asks for a place in the default graph. The type and the instance
// id are separate: the type names the registry entry, the instance becomes the node's id in the
// graph, and the two lists name the nodes to connect from and to.
void register_slot(NodeRegistry& registry, const std::string& type, const std::string& instance,
                   std::vector<std::string> incoming, std::vector<std::string> outgoing) {
  domain::NodeMeta meta;
  meta.node_type = type;
  meta.display_name = "插槽 " + type;
  // The order is instance id, canvas position, incoming sources, outgoing targets. The position is
  // a filler that no test reads.
  meta.default_dag_slot =
      domain::DefaultDagSlot{instance, {1.0, 2.0}, std::move(incoming), std::move(outgoing)};
  registry.register_type(
      type, "SlotNode",
      [](std::optional<domain::NodeConfig> config) -> std::unique_ptr<BaseNode> {
        return std::make_unique<CatalogueNode<BaseNode>>(nullptr, InputRule::always(),
                                                         std::move(config));
      },
      meta);
}

TEST(WorkflowDefaultGraphTest, MergedGraphHasSeventeenNodesAndTwentyOneEdgesInOrder) {
  const auto graph = get_default_dag();
  EXPECT_EQ(graph.id, "dag_default_single_act");
  EXPECT_EQ(graph.name, "单幕全流程（默认）");
  EXPECT_EQ(graph.version, 2);
  // Order matters here: the sixteen base nodes come first and the merged slot, plan_outline, is
  // appended after them.
  EXPECT_EQ(node_ids(graph), (std::vector<std::string>{
                                 "ctx_blueprint", "ctx_memory", "ctx_foreshadow", "ctx_voice",
                                 "ctx_debt", "exec_beat", "exec_writer", "val_style", "val_tension",
                                 "val_anti_ai", "gw_circuit", "val_narrative", "val_foreshadow",
                                 "val_kg_infer", "gw_review", "gw_retry", "plan_outline"}));
  // Eighteen base edges plus three from the slot. This has to be an ASSERT because the lines below
  // index up to 20.
  ASSERT_EQ(graph.edges.size(), 21u);
  EXPECT_EQ(edge_ids(graph)[17], "edge_18:val_kg_infer>gw_review");
  // Slot edges follow the last base edge and share one counter across both directions: two
  // incoming edges take 1 and 2, so the outgoing one takes 3.
  EXPECT_EQ(edge_ids(graph)[18], "edge_autoslot_in_1:ctx_blueprint>plan_outline");
  EXPECT_EQ(edge_ids(graph)[19], "edge_autoslot_in_2:ctx_memory>plan_outline");
  EXPECT_EQ(edge_ids(graph)[20], "edge_autoslot_out_3:plan_outline>exec_beat");
  const auto* outline = graph.get_node("plan_outline");
  ASSERT_NE(outline, nullptr);
  EXPECT_EQ(outline->type, "planning_outline_partition");
  EXPECT_EQ(outline->label, "章纲节拍划分");
  // Comparing the dumped text pins the order of the keys and the way the numbers are written, not
  // only their values.
  EXPECT_EQ(graph.get_node("val_style")->config.thresholds.dump(),
            R"({"drift_warning":0.5,"drift_critical":0.75})");
  EXPECT_EQ(graph.get_node("val_tension")->config.thresholds.dump(),
            R"({"tension_floor":30.0,"tension_ceiling":85.0})");
  EXPECT_EQ(graph.get_node("gw_retry")->config.max_retries, 2);
  EXPECT_EQ(graph.get_node("gw_review")->position.x, 2100.0);
}

TEST(WorkflowDefaultGraphTest, FingerprintsMatchTheGoldenValues) {
  auto graph = get_default_dag();
  // Golden values: a change to anything that enters the fingerprint breaks them, so update them
  // only when the default graph is meant to change.
  EXPECT_EQ(graph.fingerprint(), "41d98b58cbd54b7d");
  EXPECT_EQ(default_base_dag().fingerprint(), "6a6990997be8e560");
  graph.get_node("ctx_memory")->enabled = false;
  // Only the enabled flag of one node differs from the first graph, which shows that switching a
  // node off changes the fingerprint.
  EXPECT_EQ(graph.fingerprint(), "ccd19839be3b90d0");
}

TEST(WorkflowDefaultGraphTest, TwoCallsShareNothing) {
  auto first = get_default_dag();
  first.get_node("ctx_memory")->enabled = false;
  // Each call has to hand out its own graph. If the nodes were shared, the node switched off above
  // would also be off here and in any later test.
  EXPECT_TRUE(get_default_dag().get_node("ctx_memory")->enabled);
}

TEST(WorkflowDefaultGraphTest, SlotMergeSkipsCollisionsAndMissingEndsInInstanceOrder) {
  NodeRegistry registry;
  // Registered out of order: merged by instance id, so "b_slot" may connect
  // to "a_slot".
  register_slot(registry, "type_b", "b_slot", {"a_slot", "missing_node"}, {"exec_writer"});
  register_slot(registry, "type_a", "a_slot", {"ctx_blueprint"}, {});
  // This instance id is already taken by a base node. The whole slot is dropped, so neither
  // ctx_debt nor gw_review gains an edge from it.
  register_slot(registry, "type_clash", "exec_writer", {"ctx_debt"}, {"gw_review"});
  // The capture must exist before the merge, since the skip messages are logged during it.
  LogCapture log;
  const auto graph = merge_default_slots(default_base_dag(), registry);
  // Sixteen base nodes plus a_slot and b_slot; the clashing slot adds none.
  EXPECT_EQ(graph.nodes.size(), 18u);
  EXPECT_EQ(graph.nodes[16].id, "a_slot");
  EXPECT_EQ(graph.nodes[17].id, "b_slot");
  EXPECT_EQ(graph.nodes[17].label, "插槽 type_b");
  const auto ids = edge_ids(graph);
  // Skips the 18 base edges. Numbers go only to edges that are really added: a_slot takes 1,
  // b_slot takes 2 from a_slot and 3 towards exec_writer, while missing_node and the clashing slot
  // use up none.
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 18, ids.end()),
            (std::vector<std::string>{"edge_autoslot_in_1:ctx_blueprint>a_slot",
                                      "edge_autoslot_in_2:a_slot>b_slot",
                                      "edge_autoslot_out_3:b_slot>exec_writer"}));
  EXPECT_TRUE(log.contains(
      "default_dag_slot id=exec_writer 与默认 DAG 已有节点冲突，跳过并入（类型 type_clash）"));
  EXPECT_TRUE(log.contains("default_dag_slot 入边跳过：来源 missing_node 不在 DAG 内（→ b_slot）"));
  // No slot at all: the base graph.
  NodeRegistry empty;
  const auto base = merge_default_slots(default_base_dag(), empty);
  EXPECT_EQ(base.nodes.size(), 16u);
  EXPECT_EQ(base.edges.size(), 18u);
}

TEST(WorkflowValidatorTest, DefaultGraphGetsSixErrorsAndNoWarning) {
  const auto result = DAGValidator().validate(get_default_dag());
  // Five port mismatches are listed in edge order, so the slot's edge comes last among them,
  // followed by the circuit gateway that has one outgoing edge instead of two. These errors make
  // the graph invalid, which is why a run over the stored default graph stops at validation.
  EXPECT_EQ(result.errors,
            (std::vector<std::string>{
                "端口类型不兼容: exec_beat.beats(list) → exec_writer.context(text)",
                "端口类型不兼容: gw_retry.output(json) → exec_writer.context(text)",
                "端口类型不兼容: val_foreshadow.recovered(score) → val_kg_infer.novel_id(text)",
                "端口类型不兼容: val_kg_infer.inferred_triples(list) → gw_review.content(text)",
                "端口类型不兼容: plan_outline.chapter_plan_json(json) → exec_beat.outline(text)",
                "熔断网关 'gw_circuit' 至少需要 2 条出边（on_breaker_closed + "
                "on_breaker_open），当前 1 条"}));
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_FALSE(result.is_valid);
}

domain::NodeDefinition validator_node(const char* id, const char* type, bool enabled = true) {
  domain::NodeDefinition node;
  node.id = id;
  node.type = type;
  node.enabled = enabled;
  return node;
}

// Only the source port can be named; the target port keeps the default of the definition. Most
// rows leave the source port empty too.
domain::EdgeDefinition validator_edge(const char* id, const char* source, const char* target,
                                      const char* source_port = "") {
  domain::EdgeDefinition edge;
  edge.id = id;
  edge.source = source;
  edge.target = target;
  edge.source_port = source_port;
  return edge;
}

TEST(WorkflowValidatorTest, ChecksReportTheirOwnCases) {
  // The rows use built-in type names, so those types have to be registered before the validator
  // looks at them.
  ensure_builtins_loaded();
  struct Case {
    const char* name;
    std::vector<domain::NodeDefinition> nodes;
    std::vector<domain::EdgeDefinition> edges;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  // Several rows differ in one detail to show what a check looks at. The loop exemption goes by
  // the node id gw_retry, since both loops use the same type x_plain and only the one with another
  // id is an error. A loop leaves no node without an incoming edge, so its nodes are reported as
  // unreachable even when the loop is allowed. An isolated node is reported only while enabled.
  // Two edges satisfy the circuit gateway although neither carries a condition.
  const Case cases[] = {
      {"empty graph", {}, {}, {"DAG 没有节点"}, {}},
      {"self loop",
       {validator_node("ctx_debt", "ctx_debt")},
       {validator_edge("edge_1", "ctx_debt", "ctx_debt")},
       {"边 'edge_1' 形成自环: ctx_debt → ctx_debt",
        "检测到环: ctx_debt → ctx_debt。如需循环重写，请使用 gw_retry 网关节点。"},
       {"节点 'ctx_debt' 从入口不可达，将永远不会执行"}},
      {"loop through gw_retry",
       {validator_node("gw_retry", "x_plain"), validator_node("a", "x_plain")},
       {validator_edge("edge_1", "a", "gw_retry"), validator_edge("edge_2", "gw_retry", "a")},
       {},
       {"节点 'gw_retry' 从入口不可达，将永远不会执行", "节点 'a' 从入口不可达，将永远不会执行"}},
      {"loop through a retry gateway of another id",
       {validator_node("retry_2", "x_plain"), validator_node("a", "x_plain")},
       {validator_edge("edge_1", "a", "retry_2"), validator_edge("edge_2", "retry_2", "a")},
       {"检测到环: retry_2 → a → retry_2。如需循环重写，请使用 gw_retry 网关节点。"},
       {"节点 'retry_2' 从入口不可达，将永远不会执行", "节点 'a' 从入口不可达，将永远不会执行"}},
      {"named port the type lacks is no port error",
       {validator_node("a", "exec_beat"), validator_node("b", "exec_writer"),
        validator_node("c", "val_style")},
       {validator_edge("edge_1", "a", "b", "nope"), validator_edge("edge_2", "b", "c")},
       {},
       {"有写作引擎但无上下文注入节点，生成质量可能不佳"}},
      {"circuit gateway with two edges of any condition",
       {validator_node("g", "gw_circuit"), validator_node("x", "val_narrative"),
        validator_node("y", "val_narrative")},
       {validator_edge("edge_1", "g", "x"), validator_edge("edge_2", "g", "y")},
       {},
       {}},
      {"isolated nodes",
       {validator_node("on", "ctx_debt"), validator_node("off", "ctx_debt", false)},
       {},
       {},
       {"节点 'on' 是孤立的（无输入/输出边），将被忽略"}},
      {"missing ends and repeated ids",
       {validator_node("a", "ctx_debt"), validator_node("a", "ctx_debt")},
       {validator_edge("edge_1", "a", "zz"), validator_edge("edge_1", "yy", "a")},
       {"节点 ID 不唯一: ['a']", "边 ID 不唯一: ['edge_1']", "边 'edge_1' 的目标节点 'zz' 不存在",
        "边 'edge_1' 的源节点 'yy' 不存在"},
       {"节点 'a' 从入口不可达，将永远不会执行", "节点 'a' 从入口不可达，将永远不会执行"}},
      {"writer without a check after it",
       {validator_node("c", "ctx_debt"), validator_node("w", "exec_writer"),
        validator_node("r", "gw_review")},
       {validator_edge("edge_1", "c", "w"), validator_edge("edge_2", "w", "r")},
       {},
       {"写作节点 'w' 后无校验节点，建议添加文风/张力检查"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    domain::DAGDefinition graph;
    graph.id = "g";
    graph.name = "g";
    graph.nodes = row.nodes;
    graph.edges = row.edges;
    const auto result = DAGValidator().validate(graph);
    // Errors are compared in the order the validator gives them, so the sequence of the checks is
    // part of the expectation.
    EXPECT_EQ(result.errors, row.errors);
    auto warnings = result.warnings;
    auto expected = row.warnings;
    // Warnings may come in any order, so sorted copies are compared. Sorting keeps duplicates,
    // which the repeated-id row relies on: it expects the same warning twice.
    std::sort(warnings.begin(), warnings.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(warnings, expected);
  }
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::dag
