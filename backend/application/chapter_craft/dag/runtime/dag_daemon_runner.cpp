/*
 * Runs a novel's graph and edits its stored definition. run_novel picks a graph, validates it,
 * hands it to the engine with a fresh state, and turns the outcome into a published status and a
 * breaker count. The two edit methods share another path: load the latest version, change that
 * copy, save it as a version. They do not touch the engine, so an edit reaches a run only when a
 * later call loads the graph.
 */
#include "application/chapter_craft/dag/runtime/dag_daemon_runner.h"

#include <chrono>

#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/publisher/state_publisher.h"
#include "infrastructure/runtime/resilience/circuit_breaker.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

const auto& runner_log() {
  static const auto log = logging::get_logger("application.engine.dag.runtime.runner");
  return log;
}

// A given registry is used as it is, without loading the built-in types. The runner keeps only a
// reference, so that registry must outlive it.
const NodeRegistry& runner_registry(const NodeRegistry* given) {
  if (given) return *given;
  ensure_builtins_loaded();
  return node_registry();
}

std::string runner_joined(const std::vector<std::string>& errors, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? separator : "") + errors[i];
  return text;
}

// The reference points into the caller's graph, so a change made through it is what later gets
// saved. It must not be used after that graph is gone.
domain::NodeDefinition& runner_node(domain::DAGDefinition& dag, const std::string& node_id) {
  auto* node = dag.get_node(node_id);
  if (!node) throw domain::DomainException("节点 '" + node_id + "' 不存在");
  return *node;
}

}  // namespace

