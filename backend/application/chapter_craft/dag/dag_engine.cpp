/*
 * Turns a graph into layers and runs them over one JSON state. run and run_from_node both end in
 * run_to_state, which times the run, calls run_layers and turns its outcome or exception into a
 * result. A layer of one node runs on the caller's thread; a wider one goes to LayerWorkers, whose
 * updates are merged only after the whole layer has ended. A failure in a wide layer is noted
 * under _errors and the run goes on, while one in a single-node layer ends the run. validate is a
 * separate check that run does not call.
 */
#include "application/chapter_craft/dag/dag_engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/text/whole_message.h"
#include "common/threads/background_thread.h"
#include "common/time/timestamps.h"
#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

const auto& engine_log() {
  static const auto log = logging::get_logger("application.engine.dag.dag_engine");
  return log;
}

// Stops a run between layers; reported as the run's one error.
class RunCancelled : public DAGExecutionError {
 public:
  using DAGExecutionError::DAGExecutionError;
};

// The threads of one run's shared layers: started once for the run (thread
// starts cost more than instant nodes), each carrying the run's cancel token
// and the caller's trace, and handed one layer at a time.
class LayerWorkers {
 public:
  // The token and trace are captured by value, so each thread holds its own reference to them.
  // `this` is captured too, which is why the object cannot be copied and must join its threads
  // before it goes.
  LayerWorkers(std::size_t count, std::shared_ptr<llm::CancelToken> cancel, llm::TracePtr trace) {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.push_back(threads::start_background_thread([this, cancel, trace] {
        // Both scopes last as long as the loop, so every task on this thread sees them. One set of
        // workers therefore belongs to one run.
        llm::TraceScope trace_scope(trace);
        llm::CancelScope cancel_scope(cancel);
        loop();
      }));
    }
  }
  ~LayerWorkers() {
    {
      // The flag is set under the lock so that a worker about to sleep cannot miss it. The lock
      // must be gone before the joins, because a waking worker needs it to leave its wait.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  LayerWorkers(const LayerWorkers&) = delete;
  LayerWorkers& operator=(const LayerWorkers&) = delete;

  // Runs task(0..count-1) on the workers and returns when all have ended.
  void run(std::size_t count, const std::function<void(std::size_t)>& task) {
    // All fields of a layer change under one lock, so no worker sees a new task with old counters.
    // One call at a time: a second one would overwrite the counters of the first.
    std::unique_lock lock(mu_);
    // A plain pointer is enough because this call does not return until each index has been run.
    task_ = &task;
    count_ = count;
    next_ = 0;
    done_ = 0;
    ++generation_;
    wake_.notify_all();
    finished_.wait(lock, [&] { return done_ == count_; });
    // A worker that wakes only now finds no task and sleeps on; its `seen` still differs from the
    // next generation, so it joins in then.
    task_ = nullptr;
  }

 private:
  void loop() {
    std::size_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      // The generation tells a new layer from the one just worked on. Without it, a worker that
      // found no index left would spin while the others were still busy.
      wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && task_ != nullptr); });
      if (stopping_) return;
      seen = generation_;
      while (next_ < count_) {
        // Indices are claimed under the lock and run outside it. With 10 nodes and 8 threads, the
        // first eight claims are 0 to 7, and whichever threads finish first take 8 and 9.
        const std::size_t index = next_++;
        const auto* task = task_;
        lock.unlock();
        (*task)(index);
        lock.lock();
        // A task that threw would never be counted here, so the task given to run() has to catch
        // everything itself.
        if (++done_ == count_) finished_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(std::size_t)>* task_ = nullptr;        // guarded by mu_
  std::size_t count_ = 0, next_ = 0, done_ = 0, generation_ = 0;  // guarded by mu_
  bool stopping_ = false;                                         // guarded by mu_
  std::vector<std::thread> threads_;
};

long long epoch_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A string id is used as it is, any other JSON value as its dumped text: 42 becomes "42". Without
// the key the id is made from the clock.
std::string run_id_of(const WorkflowJson& state) {
  if (state.is_object()) {
    if (const auto found = state.find("dag_run_id"); found != state.end()) {
      return found->is_string() ? found->get<std::string>() : found->dump();
    }
  }
  return "run_" + std::to_string(epoch_millis());
}

