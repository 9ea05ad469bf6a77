// The graph runner over a real SQLite file, the engine selector and the
// node-event aggregator.
#include <gtest/gtest.h>

#include "application/chapter_craft/dag/default_dag.h"
#include "application/chapter_craft/dag/nodes/node_services.h"
#include "application/chapter_craft/dag/runtime/dag_daemon_runner.h"
#include "application/chapter_craft/dag/runtime/engine_selector.h"
#include "domain/shared/errors.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_dag_version_repository.h"
#include "infrastructure/runtime/publisher/state_publisher.h"
#include "infrastructure/runtime/resilience/circuit_breaker.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "support/scoped_env.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// Drives the graph runner, the node-event aggregator, the IPC adapter and the engine selector
// through their public calls and checks what they leave behind. The fixture wires a runner to a
// novel in a real database, the built-in node types and an in-memory shared state, so a test can
// compare the stored graph with the record the publisher wrote. Runner tests call run_novel first,
// because that call stores the graph which resume, toggle and configuration updates work on. The
// remaining tests build their own objects and share nothing with the fixture.
class DagRunnerTest : public QueuedWriteTest {
 protected:
  // The base set-up has to run first: the novel row and the repository both need the database it
  // opens. The runner is built last, once the registry already holds the built-in types.
  void SetUp() override {
    QueuedWriteTest::SetUp();
    add_novel("n1");
    register_builtin_nodes(registry_, std::make_shared<const WorkflowNodeServices>());
    DAGDaemonRunner::Collaborators parts;
    parts.publisher = publisher_;
    parts.breaker = breaker_;
    parts.versions = std::make_shared<persistence::SqliteDAGVersionRepository>(*db_);
    // The runner gets a plain pointer and does not own the registry. registry_ is declared before
    // runner_, so it is destroyed after it; keep that order.
    parts.registry = &registry_;
    runner_ = std::make_unique<DAGDaemonRunner>(parts);
  }
  // Reads the raw record instead of the typed state, and gives an empty string when the novel has
  // no record or the record has no error_message.
  std::string last_error_message() {
    const auto record = shared_->get_raw_state("n1");
    return record && record->contains("error_message")
               ? (*record)["error_message"].get<std::string>()
               : "";
  }
  // Turns a thrown exception into its text so that refusals can be compared as strings. A call
  // that returns normally gives "(no error)", which keeps a missing exception from passing as an
  // empty message.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  }

  NodeRegistry registry_;
  std::vector<std::pair<std::string, runtime::Json>> pushed_;
  std::shared_ptr<runtime::SharedStateRepository> shared_ =
      std::make_shared<runtime::SharedStateRepository>(
          std::make_shared<runtime::LocalSharedDict>());
  std::shared_ptr<runtime::StatePublisher> publisher_ = std::make_shared<runtime::StatePublisher>(
      shared_, [this](std::string_view type, const runtime::Json& payload) {
        // The type arrives as a view, so it is copied into a string before being kept past the
        // call.
        pushed_.emplace_back(std::string(type), payload);
        return true;
      });
  std::shared_ptr<runtime::CircuitBreaker> breaker_ = std::make_shared<runtime::CircuitBreaker>();
  std::unique_ptr<DAGDaemonRunner> runner_;
};

TEST_F(DagRunnerTest, TheStoredDefaultGraphIsRefusedByValidation) {
  EXPECT_FALSE(runner_->run_novel("n1").has_value());
  // rfind with position 0 can only match at the very start, so this is a prefix test; the list of
  // validation errors after the prefix is left open.
  EXPECT_EQ(last_error_message().rfind("DAG 验证失败: ", 0), 0u) << last_error_message();
  EXPECT_EQ(shared_->get_novel_state("n1")->autopilot_status, "error");
  // Without a stored graph nothing can be resumed; now one is stored.
  EXPECT_EQ(runner_->resume_novel("n1").status, "completed");
  // Nothing ever ran for n2, so no graph was stored for it and resuming throws instead of
  // returning a status.
  EXPECT_EQ(error_of([&] { runner_->resume_novel("n2"); }), "小说 n2 无已保存的 DAG 定义");
}

