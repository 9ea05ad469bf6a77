// The layered executor over script node types, its cancellation against a
// model that holds its answer, and the error classifier.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "application/chapter_craft/dag/dag_engine.h"
#include "application/chapter_craft/dag/dag_run_fixture.h"
#include "application/chapter_craft/dag/default_dag.h"
#include "application/chapter_craft/dag/node_error_classifier.h"
#include "application/chapter_craft/dag/nodes/node_services.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "support/scoped_env.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using namespace testing;

// Google Test builds a new fixture object for each test, so the types a test adds through
// recorder() stay in that test's own registry_.
class DagEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELLUMOR_ROOT", std::string(VELLUMOR_SOURCE_DIR) + "/backend");
    // Each node writes its id under "<id>_ran" and the layer it saw.
    for (const char* type : {"t", "t2"}) {
      // Both types answer an empty object, so a node of either one adds no key to the state and
      // serves to shape the graph.
      register_script(registry_, type, [](const WorkflowJson&) { return WorkflowJson::object(); });
    }
    // The return type is spelled out because a lambda that does nothing but throw is deduced as
    // void, which does not convert to a Script.
    register_script(registry_, "raise", [](const WorkflowJson&) -> WorkflowJson {
      throw std::runtime_error("节点坏了");
    });
    // This step fails by its answer and not by throwing: "status" is one more output key, and
    // "error_seen" shows that the outputs were merged.
    register_script(registry_, "error", [](const WorkflowJson&) {
      return WorkflowJson{{"status", "error"}, {"error_seen", true}};
    });
  }
  // A type that records it ran and what its state held.
  void recorder(const std::string& type, const std::string& key) {
    // The key is captured by value since the script outlives this call. With "seen" at 5 the step
    // answers {key: 5, "seen": 6}; with no "seen" it answers 0 and 1.
    register_script(registry_, type, [key](const WorkflowJson& state) {
      return WorkflowJson{{key, state.contains("seen") ? state["seen"] : WorkflowJson(0)},
                          {"seen", state.value("seen", 0) + 1}};
    });
  }
  ScopedEnv env_;
  NodeRegistry registry_;
};

TEST_F(DagEngineTest, LayersFollowCountedEdgesAndSkipDisabledNodes) {
  struct Case {
    const char* name;
    domain::DAGDefinition graph;
    std::vector<std::string> disabled;
    std::vector<std::vector<std::string>> layers;
  };
  // A node joins a layer once its counted incoming edges are used up. In the diamond, d waits for
  // both b and c. With b disabled, b>c does not count, so c has nothing to wait for and sits
  // beside a. In the cycle, b still waits for c after a is done, so b, c and d find no layer. The
  // edge from the unlisted x adds nothing to b's count, or b would wait forever.
  const std::vector<Case> cases = {
      {"diamond",
       graph_of({"a", "b", "c", "d"}, {"a>b", "a>c", "b>d", "c>d"}),
       {},
       {{"a"}, {"b", "c"}, {"d"}}},
      {"disabled middle does not hold its successor",
       graph_of({"a", "b", "c"}, {"a>b", "b>c"}),
       {"b"},
       {{"a", "c"}}},
      {"a cycle and what is behind it never run",
       graph_of({"a", "b", "c", "d"}, {"a>b", "b>c", "c>b", "c>d"}),
       {},
       {{"a"}}},
      {"edge to a missing node does not count",
       graph_of({"a", "b"}, {"x>b", "a>b"}),
       {},
       {{"a"}, {"b"}}},
  };
  // Each row is copied because the table is const and the next step switches nodes off in the
  // graph.
  for (auto row : cases) {
    SCOPED_TRACE(row.name);
    // The result of get_node is dereferenced at once, so an id listed as disabled must be in that
    // row's graph.
    for (const auto& id : row.disabled) row.graph.get_node(id)->enabled = false;
    std::vector<std::vector<std::string>> ids;
    for (const auto& layer : DAGEngine::build_layers(row.graph)) {
      ids.emplace_back();
      for (const auto* node : layer) ids.back().push_back(node->id);
    }
    // The comparison covers the order inside a layer too: {"b", "c"} follows the order in which
    // the graph lists its nodes.
    EXPECT_EQ(ids, row.layers);
  }
}