// Replaces whole values and does not merge nested objects: {"a": {"x": 1}} updated with {"a":
// {"y": 2}} becomes {"a": {"y": 2}}. An update that is no object changes nothing.
void merge_into(WorkflowJson& state, const WorkflowJson& updates) {
  if (!updates.is_object()) return;
  for (const auto& [key, value] : updates.items()) state[key] = value;
}

std::string join_ids(const std::vector<const domain::NodeDefinition*>& layer, bool types) {
  std::string text = "[";
  for (std::size_t i = 0; i < layer.size(); ++i) {
    if (i) text += ", ";
    text += "'" + (types ? layer[i]->type : layer[i]->id) + "'";
  }
  return text + "]";
}

}  // namespace

DAGEngine::DAGEngine(const NodeRegistry& registry) : registry_(registry) {
  VLOG_INFO(engine_log(), "DAG 引擎使用分层执行路径（无图运行库，检查点与线程标识不生效）");
}

std::vector<std::vector<const domain::NodeDefinition*>> DAGEngine::build_layers(
    const domain::DAGDefinition& dag) {
  // Holds the open incoming edges of each enabled node. For a→b, a→c, b→d, c→d it starts as a 0, b
  // 1, c 1, d 2 and gives the layers [a], [b, c], [d].
  std::map<std::string, int> counts;
  for (const auto& node : dag.nodes) {
    if (node.enabled) counts.emplace(node.id, 0);
  }
  for (const auto& edge : dag.edges) {
    // A doubled edge counts twice here and is taken off twice below, so it does no harm to the
    // order. A node with an edge to itself never reaches 0.
    if (counts.count(edge.source) && counts.count(edge.target)) ++counts[edge.target];
  }
  std::vector<std::vector<const domain::NodeDefinition*>> layers;
  std::vector<const domain::NodeDefinition*> current;
  std::set<std::string> placed;
  // The first layer follows the order of dag.nodes, later ones the order in which edges free their
  // targets. This order decides whose value stays when two nodes write the same key. The layers
  // hold pointers into `dag`, which must outlive them.
  for (const auto& node : dag.nodes) {
    if (node.enabled && counts[node.id] == 0 && placed.insert(node.id).second)
      current.push_back(&node);
  }
  while (!current.empty()) {
    layers.push_back(current);
    std::vector<const domain::NodeDefinition*> next;
    for (const auto* node : current) {
      for (const auto& edge : dag.edges) {
        if (edge.source != node->id || !counts.count(edge.target) || !counts.count(edge.source))
          continue;
        if (--counts[edge.target] == 0 && placed.insert(edge.target).second)
          next.push_back(dag.get_node(edge.target));
      }
    }
    current = std::move(next);
  }
  return layers;
}

domain::DAGDefinition DAGEngine::sub_graph_from(const domain::DAGDefinition& dag,
                                                const std::string& node_id) {
  // The set also marks visited nodes, so the walk ends on a graph with cycles.
  std::set<std::string> collected{node_id};
  std::deque<std::string> queue{node_id};
  while (!queue.empty()) {
    const std::string current = queue.front();
    queue.pop_front();
    for (const auto& next : dag.get_successors(current)) {
      if (collected.insert(next).second) queue.push_back(next);
    }
  }
  domain::DAGDefinition part;
  part.id = dag.id;
  part.name = dag.name;
  part.version = dag.version;
  part.description = "";
  part.metadata = domain::DAGMetadata::now();
  for (const auto& node : dag.nodes) {
    if (collected.count(node.id)) part.nodes.push_back(node);
  }
  // Edges from outside the part are dropped. In a→b→d with c→d, starting at b keeps only b→d, so d
  // waits for b alone and whatever c would have written must already be in the state.
  for (const auto& edge : dag.edges) {
    if (collected.count(edge.source) && collected.count(edge.target)) part.edges.push_back(edge);
  }
  return part;
}

