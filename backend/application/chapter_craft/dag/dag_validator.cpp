/*
 * Findings are gathered over the whole graph instead of stopping at the first one: each check
 * appends text to one shared result, and validity is derived from the error list at the end.
 * Because a broken graph still passes through the later checks, those have to cope with edges to
 * missing nodes and with repeated ids. One index from id to node serves the structure, port and
 * writer checks. The cycle search and the reachability walk each build their own edge lists, and
 * neither looks at ports or conditions.
 */
#include "application/chapter_craft/dag/dag_validator.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::DAGDefinition;
using domain::EdgeDefinition;
using domain::NodeDefinition;
using domain::PortDataType;

const auto& validator_log() {
  static const auto log = logging::get_logger("application.engine.dag.validator");
  return log;
}

std::string joined(const std::vector<std::string>& ids, const char* separator) {
  std::string text;
  for (std::size_t at = 0; at < ids.size(); ++at) {
    if (at > 0) text += separator;
    text += ids[at];
  }
  return text;
}

// The relation has a direction: a score may feed a JSON input, but a JSON output may not feed a
// score input. Text and prompt are interchangeable both ways, and so are JSON and list.
bool accepts(PortDataType source, PortDataType target) {
  switch (source) {
    case PortDataType::kText:
    case PortDataType::kPrompt:
      return target == PortDataType::kText || target == PortDataType::kPrompt;
    case PortDataType::kJson:
      return target == PortDataType::kJson || target == PortDataType::kList;
    case PortDataType::kScore:
      return target == PortDataType::kScore || target == PortDataType::kJson;
    case PortDataType::kBoolean:
      return target == PortDataType::kBoolean || target == PortDataType::kJson;
    case PortDataType::kList:
      return target == PortDataType::kList || target == PortDataType::kJson;
    // No other case names kObject as a target either, so a pair with an object port on either end
    // is refused, even object to object.
    case PortDataType::kObject:
      return false;
  }
  return false;
}

// An empty name means the first port of the list, which is how edges without a port name are
// resolved. Null means that the list is empty or has no port of that name. The pointer leads into
// `ports` and is good only while that vector lives unchanged.
const domain::NodePort* pick_port(const std::vector<domain::NodePort>& ports,
                                  const std::string& name) {
  if (ports.empty()) return nullptr;
  if (name.empty()) return &ports.front();
  for (const auto& port : ports) {
    if (port.name == name) return &port;
  }
  return nullptr;
}

// The second insert of an id fails and marks it as repeated. Sets make the answer sorted and free
// of repeats: b, a, b, a, b gives a, b.
std::vector<std::string> duplicates_of(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  std::set<std::string> repeated;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) repeated.insert(id);
  }
  return {repeated.begin(), repeated.end()};
}

// Check 2: depth-first search with three colours from every unvisited node.
class CycleSearch {
 public:
  // The constructor does the whole search, so creating a temporary is enough. The edge lists must
  // be complete before the first visit, since a node's edges are followed as soon as it is
  // reached.
  CycleSearch(const DAGDefinition& dag, std::vector<std::string>& errors) : errors_(errors) {
    for (const auto& edge : dag.edges) adjacency_[edge.source].push_back(edge.target);
    for (const auto& node : dag.nodes) {
      if (colour_[node.id] == 0) visit(node.id);
    }
  }

 private:
  // `path_` mirrors the ids of the frames, from the start node to the current one. With edges A →
  // B, B → C and C → A, the path grows to A, B, C; then C meets A, which has colour 1, and the
  // cycle is reported.
  void visit(const std::string& start) {
    // Iterative, so a long chain cannot exhaust the stack.
    struct Frame {
      std::string id;
      std::size_t next = 0;
    };
    std::vector<Frame> stack{{start}};
    colour_[start] = 1;
    path_.push_back(start);
    while (!stack.empty()) {
      // This reference is good only until the push_back below, which may move the frames. The
      // frame's position is therefore advanced before the push, and the next round fetches the
      // frame again.
      Frame& frame = stack.back();
      const auto found = adjacency_.find(frame.id);
      if (found == adjacency_.end() || frame.next >= found->second.size()) {
        // The colour is set before the pop because `frame` refers to the element being removed.
        colour_[frame.id] = 2;
        path_.pop_back();
        stack.pop_back();
        continue;
      }
      const std::string target = found->second[frame.next++];
      // A target seen for the first time, even one that is no declared node, gets colour 0 from
      // the map's operator[].
      const int colour = colour_[target];
      if (colour == 1) {
        report(target);
      } else if (colour == 0) {
        colour_[target] = 1;
        path_.push_back(target);
        stack.push_back({target});
      }
    }
  }