TEST_F(DagEngineTest, LayerNodesReadOneCopyAndMergeInLayerOrder) {
  recorder("first", "first_saw");
  recorder("second", "second_saw");
  recorder("after", "after_saw");
  // root adds nothing, so x and y start from "seen" = 5 and both write 6; z, one layer later,
  // reads that 6 and writes 7.
  const auto outcome = DAGEngine(registry_).run_to_state(
      graph_of({"root:t", "x:first", "y:second", "z:after"}, {"root>x", "root>y", "x>z", "y>z"}),
      {{"novel_id", "n1"}, {"dag_run_id", "r1"}, {"seen", 5}});
  EXPECT_EQ(outcome.result.status, "completed");
  // Both ids in the result come from the initial state passed to the run.
  EXPECT_EQ(outcome.result.dag_run_id, "r1");
  EXPECT_EQ(outcome.result.novel_id, "n1");
  // Both nodes of the shared layer saw 5; the later write of "seen" wins.
  EXPECT_EQ(outcome.state["first_saw"], 5);
  // If y read the live state after x's write, this would be 6.
  EXPECT_EQ(outcome.state["second_saw"], 5);
  EXPECT_EQ(outcome.state["after_saw"], 6);
  // Three recorders ran but the count rose by two, because the increments of x and y start from
  // the same copy and do not add up.
  EXPECT_EQ(outcome.state["seen"], 7);
}

TEST_F(DagEngineTest, ARaisingNodeEndsTheRunAloneButNotInASharedLayer) {
  const DAGEngine engine(registry_);
  // boom is the one node of its layer here, so its exception becomes the result of the whole run.
  const auto alone = engine.run(graph_of({"a:t", "boom:raise", "c:t"}, {"a>boom", "boom>c"}),
                                WorkflowJson::object());
  EXPECT_EQ(alone.status, "error");
  EXPECT_EQ(alone.error_count, 1);

  // Here boom shares its layer with ok. Its exception text is stored in the state under "_errors"
  // by node id, and the run goes on to the layer of last.
  const auto shared = engine.run_to_state(
      graph_of({"a:t", "boom:raise", "ok:error", "last:t"}, {"a>boom", "a>ok", "ok>last"}),
      WorkflowJson::object());
  EXPECT_EQ(shared.result.status, "completed");
  EXPECT_EQ(shared.state["_errors"]["boom"], "节点坏了");
  // A step that answers status "error" does not stop the path.
  EXPECT_EQ(shared.state["error_seen"], true);
  // A failure kept in "_errors" is not counted here, so a caller that needs to know of it has to
  // read the state, not error_count.
  EXPECT_EQ(shared.result.error_count, 0);
}

TEST_F(DagEngineTest, PartRunsStartAtTheNodeAndTakeWhatIsBelowIt) {
  recorder("mark", "marked");
  const auto graph = graph_of({"a:mark", "b:t", "c:mark", "d:t"}, {"a>b", "b>c", "a>d"});
  // From b the part keeps b and c with the edge b>c. The edge a>b is left out because its source
  // is above the start, and d because it hangs on a alone.
  const auto part = DAGEngine::sub_graph_from(graph, "b");
  ASSERT_EQ(part.nodes.size(), 2u);
  // The start node comes first in the part, ahead of what follows it.
  EXPECT_EQ(part.nodes[0].id, "b");
  EXPECT_EQ(part.edges.size(), 1u);
  // d has no successor, so its part is the node alone.
  EXPECT_EQ(DAGEngine::sub_graph_from(graph, "d").nodes.size(), 1u);
  const auto run = DAGEngine(registry_).run_to_state(graph, WorkflowJson::object());
  EXPECT_EQ(run.result.status, "completed");
}

TEST_F(DagEngineTest, QuickCheckNamesCyclesMissingEntriesAndUnknownTypes) {
  const DAGEngine engine(registry_);
  // Nodes written without a type get "t", which SetUp registers, so no unknown-type message can
  // mix into the cycle checks.
  EXPECT_TRUE(engine.validate(graph_of({"a", "b"}, {"a>b"})).empty());
  // a has no incoming edge and counts as an entry, so the loop between b and c gives the cycle
  // message alone.
  EXPECT_EQ(engine.validate(graph_of({"a", "b", "c"}, {"a>b", "b>c", "c>b"})),
            std::vector<std::string>{"DAG 包含环，请使用 gw_retry 网关节点实现循环重写"});
  // With both nodes in the loop neither is an entry, so two messages are expected, the cycle
  // first. The extra parentheses keep the comma between them from splitting the macro's arguments.
  EXPECT_EQ(engine.validate(graph_of({"a", "b"}, {"a>b", "b>a"})),
            (std::vector<std::string>{"DAG 包含环，请使用 gw_retry 网关节点实现循环重写",
                                      "DAG 没有入口节点（所有节点都有入边）"}));
  EXPECT_EQ(engine.validate(graph_of({"a:nope"}, {})),
            std::vector<std::string>{"节点 'a' 使用未注册的类型 'nope'"});
}