std::vector<std::string> DAGEngine::validate(const domain::DAGDefinition& dag) const {
  std::vector<std::string> errors;
  std::map<std::string, int> colour;  // 0 white, 1 grey, 2 black
  std::map<std::string, std::vector<std::string>> successors;
  // Takes in edges of disabled nodes as well, which build_layers ignores, so a cycle through a
  // disabled node is reported here.
  for (const auto& edge : dag.edges) successors[edge.source].push_back(edge.target);
  bool cycle = false;
  // Iterative depth-first search: a graph of thousands of nodes must not
  // exhaust the stack.
  for (const auto& start : dag.nodes) {
    if (cycle || colour[start.id] != 0) continue;
    std::vector<std::pair<std::string, std::size_t>> stack{{start.id, 0}};
    colour[start.id] = 1;
    while (!stack.empty() && !cycle) {
      auto& [id, next_index] = stack.back();
      const auto& targets = successors[id];
      if (next_index >= targets.size()) {
        colour[id] = 2;
        stack.pop_back();
        continue;
      }
      // The index moves on before the push, so the search resumes at the next edge when it comes
      // back. The push may move the stack's storage, so `id` and `next_index` must not be used
      // after it.
      const std::string target = targets[next_index++];
      // Grey means the target lies on the current path, which closes a cycle. A black target was
      // merely reached by another way, as d is in a→b→d, a→c→d.
      if (colour[target] == 1) {
        cycle = true;
      } else if (colour[target] == 0) {
        colour[target] = 1;
        stack.emplace_back(target, 0);
      }
    }
  }
  if (cycle) errors.push_back("DAG 包含环，请使用 gw_retry 网关节点实现循环重写");
  if (dag.get_entry_nodes().empty()) errors.push_back("DAG 没有入口节点（所有节点都有入边）");
  for (const auto& node : dag.nodes) {
    if (!registry_.has(node.type))
      errors.push_back("节点 '" + node.id + "' 使用未注册的类型 '" + node.type + "'");
  }
  return errors;
}

WorkflowJson DAGEngine::run_node(const domain::NodeDefinition& node,
                                 const WorkflowJson& state) const {
  if (!node.enabled) {
    VLOG_INFO(engine_log(), "节点 {} 已禁用，跳过", node.id);
    return WorkflowJson::object();
  }
  // An unknown type is skipped, not failed: the empty object merges nothing, and the nodes behind
  // it still run.
  if (!registry_.has(node.type)) {
    VLOG_WARN(engine_log(), "跳过未注册的节点类型: {}", node.type);
    return WorkflowJson::object();
  }
  return registry_.create_executor(node.type, node.id, node.config)(state);
}

WorkflowJson DAGEngine::run_layers(const domain::DAGDefinition& dag,
                                   const WorkflowJson& initial_state, const std::string& run_id,
                                   const std::shared_ptr<llm::CancelToken>& cancel) const {
  WorkflowJson state = initial_state.is_object() ? initial_state : WorkflowJson::object();
  const auto layers = build_layers(dag);
  std::string sizes = "[";
  for (std::size_t i = 0; i < layers.size(); ++i)
    sizes += (i ? ", " : "") + std::to_string(layers[i].size());
  VLOG_INFO(engine_log(), "DAG 拓扑层级: {}]", sizes);

  // Needed for single-node layers, which run on this thread; the workers set their own scope.
  llm::CancelScope caller_scope(cancel);
  std::unique_ptr<LayerWorkers> workers;  // started at the first shared layer
  for (std::size_t index = 0; index < layers.size(); ++index) {
    if (cancel && cancel->cancelled()) throw RunCancelled("DAG 运行已取消: run=" + run_id);
    const auto& layer = layers[index];
    VLOG_INFO(engine_log(), "执行层级 {}: {} (types: {})", index, join_ids(layer, false),
              join_ids(layer, true));
    // Nothing runs beside this node, so it reads the state without a copy. Its exception is not
    // caught here and ends the run in run_to_state.
    if (layer.size() == 1) {
      merge_into(state, run_node(*layer.front(), state));
      continue;
    }
    // One read-only copy for the whole layer: no node sees another's writes.
    const WorkflowJson snapshot = state;
    // Sized in advance so that each task writes only to its own slot and needs no lock.
    std::vector<WorkflowJson> updates(layer.size());
    std::vector<std::optional<std::string>> failures(layer.size());
    if (!workers) {
      // The threads stay for all later layers, so the widest one sets their number: layer sizes 1,
      // 3, 12 start 8 threads at the second layer.
      std::size_t widest = 0;
      for (const auto& each : layers) widest = std::max(widest, each.size());
      workers = std::make_unique<LayerWorkers>(std::min(widest, kMaxLayerThreads), cancel,
                                               llm::get_current_trace());
    }
    workers->run(layer.size(), [&](std::size_t i) {
      try {
        updates[i] = run_node(*layer[i], snapshot);
      } catch (const std::exception& failure) {
        failures[i] = text::error_text(failure);
      } catch (...) {
        failures[i] = "未知错误";
      }
    });
    // Merging waits until all tasks have ended and runs on this thread, so the result does not
    // depend on which node was quickest. On equal keys the later node in the layer wins.
    for (std::size_t i = 0; i < layer.size(); ++i) {
      if (failures[i]) {
        VLOG_ERROR(engine_log(), "节点 {} 执行失败: {}", layer[i]->id, *failures[i]);
        // An _errors value that is no object, such as a string in the initial state, is replaced;
        // entries from earlier layers stay.
        if (!state.contains("_errors") || !state["_errors"].is_object())
          state["_errors"] = WorkflowJson::object();
        state["_errors"][layer[i]->id] = *failures[i];
      } else {
        merge_into(state, updates[i]);
      }
    }
  }
  // Catches a cancel that came during the last layer, which no check before a next layer would
  // see.
  if (cancel && cancel->cancelled()) throw RunCancelled("DAG 运行已取消: run=" + run_id);
  return state;
}

