// The workflow graph records: their building rules, JSON forms, queries and
// structural fingerprint.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/schema/validation.h"
#include "domain/workflow/dag_definition.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_checks.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

// The first issue's dotted location, or "" when the record builds.
template <class Build>
std::string refused_field(Build&& build) {
  // Only the validation error is caught; another exception escapes and fails the calling test.
  // When a record has several issues, the first one decides the result.
  try {
    build();
  } catch (const schema::ValidationError& invalid) {
    return schema::dotted(invalid.issues().front().loc);
  }
  return "";
}

// A chain a → b → c that builds as it stands. Most optional fields are left out so that tests can
// see the defaults; only b has a label and only the second edge a condition.
Json graph_json() {
  return Json{
      {"id", "g"},
      {"name", "图"},
      {"nodes",
       {{{"id", "a"}, {"type", "ctx_blueprint"}},
        {{"id", "b"}, {"type", "exec_writer"}, {"label", "写"}},
        {{"id", "c"}, {"type", "val_style"}}}},
      {"edges",
       {{{"id", "edge_01"}, {"source", "a"}, {"target", "b"}},
        {{"id", "edge_02"}, {"source", "b"}, {"target", "c"}, {"condition", "on_success"}}}}};
}

TEST(WorkflowRecordsTest, IdsAndConfigurationBoundsAreRefusedByTheirField) {
  struct Case {
    const char* name;
    Json graph_patch;  // merged into the first node, or the first edge with "edge"
    bool on_edge;
    const char* field;  // "" when the graph builds
  };
  // Each refusing row breaks one field and names the path of the error, including the index in the
  // list and the nested config key. The null token row builds because max_tokens may be unset,
  // unlike a number such as 99 or 16001, which is refused.
  const Case cases[] = {
      {"upper case id", {{"id", "Exec"}}, false, "nodes.0.id"},
      {"leading digit", {{"id", "1exec"}}, false, "nodes.0.id"},
      {"hyphen", {{"id", "exec-writer"}}, false, "nodes.0.id"},
      {"snake id builds", {{"id", "exec_writer"}}, false, ""},
      {"edge without prefix", {{"id", "e01"}}, true, "edges.0.id"},
      {"edge with capitals", {{"id", "edge_A"}}, true, "edges.0.id"},
      {"edge_01 builds", {{"id", "edge_01"}}, true, ""},
      {"unknown condition", {{"condition", "sometimes"}}, true, "edges.0.condition"},
      {"retries 6", {{"config", {{"max_retries", 6}}}}, false, "nodes.0.config.max_retries"},
      {"timeout 9",
       {{"config", {{"timeout_seconds", 9}}}},
       false,
       "nodes.0.config.timeout_seconds"},
      {"timeout 601",
       {{"config", {{"timeout_seconds", 601}}}},
       false,
       "nodes.0.config.timeout_seconds"},
      {"temperature 2.1",
       {{"config", {{"temperature", 2.1}}}},
       false,
       "nodes.0.config.temperature"},
      {"tokens 99", {{"config", {{"max_tokens", 99}}}}, false, "nodes.0.config.max_tokens"},
      {"tokens 16001", {{"config", {{"max_tokens", 16001}}}}, false, "nodes.0.config.max_tokens"},
      {"tokens null", {{"config", {{"max_tokens", nullptr}}}}, false, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Json graph = graph_json();
    // This must be a reference: the patch below has to change the graph that is built, not a copy
    // of its node or edge.
    Json& target = row.on_edge ? graph["edges"][0] : graph["nodes"][0];
    for (const auto& [key, value] : row.graph_patch.items()) target[key] = value;
    // Node a is the source of the first edge, so a renamed node takes the edge with it. Otherwise
    // "exec_writer" would leave the edge pointing at a node that is no longer there, and the row
    // would not test the id alone.
    if (!row.on_edge && row.graph_patch.contains("id"))
      graph["edges"][0]["source"] = row.graph_patch["id"];
    EXPECT_EQ(refused_field([&] { DAGDefinition::from_json(graph); }), row.field);
  }
}

TEST(WorkflowRecordsTest, JsonFormKeepsFieldOrderDefaultsAndNulls) {
  const auto graph = DAGDefinition::from_json(graph_json());
  const Json node = graph.nodes[0].to_json();
  // The dumped string fixes the order of the keys as well as their values. Unset optional fields
  // are written as null instead of being left out, and the defaults appear although the input had
  // no config at all.
  EXPECT_EQ(
      node.dump(),
      R"({"id":"a","type":"ctx_blueprint","label":"","position":{"x":0.0,"y":0.0},"enabled":true,)"
      R"("config":{"prompt_template":null,"prompt_variables":{},"thresholds":{},"model_override":null,)"
      R"("max_retries":1,"timeout_seconds":60,"temperature":0.7,"max_tokens":null}})");
  EXPECT_EQ(
      graph.edges[1].to_json().dump(),
      R"({"id":"edge_02","source":"b","target":"c","source_port":"","target_port":"","condition":"on_success","animated":false})");
  EXPECT_EQ(graph.version, 1);
  EXPECT_EQ(graph.metadata.created_by, "system");
  // Only presence is checked, since the input gives no creation time and the value is filled in
  // while building.
  EXPECT_FALSE(graph.metadata.created_at.empty());
  // Built back from its own JSON form, the graph is the same.
  EXPECT_EQ(DAGDefinition::from_json(graph.to_json()).to_json(), graph.to_json());
}

TEST(WorkflowRecordsTest, FingerprintCoversStructureOnly) {
  const auto base = DAGDefinition::from_json(graph_json());
  const std::string print = base.fingerprint();
  ASSERT_EQ(print.size(), 16u);
  // Copies of one base are changed separately, so a different fingerprint can be put down to one
  // edit. This copy collects the changes that must not count: labels, position, temperature,
  // animation, ports, graph name and version.
  auto cosmetic = base;
  cosmetic.nodes[0].label = "改名";
  cosmetic.nodes[0].position = {9.0, 9.0};
  cosmetic.nodes[0].config.temperature = 1.5;
  cosmetic.edges[0].animated = true;
  cosmetic.edges[0].source_port = "x";
  cosmetic.name = "别的名字";
  cosmetic.version = 7;
  EXPECT_EQ(cosmetic.fingerprint(), print);
  auto reordered = base;
  // Swapping a and c changes the list order but not the graph, so the fingerprint must not depend
  // on the order in which nodes are stored.
  std::swap(reordered.nodes[0], reordered.nodes[2]);
  EXPECT_EQ(reordered.fingerprint(), print);
  auto switched = base;
  // Whether a node is enabled and the condition on an edge both affect how the graph runs, so
  // either change must give a new fingerprint.
  switched.nodes[1].enabled = false;
  EXPECT_NE(switched.fingerprint(), print);
  auto rerouted = base;
  rerouted.edges[1].condition = EdgeCondition::kOnError;
  EXPECT_NE(rerouted.fingerprint(), print);
}

TEST(WorkflowRecordsTest, EntryNodesSkipDisabledNodesAndCountEveryEdge) {
  auto graph = DAGDefinition::from_json(graph_json());
  // A disabled node without incoming edges is no entry; nor is a node whose
  // only incoming edge comes from a disabled node.
  graph.nodes[0].enabled = false;
  // Node a is skipped because it is disabled, b still has the edge from a, and c has the edge from
  // b, so nothing is left as an entry.
  EXPECT_TRUE(graph.get_entry_nodes().empty());
  graph.nodes[0].enabled = true;
  ASSERT_EQ(graph.get_entry_nodes().size(), 1u);
  EXPECT_EQ(graph.get_entry_nodes()[0]->id, "a");
  // Adding to the list directly bypasses the checks made when building from JSON, so a second edge
  // b → c with the same id can exist. Successors are listed once per edge, hence c twice.
  graph.edges.push_back(graph.edges[1]);
  EXPECT_EQ(graph.get_successors("b"), (std::vector<std::string>{"c", "c"}));
  EXPECT_EQ(graph.get_predecessors("b"), (std::vector<std::string>{"a"}));
  // An unknown id gives a null pointer, so callers must test the result before using it.
  EXPECT_EQ(graph.get_node("zz"), nullptr);
}

// A small stand-alone rule set for the test below. An empty optional means the value is accepted,
// and a string is the reason for refusing it. It knows just the three node types used by
// graph_json and one prompt key.
class OnlyTypeChecks final : public WorkflowRecordChecks {
 public:
  std::optional<std::string> refuse_node_type(std::string_view type) const override {
    if (type == "ctx_blueprint" || type == "exec_writer" || type == "val_style")
      return std::nullopt;
    return "未知节点类型: " + std::string(type);
  }
  std::optional<std::string> refuse_prompt_key(std::string_view key) const override {
    if (key == "chapter-generation-main") return std::nullopt;
    return "Unknown prompt node key: '" + std::string(key) + "'";
  }
};

TEST(WorkflowRecordsTest, InstalledChecksRefuseUnknownTypesAndPromptKeys) {
  // Installing replaces the checks that record building consults, so the earlier ones are kept
  // here and put back at the end. Without that, later tests in the same process would be judged by
  // this test's rules.
  const auto before = workflow_record_checks();
  install_workflow_record_checks(std::make_shared<OnlyTypeChecks>());
  Json graph = graph_json();
  graph["nodes"][2]["type"] = "made_up";
  try {
    DAGDefinition::from_json(graph);
    ADD_FAILURE() << "an unknown type built";
  } catch (const schema::ValidationError& invalid) {
    EXPECT_EQ(schema::dotted(invalid.issues().front().loc), "nodes.2.type");
    // The text returned by the check is carried in the issue behind the prefix "Value error, ", so
    // the reason reaches the caller unchanged.
    EXPECT_EQ(invalid.issues().front().message, "Value error, 未知节点类型: made_up");
  }
  const Json meta = {{"node_type", "x"},
                     {"display_name", "X"},
                     {"category", "context"},
                     {"library_node_key", "nope"}};
  // The node type "x" would be refused by the installed type check, yet the prompt key is the
  // field reported. With a known key the same record builds, so that check does not cover
  // node_type here.
  EXPECT_EQ(refused_field([&] { NodeMeta::from_json(meta); }), "library_node_key");
  Json known = meta;
  known["library_node_key"] = "chapter-generation-main";
  EXPECT_EQ(NodeMeta::from_json(known).to_json()["default_dag_slot"], nullptr);
  install_workflow_record_checks(before);
}

TEST(WorkflowRecordsTest, RunStateCatalogueNeverSerialisesCompletedNodes) {
  NovelWorkflowState state;
  state.completed_nodes = {"a", "b"};
  const Json form = state.to_json();
  // The set is filled beforehand so that its absence shows it is left out on purpose, not because
  // it was empty.
  EXPECT_FALSE(form.contains("completed_nodes"));
  EXPECT_EQ(form["breaker_status"], "closed");
  EXPECT_TRUE(form["chapter_plan_json"].is_null());
}

TEST(WorkflowRecordsTest, ValidationSummaryNamesTheOutcome) {
  ValidationResult result;
  EXPECT_EQ(result.summary(), "DAG 验证通过");
  // Warnings alone leave the graph executable and change only the wording, with their count.
  result.warnings = {"w"};
  EXPECT_EQ(result.summary(), "DAG 可执行，但有 1 个警告");
  result.errors = {"e", "f"};
  // The flag is set by hand because adding to the error list does not update it. The earlier
  // warning is still present, but the summary now counts only the two errors.
  result.is_valid = false;
  EXPECT_EQ(result.summary(), "DAG 不可执行：2 个错误");
}

}  // namespace
}  // namespace vellumor::domain