  // `back_to` has colour 1, so it is on the path and the search finds it. Cutting there drops the
  // nodes that merely lead into the cycle: path S, A, B with an edge from B to A gives A → B → A.
  void report(const std::string& back_to) {
    const auto from = std::find(path_.begin(), path_.end(), back_to);
    std::vector<std::string> cycle(from, path_.end());
    cycle.push_back(back_to);
    // The cycle holds node ids, so this compares an id, not a type. In the default graph the two
    // are equal.
    if (std::find(cycle.begin(), cycle.end(), "gw_retry") != cycle.end()) {
      VLOG_INFO(validator_log(), "检测到合法重试循环（通过 gw_retry）: {}", joined(cycle, " → "));
      return;
    }
    errors_.push_back("检测到环: " + joined(cycle, " → ") +
                      "。如需循环重写，请使用 gw_retry 网关节点。");
  }

  std::vector<std::string>& errors_;
  std::unordered_map<std::string, std::vector<std::string>> adjacency_;
  std::unordered_map<std::string, int> colour_;  // 0 unvisited, 1 on the path, 2 done
  // Empty again after each visit, since every push is matched by a pop.
  std::vector<std::string> path_;
};

}  // namespace

domain::ValidationResult DAGValidator::validate(const DAGDefinition& dag) const {
  domain::ValidationResult result;
  auto& errors = result.errors;
  auto& warnings = result.warnings;

  std::unordered_map<std::string, const NodeDefinition*> nodes_by_id;
  // emplace keeps the first node when an id is repeated. The pointers lead into `dag.nodes`, which
  // does not change during the call.
  for (const auto& node : dag.nodes) nodes_by_id.emplace(node.id, &node);

  // 1. Structure.
  if (dag.nodes.empty()) {
    errors.push_back("DAG 没有节点");
  } else {
    std::vector<std::string> node_ids;
    for (const auto& node : dag.nodes) node_ids.push_back(node.id);
    if (const auto repeated = duplicates_of(node_ids); !repeated.empty()) {
      errors.push_back("节点 ID 不唯一: " + text::repr(nlohmann::json(repeated)));
    }
    std::vector<std::string> edge_ids;
    for (const auto& edge : dag.edges) edge_ids.push_back(edge.id);
    if (const auto repeated = duplicates_of(edge_ids); !repeated.empty()) {
      errors.push_back("边 ID 不唯一: " + text::repr(nlohmann::json(repeated)));
    }
    for (const auto& edge : dag.edges) {
      if (!nodes_by_id.count(edge.source)) {
        errors.push_back("边 '" + edge.id + "' 的源节点 '" + edge.source + "' 不存在");
      }
      if (!nodes_by_id.count(edge.target)) {
        errors.push_back("边 '" + edge.id + "' 的目标节点 '" + edge.target + "' 不存在");
      }
    }
    for (const auto& edge : dag.edges) {
      // This also refuses an edge from "gw_retry" to itself, which the cycle search would let pass
      // as a retry loop.
      if (edge.source == edge.target) {
        errors.push_back("边 '" + edge.id + "' 形成自环: " + edge.source + " → " + edge.target);
      }
    }
  }

  // 2. Cycles.
  CycleSearch(dag, errors);

  // 3. Port compatibility.
  for (const auto& edge : dag.edges) {
    const auto source = nodes_by_id.find(edge.source);
    const auto target = nodes_by_id.find(edge.target);
    // An edge with a missing end has no types to compare, and check 1 has already made the graph
    // invalid.
    if (source == nodes_by_id.end() || target == nodes_by_id.end()) continue;
    const auto source_meta = registry_.find_meta(source->second->type);
    const auto target_meta = registry_.find_meta(target->second->type);
    if (!source_meta || !target_meta) continue;
    const auto* out = pick_port(source_meta->output_ports, edge.source_port);
    const auto* in = pick_port(target_meta->input_ports, edge.target_port);
    if (out == nullptr || in == nullptr) continue;
    if (!accepts(out->data_type, in->data_type)) {
      errors.push_back("端口类型不兼容: " + edge.source + "." + out->name + "(" +
                       std::string(to_text(out->data_type)) + ") → " + edge.target + "." +
                       in->name + "(" + std::string(to_text(in->data_type)) + ")");
    }
  }

  // 4. Required inputs are reported at run time, by the input collection.

  // 5. Reachability.
  std::unordered_set<std::string> touched;
  // `touched` collects both ends of the edges, `targeted` only their targets. The first finds
  // isolated nodes, the second finds entries.
  std::unordered_set<std::string> targeted;
  for (const auto& edge : dag.edges) {
    touched.insert(edge.source);
    touched.insert(edge.target);
    targeted.insert(edge.target);
  }
  for (const auto& node : dag.nodes) {
    if (node.enabled && !touched.count(node.id)) {
      warnings.push_back("节点 '" + node.id + "' 是孤立的（无输入/输出边），将被忽略");
    }
  }
  std::unordered_map<std::string, std::vector<std::string>> adjacency;
  for (const auto& edge : dag.edges) adjacency[edge.source].push_back(edge.target);
  std::unordered_set<std::string> reached;
  std::deque<std::string> queue;
  for (const auto& node : dag.nodes) {
    // An entry is an enabled node that no edge points to. An isolated node counts as one, so it
    // gets the isolation warning but not the unreachable one. If A and B only point at each other,
    // neither is an entry and both are reported as unreachable.
    if (node.enabled && !targeted.count(node.id) && reached.insert(node.id).second)
      queue.push_back(node.id);
  }
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    if (const auto next = adjacency.find(id); next != adjacency.end()) {
      for (const auto& target : next->second) {
        // Queuing an id only on its first insert lets the walk end in graphs with loops. A
        // disabled node reached this way is walked through; as an entry it would not have started
        // the walk.
        if (reached.insert(target).second) queue.push_back(target);
      }
    }
  }
  for (const auto& node : dag.nodes) {
    if (node.enabled && !reached.count(node.id)) {
      warnings.push_back("节点 '" + node.id + "' 从入口不可达，将永远不会执行");
    }
  }

  // 6. Gateway completeness.
  for (const auto& node : dag.nodes) {
    if (node.type != "gw_circuit" && node.type != "gw_review") continue;
    const auto outgoing =
        std::count_if(dag.edges.begin(), dag.edges.end(),
                      [&](const EdgeDefinition& edge) { return edge.source == node.id; });
    if (node.type == "gw_circuit" && outgoing < 2) {
      errors.push_back("熔断网关 '" + node.id +
                       "' 至少需要 2 条出边（on_breaker_closed + on_breaker_open），当前 " +
                       std::to_string(outgoing) + " 条");
    } else if (node.type == "gw_review" && outgoing == 0) {
      VLOG_INFO(validator_log(), "审阅网关 '{}' 作为终节点，工作流在此结束", node.id);
    }
  }

  // 7. Semantic consistency.
  const bool has_writer =
      std::any_of(dag.nodes.begin(), dag.nodes.end(),
                  [](const NodeDefinition& node) { return node.type == "exec_writer"; });
  // rfind with position 0 is a prefix test: "ctx_memory" matches, "my_ctx_memory" does not.
  const bool has_context =
      std::any_of(dag.nodes.begin(), dag.nodes.end(),
                  [](const NodeDefinition& node) { return node.type.rfind("ctx_", 0) == 0; });
  if (has_writer && !has_context)
    warnings.push_back("有写作引擎但无上下文注入节点，生成质量可能不佳");
  for (const auto& node : dag.nodes) {
    if (node.type != "exec_writer") continue;
    // Only direct successors count. A writer without outgoing edges gets no warning, and one
    // "val_" target among several is enough.
    bool has_outgoing = false;
    bool reaches_check = false;
    for (const auto& edge : dag.edges) {
      if (edge.source != node.id) continue;
      has_outgoing = true;
      const auto target = nodes_by_id.find(edge.target);
      if (target != nodes_by_id.end() && target->second->type.rfind("val_", 0) == 0)
        reaches_check = true;
    }
    if (has_outgoing && !reaches_check) {
      warnings.push_back("写作节点 '" + node.id + "' 后无校验节点，建议添加文风/张力检查");
    }
  }

  // Must come after the last check, since `errors` is a reference into `result`. Warnings leave
  // the graph valid.
  result.is_valid = errors.empty();
  return result;
}

}  // namespace vellumor::application::chapter_craft::dag