domain::DAGRunResult DAGEngine::run(const domain::DAGDefinition& dag,
                                    const WorkflowJson& initial_state, const std::string& thread_id,
                                    std::shared_ptr<llm::CancelToken> cancel) const {
  return run_to_state(dag, initial_state, thread_id, std::move(cancel)).result;
}

DAGRunOutcome DAGEngine::run_to_state(const domain::DAGDefinition& dag,
                                      const WorkflowJson& initial_state,
                                      const std::string& /*thread_id*/,
                                      std::shared_ptr<llm::CancelToken> cancel) const {
  DAGRunOutcome outcome;
  auto& result = outcome.result;
  // The duration comes from the steady clock, so a change of the system time during the run does
  // not distort it.
  const auto started = std::chrono::steady_clock::now();
  result.started_at = timestamps::iso_utc_with_offset();
  result.dag_run_id = run_id_of(initial_state);
  if (initial_state.is_object()) {
    if (const auto found = initial_state.find("novel_id");
        found != initial_state.end() && found->is_string()) {
      result.novel_id = found->get<std::string>();
    }
  }
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  try {
    outcome.state = run_layers(dag, initial_state, result.dag_run_id, cancel);
    const WorkflowJson& final_state = outcome.state;
    // Means that the layers ran to their end. Failures noted under _errors change neither the
    // status nor the count, so a caller who needs them must look in the state.
    result.status = "completed";
    result.error_count = 0;
    // Results are keyed by state key, not by node id, and only object values count: {"novel_id":
    // "n1", "plan": {"x": 1}} gives one entry, "plan". Objects from the initial state and _errors
    // are included.
    for (const auto& [key, value] : final_state.items()) {
      if (!value.is_object()) continue;
      domain::NodeResult entry;
      entry.outputs = value;
      result.node_results[key] = std::move(entry);
    }
  } catch (const RunCancelled& cancelled) {
    // This handler must stand before the one for its base class, which would otherwise take the
    // cancel and log it as an error.
    VLOG_WARN(engine_log(), "{}", cancelled.what());
    result.status = "error";
    result.error_count = 1;
  } catch (const DAGExecutionError& failure) {
    VLOG_ERROR(engine_log(), "DAG 执行错误: {}", failure.what());
    result.status = "error";
    result.error_count = 1;
  } catch (const std::exception& failure) {
    VLOG_ERROR(engine_log(), "DAG 执行异常: {}", text::error_text(failure));
    result.status = "error";
    result.error_count = 1;
  }
  result.total_duration_ms = elapsed();
  result.completed_at = timestamps::iso_utc_with_offset();
  return outcome;
}

domain::DAGRunResult DAGEngine::run_from_node(const domain::DAGDefinition& dag,
                                              const std::string& node_id, const WorkflowJson& state,
                                              const std::string& thread_id,
                                              std::shared_ptr<llm::CancelToken> cancel) const {
  // The temporary sub-graph lives until run returns, so the node pointers in its layers stay
  // valid.
  return run(sub_graph_from(dag, node_id), state, thread_id, std::move(cancel));
}

}  // namespace vellumor::application::chapter_craft::dag