TEST_F(DagRunnerTest, CoreNodesStayOnAndConfigurationIsChecked) {
  runner_->run_novel("n1");  // stores the default graph
  EXPECT_EQ(error_of([&] { runner_->toggle_node("n1", "x"); }), "节点 'x' 不存在");
  // A core node exists but may not be switched off, which is a different refusal from the unknown
  // id above.
  EXPECT_EQ(error_of([&] { runner_->toggle_node("n1", "exec_writer"); }),
            "节点 'exec_writer' 不可禁用（核心节点）");
  EXPECT_EQ(error_of([&] { runner_->toggle_node("n9", "exec_writer"); }), "小说 n9 无 DAG 定义");
  // toggle_node flips the saved flag: the first call turns ctx_debt off, and the second starts
  // from that saved state and turns it on again.
  EXPECT_FALSE(runner_->toggle_node("n1", "ctx_debt").get_node("ctx_debt")->enabled);
  EXPECT_TRUE(runner_->toggle_node("n1", "ctx_debt").get_node("ctx_debt")->enabled);

  // Read through a new version manager over the same database, so the comparison is against what
  // is stored and not against anything the runner holds.
  const auto before =
      DAGVersionManager(std::make_shared<persistence::SqliteDAGVersionRepository>(*db_))
          .load_latest("n1")
          ->get_node("exec_writer")
          ->config.to_json();
  // Only the fact of a refusal is checked here, not its wording. The second read below shows that
  // the refused update stored nothing.
  EXPECT_NE(error_of([&] {
              runner_->update_node_config("n1", "exec_writer", {{"temperature", 9}});
            }),
            "(no error)");
  const auto after =
      DAGVersionManager(std::make_shared<persistence::SqliteDAGVersionRepository>(*db_))
          .load_latest("n1")
          ->get_node("exec_writer")
          ->config.to_json();
  EXPECT_EQ(after, before);
  // An accepted temperature next to an unknown key: the unknown key does not make the update fail,
  // and the known one still takes effect.
  const auto changed =
      runner_->update_node_config("n1", "exec_writer", {{"temperature", 1.1}, {"unknown", 1}});
  EXPECT_DOUBLE_EQ(changed.get_node("exec_writer")->config.temperature, 1.1);
}

TEST(DagAggregatorTest, KeepsTheLatestEventPerKeyAndFlushesOnStop) {
  // The interval is far longer than the test, so the batches seen here come from stop and not from
  // the timer.
  NodeEventAggregator aggregator(60.0);
  std::vector<std::vector<domain::NodeEvent>> batches;
  aggregator.set_flush_callback(
      [&](const std::vector<domain::NodeEvent>& batch) { batches.push_back(batch); });
  auto event = [](const char* type, const char* node, domain::NodeStatus status) {
    auto made = domain::NodeEvent::make(type, "n1");
    made.node_id = node;
    made.status = status;
    return made;
  };
  // Three pushes become two entries. The second status change for "a" replaces the first but keeps
  // its place, so the batch is success for "a", then the edge event.
  aggregator.push(event("node_status_change", "a", domain::NodeStatus::kRunning));
  aggregator.push(event("edge_data_flow", "", domain::NodeStatus::kIdle));
  aggregator.push(event("node_status_change", "a", domain::NodeStatus::kSuccess));
  // Never started: stop still delivers what was pushed.
  aggregator.stop();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[0][0].status, domain::NodeStatus::kSuccess);
  EXPECT_EQ(batches[0][1].type, "edge_data_flow");

  // Started with a long interval: stop wakes the thread and flushes at once.
  aggregator.start();
  aggregator.push(event("node_output", "b", domain::NodeStatus::kSuccess));
  aggregator.stop();
  // Exactly one more batch with "b" in front: the first stop had emptied the buffer, and the
  // aggregator can be started after it was stopped.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1][0].node_id, "b");
}

TEST(DagIpcAdapterTest, NodeStepsUpdateTheRecordAndReachTheAggregator) {
  auto shared = std::make_shared<runtime::SharedStateRepository>(
      std::make_shared<runtime::LocalSharedDict>());
  auto publisher = std::make_shared<runtime::StatePublisher>(
      shared, [](std::string_view, const runtime::Json&) { return true; });
  publisher->set_autopilot_status("n1", "running");
  auto aggregator = std::make_shared<NodeEventAggregator>(60.0);
  IPCAdapter adapter(nullptr, publisher, aggregator);
  adapter.on_node_start("n1", "exec_writer", "exec_writer");
  domain::NodeResult done;
  done.metrics = {{"word_count", 3000.0}};
  adapter.on_node_complete("n1", "exec_writer", done);
  adapter.on_edge_flow("n1", "exec_writer", "val_style", "content", WorkflowJson("正文"));
  const auto record = shared->get_raw_state("n1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["current_node"], "exec_writer");
  EXPECT_EQ((*record)["writing_substep_label"], "执行 exec_writer");
  // Metrics from the node result land in the record under their own names, beside the current
  // node.
  EXPECT_EQ((*record)["word_count"], 3000.0);
  const auto events = aggregator->flush();
  ASSERT_EQ(events.size(), 2u);  // the node's two events collapse into the later one
  EXPECT_EQ(events[0].type, "node_output");
  EXPECT_EQ(events[1].data_type, "str");
  // The size is counted in UTF-8 bytes: two Chinese characters of three bytes each give 6.
  EXPECT_EQ(events[1].data_size, 6);
}

TEST(DagEngineSelectorTest, ANovelsOwnChoiceOverridesTheEnvironment) {
  ScopedEnv env;
  // Spaces and capitals are deliberate: the value still has to count as switched on.
  env.set("ENABLE_DAG_ENGINE", " Yes ");
  EngineSelector selector;
  EXPECT_TRUE(selector.should_use_dag("n1"));
  // An explicit false must win over the environment for n1 alone; n2 has no choice of its own and
  // goes on following the variable.
  selector.set_novel_flag("n1", false);
  EXPECT_FALSE(selector.should_use_dag("n1"));
  EXPECT_TRUE(selector.should_use_dag("n2"));
  env.set("ENABLE_DAG_ENGINE", std::nullopt);
  // With the variable unset, a fresh selector reports the graph engine as off.
  EXPECT_FALSE(EngineSelector().dag_enabled());
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::dag