// The built-in types over an empty collaborator bundle: the default graph
// runs its context nodes, the pre-plan and the beat node, then stops, since
// the writer waits for the rewrite gateway that waits for it.
TEST_F(DagEngineTest, DefaultGraphStopsAfterTheBeatNode) {
  // A registry of its own keeps the fixture's script types out of this run.
  NodeRegistry builtins;
  register_builtin_nodes(builtins, std::make_shared<const WorkflowNodeServices>());
  const auto graph = merge_default_slots(default_base_dag(), builtins);
  const auto layers = DAGEngine::build_layers(graph);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].size(), 5u);
  EXPECT_EQ(layers[1].front()->id, "plan_outline");
  EXPECT_EQ(layers[2].front()->id, "exec_beat");
  const auto run =
      DAGEngine(builtins).run_to_state(graph, {{"novel_id", "n1"}, {"chapter_number", 0}});
  // Nodes that never reach a layer do not make the run an error: it completes once the layers it
  // has are done.
  EXPECT_EQ(run.result.status, "completed");
  EXPECT_TRUE(run.state.contains("beats"));
  // "content" is the key the writer fills, so its absence shows that the writer did not run.
  EXPECT_FALSE(run.state.contains("content"));
  // An absent collaborator leaves empty texts, never invented ones.
  EXPECT_EQ(run.state["foreshadowing_block"], "");
  EXPECT_EQ(run.state["fact_lock"], "");
}

TEST(DagErrorClassifierTest, RowsMapThisSystemsErrors) {
  struct Case {
    const char* name;
    // Each row throws its own exception type, which is then caught as std::exception, so the
    // classifier must recover the kind from the object and its text.
    std::function<void()> raise;
    ErrorLevel level;
    RetryStrategy strategy;
    int retries;
    const char* impact;
  };
  // Several rows differ in one detail. A plain 429 is retried, but the same status as
  // QuotaExhaustedError is fatal. Code 28 backs off exponentially with 3 retries, code 7 linearly
  // with 5. SQLite code 5 is retried up to 10 times while code 10 rolls back. The two
  // runtime_error rows are told apart by their message text alone.
  const std::vector<Case> cases = {
      {"time-out", [] { throw llm::HttpTransportError(28, "Timeout was reached"); },
       ErrorLevel::kRetryable, RetryStrategy::kExponentialBackoff, 3, "delay"},
      {"rate limit", [] { throw llm::HttpStatusError(429, "slow down"); }, ErrorLevel::kRetryable,
       RetryStrategy::kExponentialBackoff, 3, "delay"},
      {"spent quota",
       [] { throw llm::QuotaExhaustedError(429, R"({"error":{"code":"insufficient_quota"}})"); },
       ErrorLevel::kFatal, RetryStrategy::kNone, 0, "block"},
      {"connection", [] { throw llm::HttpTransportError(7, "Couldn't connect"); },
       ErrorLevel::kRetryable, RetryStrategy::kLinearBackoff, 5, "delay"},
      {"bad request", [] { throw llm::HttpStatusError(400, "bad"); }, ErrorLevel::kFatal,
       RetryStrategy::kNone, 0, "block"},
      {"locked database", [] { throw persistence::SqliteError(5, "database is locked"); },
       ErrorLevel::kRetryable, RetryStrategy::kLinearBackoff, 10, "delay"},
      {"other operational database error",
       [] { throw persistence::SqliteError(10, "disk I/O error"); }, ErrorLevel::kRecoverable,
       RetryStrategy::kCheckpointRollback, 0, "rollback"},
      {"vector store", [] { throw std::runtime_error("Qdrant upsert failed: 500"); },
       ErrorLevel::kDegradable, RetryStrategy::kSkipWithDefault, 0, "degrade"},
      {"timeout in the message", [] { throw std::runtime_error("read Timeout"); },
       ErrorLevel::kRetryable, RetryStrategy::kSingleRetry, 1, "delay"},
      {"anything else", [] { throw std::logic_error("坏了"); }, ErrorLevel::kFatal,
       RetryStrategy::kNone, 0, "block"},
  };
  const NodeErrorClassifier classifier;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    try {
      // The checks sit in the handler, so a new row must throw a std::exception for them to run.
      row.raise();
    } catch (const std::exception& error) {
      const auto found = classifier.classify(error);
      EXPECT_EQ(found.level, row.level);
      EXPECT_EQ(found.strategy, row.strategy);
      EXPECT_EQ(found.max_retries, row.retries);
      EXPECT_EQ(found.node_impact, row.impact);
      // The vector store row is the one degradable case: the step is skipped and this value stands
      // in for its output.
      if (row.level == ErrorLevel::kDegradable) {
        EXPECT_EQ(found.default_value, (WorkflowJson{{"vector_stored", false}}));
      }
    }
  }
  const auto bad = classifier.classify(llm::HttpStatusError(400, "bad"));
  EXPECT_EQ(bad.message, "LLM 请求格式错误，请检查 Prompt 模板");
  const auto unknown = classifier.classify(std::logic_error("坏了"));
  // An error no rule knows is reported with its unqualified type name, then its own text.
  EXPECT_EQ(unknown.message, "未知错误: logic_error: 坏了");
}