// Members are initialised in the order the class declares them, and the order matters:
// collaborators_ is read by those after it, registry_ by the engine and validator, and aggregator_
// by ipc_.
DAGDaemonRunner::DAGDaemonRunner(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      registry_(runner_registry(collaborators_.registry)),
      versions_(collaborators_.versions),
      aggregator_(std::make_shared<NodeEventAggregator>(0.5)),
      ipc_(collaborators_.bus, collaborators_.publisher, aggregator_),
      engine_(registry_),
      validator_(registry_) {}

// Built anew for each run, resumed ones included, so no output of an earlier run enters it. The
// run id is the wall clock in milliseconds.
WorkflowJson DAGDaemonRunner::initial_state(const std::string& novel_id) const {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return {{"novel_id", novel_id},
          {"chapter_number", 0},
          {"dag_run_id", "run_" + std::to_string(millis)},
          {"disabled_nodes", WorkflowJson::array()},
          {"node_configs", WorkflowJson::object()}};
}

// Does nothing without a publisher. An empty message writes no error_message field.
void DAGDaemonRunner::publish_status(const std::string& novel_id, const std::string& status,
                                     const std::string& message) {
  if (!collaborators_.publisher) return;
  collaborators_.publisher->update_novel_state(novel_id,
                                               WorkflowJson{{"autopilot_status", status}});
  if (!message.empty())
    collaborators_.publisher->merge_loose_fields(novel_id,
                                                 WorkflowJson{{"error_message", message}});
}

// Nullopt covers a refused graph and also a run that threw; a run that ended without completing
// still returns its result. The caller's graph wins over the stored one, and a default is created
// only when neither exists.
std::optional<domain::DAGRunResult> DAGDaemonRunner::run_novel(
    const std::string& novel_id, std::optional<domain::DAGDefinition> dag,
    std::shared_ptr<llm::CancelToken> cancel) {
  try {
    if (!dag) dag = versions_.load_latest(novel_id);
    if (!dag) dag = versions_.init_default_dag(novel_id);
    // A refusal publishes an error but does not count against the breaker, since the engine was
    // not started.
    const auto checked = validator_.validate(*dag);
    if (!checked.is_valid) {
      VLOG_ERROR(runner_log(), "DAG 验证失败: {}", runner_joined(checked.errors, ", "));
      publish_status(novel_id, "error", "DAG 验证失败: " + runner_joined(checked.errors, "; "));
      return std::nullopt;
    }
    auto result =
        engine_.run(*dag, initial_state(novel_id), "novel_" + novel_id, std::move(cancel));
    // Whatever status is not "completed" is treated as a failure, both for the record and for the
    // breaker.
    if (result.status == "completed") {
      VLOG_INFO(runner_log(), "DAG 运行完成: novel={}, 耗时={}ms", novel_id,
                result.total_duration_ms);
      publish_status(novel_id, "completed", "");
    } else {
      VLOG_ERROR(runner_log(), "DAG 运行失败: novel={}", novel_id);
      if (collaborators_.breaker) collaborators_.breaker->record_failure();
      publish_status(novel_id, "error", "DAG 运行失败");
    }
    return result;
  } catch (const DAGExecutionError& failure) {
    VLOG_ERROR(runner_log(), "DAG 执行错误: novel={}, {}", novel_id, failure.what());
    if (collaborators_.breaker) collaborators_.breaker->record_failure();
    publish_status(novel_id, "error", failure.what());
  } catch (const std::exception& failure) {
    // Failures while loading or creating the graph arrive here too, because those calls are inside
    // the try.
    VLOG_ERROR(runner_log(), "DAG 执行异常: novel={}, {}", novel_id, text::error_text(failure));
    if (collaborators_.breaker) collaborators_.breaker->record_failure();
  }
  return std::nullopt;
}

// Unlike run_novel, this neither validates the graph nor reports to the record or the breaker, and
// exceptions reach the caller.
domain::DAGRunResult DAGDaemonRunner::resume_novel(const std::string& novel_id,
                                                   std::shared_ptr<llm::CancelToken> cancel) {
  const auto dag = versions_.load_latest(novel_id);
  if (!dag) throw domain::DomainException("小说 " + novel_id + " 无已保存的 DAG 定义");
  auto result = engine_.run(*dag, initial_state(novel_id), "novel_" + novel_id, std::move(cancel));
  VLOG_INFO(runner_log(), "DAG 断点续写完成: novel={}", novel_id);
  return result;
}

domain::DAGDefinition DAGDaemonRunner::latest_for_edit(const std::string& novel_id) {
  auto dag = versions_.load_latest(novel_id);
  if (!dag) throw domain::DomainException("小说 " + novel_id + " 无 DAG 定义");
  return std::move(*dag);
}

// Only switching off is restricted: a core node that is already disabled can be enabled again, and
// a type the registry does not know can be switched either way. The check comes before the flip,
// so a refusal saves nothing.
domain::DAGDefinition DAGDaemonRunner::toggle_node(const std::string& novel_id,
                                                   const std::string& node_id) {
  auto dag = latest_for_edit(novel_id);
  auto& node = runner_node(dag, node_id);
  if (const auto meta = registry_.find_meta(node.type);
      meta && !meta->can_disable && node.enabled) {
    throw domain::InvalidOperationError("节点 '" + node_id + "' 不可禁用（核心节点）");
  }
  node.enabled = !node.enabled;
  versions_.save_version(novel_id, dag);
  return dag;
}

// Only keys the configuration already writes to its JSON are taken over; others are dropped
// without an error. If `fields` is not an object, nothing is merged, yet a version is still saved.
domain::DAGDefinition DAGDaemonRunner::update_node_config(const std::string& novel_id,
                                                          const std::string& node_id,
                                                          const WorkflowJson& fields) {
  auto dag = latest_for_edit(novel_id);
  auto& node = runner_node(dag, node_id);
  WorkflowJson merged = node.config.to_json();
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      if (merged.contains(key)) merged[key] = value;
    }
  }
  // Read back by the configuration's own rules: an invalid value throws here,
  // before anything is saved.
  node.config = domain::NodeConfig::from_json(merged);
  versions_.save_version(novel_id, dag);
  return dag;
}

}  // namespace vellumor::application::chapter_craft::dag