// The writer's model call held for 30 s: a stop 0.5 s in ends the run at
// once, as an error, with the later layers never run and the transfer dropped.
TEST(DagRunCancellationTest, StoppingDuringTheWriterEndsTheRunAndDropsTheCall) {
  // Declared first, the server is destroyed last and so outlives the provider that calls it.
  fake_model::FakeModelServer server;
  // 30 s in 150 pieces: the server learns of the drop at its next piece.
  fake_model::Reply held = fake_model::Reply::json(fake_model::wire::chat_answer("迟到的正文"));
  // JSON allows leading blanks, so 149 spaces followed by the body still form a valid answer. The
  // real text comes in the last piece, so nothing usable arrives before the stop.
  held.pieces.assign(149, " ");
  held.pieces.push_back(held.body);
  held.piece_delay_ms = 200;
  server.on("POST", "/v1/chat/completions", {held});
  llm::Settings settings;
  settings.api_key = "sk-test-0123456789";
  // The base address ends in /v1 to match the path the server answers above.
  settings.base_url = server.base_url() + "/v1";
  settings.default_model = "fake-model";
  // This setting sends the call to the chat completions path, the one scripted on the server.
  settings.use_legacy_chat_completions = true;
  auto model = std::make_shared<llm::OpenAIProvider>(settings);

  auto services = std::make_shared<WorkflowNodeServices>();
  services->llm = [model] { return model; };
  services->prompts = std::make_shared<TextLibrary>(std::map<std::string, LibraryPrompt>{
      {"chapter-generation-main", {"你是主笔。", "写吧。", WorkflowJson::object()}}});
  NodeRegistry registry;
  register_builtin_nodes(registry, services);
  std::atomic<bool> later_ran{false};
  // The flag is captured by reference and is atomic, so it reads correctly whichever thread the
  // step runs on.
  register_script(registry, "later", [&](const WorkflowJson&) {
    later_ran = true;
    return WorkflowJson::object();
  });

  auto token = std::make_shared<llm::CancelToken>();
  std::thread stopper([token] {
    // The pause lets the writer's request reach the server first; the request count below confirms
    // that the stop met a call in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    token->request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = DAGEngine(registry).run(
      graph_of({"exec_writer:exec_writer", "after:later"}, {"exec_writer>after"}),
      {{"novel_id", "n1"}, {"dag_run_id", "r-stop"}}, "", token);
  // Taken before the join, so that waiting for the stopper thread does not enter the measured
  // time.
  const auto took = std::chrono::steady_clock::now() - started;
  // A std::thread destroyed while still joinable ends the program, so it is joined before the
  // checks.
  stopper.join();
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.error_count, 1);
  EXPECT_FALSE(later_ran);
  // The stop comes at about 0.5 s, which leaves some 1.5 s for the run to unwind, far less than
  // the 30 s the answer takes.
  EXPECT_LT(took, std::chrono::seconds(2));
  // One request also means that the cancelled call was not tried again.
  EXPECT_EQ(server.count("/v1/chat/completions"), 1u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The server notices the drop in its own time, so the test polls. The deadline turns a drop that
  // never shows into a failed check below, not a hang.
  while (server.abandoned_streams() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.abandoned_streams(), 1u);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::dag
