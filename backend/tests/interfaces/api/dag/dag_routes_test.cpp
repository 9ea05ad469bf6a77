// The workflow graph routes of the real backend program (no model key), and
// their event stream driven in this process over the shared record.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/default_dag.h"
#include "application/chapter_craft/dag/novel_graph_store.h"
#include "application/chapter_craft/narrative_projection/dag_event_hub.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "interfaces/api/dag/dag_event_stream.h"
#include "interfaces/api/manuscript_http_fixture.h"
#include "support/logging/log_capture.h"

namespace vellumor {
namespace {

using Json = nlohmann::ordered_json;

// Each test uses book ids that no other test here names, so a switch or configuration left behind
// by one can't change what another reads.
class DagRoutesTest : public ManuscriptHttpTest {
 protected:
  // Returns a copy of the node with this id, or null when there is none. Indexing that null result
  // gives null again, so a missing node fails the comparison instead of throwing. The graph must
  // have a "nodes" list, because a const lookup of an absent key is undefined.
  static Json node_of(const Json& graph, const std::string& id) {
    for (const auto& node : graph["nodes"]) {
      if (node["id"] == id) return node;
    }
    return nullptr;
  }
};

// The book is never created first: asking for its graph is enough to get the default one. The node
// and edge counts pin that default, so a change to it has to be matched here.
TEST_F(DagRoutesTest, ANewBookGetsTheDefaultGraphAndKeepsItsSwitches) {
  const auto graph = call("GET", "/api/v1/dag/routes-book");
  ASSERT_EQ(graph.status, 200) << graph.body.dump();
  EXPECT_EQ(graph.body["nodes"].size(), 17u);
  EXPECT_EQ(graph.body["edges"].size(), 21u);
  EXPECT_EQ(graph.body["version"], 2);
  // The request has no body because the route flips the present state: the first call turns the
  // node off, the same call below turns it on again.
  const auto off = call("POST", "/api/v1/dag/routes-book/nodes/ctx_memory/toggle");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(node_of(off.body, "ctx_memory")["enabled"], false);
  // Read back with a separate request, to show that the switch was kept and not just echoed in the
  // answer to the toggle.
  EXPECT_EQ(node_of(call("GET", "/api/v1/dag/routes-book").body, "ctx_memory")["enabled"], false);
  // Another book is untouched.
  EXPECT_EQ(node_of(call("GET", "/api/v1/dag/routes-other").body, "ctx_memory")["enabled"], true);
  const auto on = call("POST", "/api/v1/dag/routes-book/nodes/ctx_memory/toggle");
  EXPECT_EQ(node_of(on.body, "ctx_memory")["enabled"], true);
  // Two different refusals: 400 for a node that exists but must stay enabled, 404 for an id the
  // graph doesn't have.
  expect_refusal(call("POST", "/api/v1/dag/routes-book/nodes/exec_writer/toggle"), 400,
                 "节点 'exec_writer' 不允许禁用");
  expect_refusal(call("POST", "/api/v1/dag/routes-book/nodes/nope/toggle"), 404,
                 "节点 'nope' 不存在");
  const auto node = call("GET", "/api/v1/dag/routes-book/nodes/plan_outline");
  EXPECT_EQ(node.body["meta"]["node_type"], "planning_outline_partition");
  expect_refusal(call("GET", "/api/v1/dag/routes-book/nodes/nope"), 404, "节点 'nope' 不存在");
}

// Checks just the two ends of the logged list, its first three names and its last two. The number
// of types is checked through the registry and health routes.
TEST_F(DagRoutesTest, StartUpLogsTheFortyFiveRegisteredTypes) {
  std::ifstream log(backend_->log_file());
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(
      text.str().find(
          "DAG 节点注册表已初始化: ['anti_ai_allowlist', 'anti_ai_audit', 'anti_ai_behavior'"),
      std::string::npos);
  EXPECT_NE(text.str().find("'world_locations', 'world_worldbuilding']"), std::string::npos);
}

TEST_F(DagRoutesTest, ConfigurationEditsMergeThresholdsAndRefuseBadValuesWhole) {
  const std::string path = "/api/v1/dag/config-book/nodes/val_style";
  const auto merged =
      call("PUT", path, Json{{"thresholds", {{"drift_warning", 0.6}}}, {"model_override", "m-1"}});
  ASSERT_EQ(merged.status, 200) << merged.body.dump();
  // Sending drift_warning alone leaves drift_critical at 0.75, so thresholds merge key by key.
  // Comparing ordered_json objects also compares key order, so the expected keys must stand in the
  // order the route sends them.
  EXPECT_EQ(node_of(merged.body, "val_style")["config"]["thresholds"],
            Json({{"drift_warning", 0.6}, {"drift_critical", 0.75}}));
  // Taken after the accepted edit, so the comparison after the loop shows that no refused body
  // changed a node.
  const Json before = call("GET", "/api/v1/dag/config-book").body["nodes"];
  struct Case {
    const char* name;
    std::string body;
    const char* field;
  };
  // Timeout and tokens are tried both too low and too high. The temperature row also carries a
  // max_retries value, which must not be stored when its neighbour is refused. The expected field
  // is the full path, down to the key inside thresholds or prompt_variables.
  const Case cases[] = {
      {"retries 6", R"({"max_retries": 6})", "body.max_retries"},
      {"timeout 9", R"({"timeout_seconds": 9})", "body.timeout_seconds"},
      {"timeout 601", R"({"timeout_seconds": 601})", "body.timeout_seconds"},
      {"temperature 2.5", R"({"temperature": 2.5, "max_retries": 3})", "body.temperature"},
      {"tokens 99", R"({"max_tokens": 99})", "body.max_tokens"},
      {"tokens 16001", R"({"max_tokens": 16001})", "body.max_tokens"},
      {"threshold not a number", R"({"thresholds": {"drift_warning": "high"}})",
       "body.thresholds.drift_warning"},
      {"variable not a text", R"({"prompt_variables": {"content": 3}})",
       "body.prompt_variables.content"},
      {"no object", R"([1, 2])", "body"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    httplib::Client client = backend_->client();
    const auto answer = client.Put(path, row.body, "application/json");
    // The result is empty when the request itself failed, so this must hold before the answer is
    // dereferenced.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(Json::parse(answer->body)["details"][0]["field"], row.field) << answer->body;
  }
  EXPECT_EQ(call("GET", "/api/v1/dag/config-book").body["nodes"], before);
  // A null means "leave as it is", so the override stays m-1 and can't be cleared this way. A
  // temperature of 0.0 is a real value and is stored, so code that treats zero as absent would
  // fail here.
  const auto kept = call("PUT", path, Json{{"model_override", nullptr}, {"temperature", 0.0}});
  EXPECT_EQ(node_of(kept.body, "val_style")["config"]["model_override"], "m-1");
  EXPECT_EQ(node_of(kept.body, "val_style")["config"]["temperature"], 0.0);
  expect_refusal(call("PUT", "/api/v1/dag/config-book/nodes/nope", Json{{"temperature", 1.0}}), 404,
                 "节点 'nope' 不存在");
}

TEST_F(DagRoutesTest, PromptsRegistryLinkageAndPlazaTags) {
  const auto live = call("GET", "/api/v1/dag/prompt-book/nodes/exec_writer/prompt-live");
  ASSERT_EQ(live.status, 200) << live.body.dump();
  EXPECT_EQ(live.body["source"], "library");
  EXPECT_EQ(live.body["library_node_key"], "chapter-generation-main");
  EXPECT_EQ(live.body["library_sub_keys"].size(), 3u);
  // A display-only key has no prompt node: nothing renders it.
  EXPECT_EQ(call("GET", "/api/v1/dag/prompt-book/nodes/gw_circuit/prompt-live").body["source"],
            "none");
  expect_refusal(call("GET", "/api/v1/dag/prompt-book/nodes/nope/prompt-live"), 404,
                 "节点 nope 不存在");
  // The value of context is itself a placeholder, to show that substitution runs once. {{outline}}
  // in the template becomes 第一章, while the {{outline}} brought in by context stays as text. The
  // spaces inside {{ context }} don't matter.
  call("PUT", "/api/v1/dag/prompt-book/nodes/exec_writer",
       Json{{"prompt_template", "大纲：{{outline}} 正文：{{ context }}"},
            {"prompt_variables", {{"context", "{{outline}}"}, {"outline", "第一章"}}}});
  const auto preview = call("GET", "/api/v1/dag/prompt-book/nodes/exec_writer/prompt");
  EXPECT_EQ(preview.body["rendered"], "大纲：第一章 正文：{{outline}}");
  const auto types = call("GET", "/api/v1/dag/registry/types");
  EXPECT_EQ(types.body["types"].size(), 45u);
  // The first key in the answer is ctx_blueprint, though the start-up log begins with
  // anti_ai_allowlist, so this route doesn't sort by name. The check needs a JSON type that keeps
  // key order.
  EXPECT_EQ(types.body["types"].begin().key(), "ctx_blueprint");
  expect_refusal(call("GET", "/api/v1/dag/registry/types/ctx_prop_state"), 404,
                 "节点类型 'ctx_prop_state' 未注册");
  EXPECT_EQ(call("GET", "/api/v1/dag/registry/types/gw_review").body["icon"], "⏸️");
  EXPECT_EQ(call("GET", "/api/v1/dag/registry/linkage").body["registry_gaps"]["complete"], true);
  // The same link seen from the other side: the prompt's own page names the graph node and the
  // registered type that use it, one of each.
  const auto plaza = call("GET", "/api/v1/llm-control/prompts/chapter-generation-main");
  ASSERT_EQ(plaza.status, 200);
  ASSERT_EQ(plaza.body["dag_bindings"].size(), 1u);
  EXPECT_EQ(plaza.body["dag_bindings"][0]["node_id"], "exec_writer");
  ASSERT_EQ(plaza.body["dag_registry_bindings"].size(), 1u);
  EXPECT_EQ(plaza.body["dag_registry_bindings"][0]["node_type"], "exec_writer");
}

TEST_F(DagRoutesTest, StatusHealthRunAndStopOnAStoppedBook) {
  // Switched off first so that the status answer holds both a disabled node and an idle one. The
  // version below is still 2, so a toggle doesn't raise it.
  call("POST", "/api/v1/dag/status-book/nodes/ctx_voice/toggle");
  const auto status = call("GET", "/api/v1/dag/status-book/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["dag_enabled"], true);
  EXPECT_EQ(status.body["current_version"], 2);
  EXPECT_EQ(status.body["node_states"]["ctx_voice"],
            Json({{"status", "disabled"}, {"enabled", false}}));
  EXPECT_EQ(status.body["node_states"]["exec_writer"],
            Json({{"status", "idle"}, {"enabled", true}}));
  const auto health = call("GET", "/api/v1/dag/health/dag");
  EXPECT_EQ(health.body["status"], "ok");
  EXPECT_EQ(health.body["checks"]["node_registry"]["registered_types"], 45);
  // Holds only while no stream is open on this backend, which is why the test that opens streams
  // waits for the counts to return to zero.
  EXPECT_EQ(health.body["checks"]["sse"], Json({{"active_novels", 0}, {"total_subscribers", 0}}));
  // Run and stop must answer without altering the graph, so the whole body is compared again after
  // both.
  const Json before = call("GET", "/api/v1/dag/status-book").body;
  EXPECT_EQ(call("POST", "/api/v1/dag/status-book/run").body,
            Json({{"status", "started"}, {"novel_id", "status-book"}}));
  EXPECT_EQ(call("POST", "/api/v1/dag/status-book/stop").body,
            Json({{"status", "stopped"}, {"novel_id", "status-book"}}));
  EXPECT_EQ(call("GET", "/api/v1/dag/status-book").body, before);
  // Nothing the graph routes did reached the database.
  persistence::DatabaseConnection database((backend_->data_dir() / "vellumor.db").string(),
                                           std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                               "infrastructure" / "persistence" / "database");
  // Counts rows for every book, not just this one. The default of -1 makes a missing column fail
  // instead of passing as zero.
  EXPECT_EQ(database.fetch_one("SELECT COUNT(*) AS total FROM dag_versions")->value("total", -1),
            0);
  // Without a book the events route answers with an ordinary JSON error and opens no stream.
  const auto no_novel = call("GET", "/api/v1/dag/events");
  EXPECT_EQ(no_novel.status, 422);
  EXPECT_EQ(no_novel.body["details"][0]["field"], "query.novel_id");
}

// A suspension stored with no live record (as after a restart): the graph's
// breaker node and the breaker route read the same state of the book.
TEST_F(DagRoutesTest, TheBreakerNodeAndTheBreakerRouteReadOneState) {
  create_novel("breaker-book");
  persistence::DatabaseConnection database((backend_->data_dir() / "vellumor.db").string(),
                                           std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                               "infrastructure" / "persistence" / "database");
  // Both helpers send a new request at each call, so the same pair can be compared before and
  // after the row changes.
  const auto node_state = [&] {
    return call("GET", "/api/v1/dag/breaker-book/status")
        .body["node_states"]["gw_circuit"]["status"];
  };
  const auto breaker = [&] {
    return call("GET", "/api/v1/autopilot/breaker-book/circuit-breaker").body["status"];
  };
  EXPECT_EQ(node_state(), "idle");
  EXPECT_EQ(breaker(), "closed");
  {
    // The inner block ends the bypass before the routes are asked again, so it covers just this
    // one write.
    persistence::SqliteWritesBypass direct;
    // Changes the stored row alone and tells the running program nothing. The routes can report
    // "open" and "error" only if they take the state from the database.
    database.get_connection().execute(
        "UPDATE novels SET autopilot_status = 'error', consecutive_error_count = 3 WHERE id = "
        "'breaker-book'",
        nlohmann::json::array());
    // The backend reads through its own connection, which can't see the update until it is
    // committed.
    database.get_connection().commit();
  }
  EXPECT_EQ(breaker(), "open");
  EXPECT_EQ(node_state(), "error");
}

// Health counts the open streams: two for one book and one for another.
TEST_F(DagRoutesTest, HealthCountsOpenStreams) {
  std::vector<std::unique_ptr<httplib::Client>> clients;
  std::vector<std::thread> readers;
  std::atomic<int> connected{0};
  for (const char* book : {"sse-a", "sse-a", "sse-b"}) {
    // Held by pointer so that a client stays at the same address while the vector grows; its
    // reader thread keeps the raw pointer.
    clients.push_back(std::make_unique<httplib::Client>(backend_->client()));
    auto* client = clients.back().get();
    client->set_read_timeout(30, 0);
    readers.emplace_back([client, book, &connected] {
      bool counted = false;
      client->Get(std::string("/api/v1/dag/events?novel_id=") + book, [&](const char*, size_t) {
        // A stream can deliver many pieces, so each reader counts itself once, at its first bytes.
        // The total therefore stops at 3 and the limit of 1000 is never reached.
        if (!counted) ++connected;
        counted = true;
        return connected < 1000;  // read until the test stops the client
      });
    });
  }
  // The readers connect in their own time; asking for health before the third has received bytes
  // could give a lower count.
  ASSERT_TRUE(eventually([&] { return connected == 3; }));
  const auto open = call("GET", "/api/v1/dag/health/dag");
  EXPECT_EQ(open.body["checks"]["sse"], Json({{"active_novels", 2}, {"total_subscribers", 3}}));
  // Every client is stopped before any thread is joined, because a reader stays inside Get until
  // its connection ends and the join would wait for it.
  for (auto& client : clients) client->stop();
  for (auto& reader : readers) reader.join();
  // The server may notice a closed connection some time after the client has gone, so the counts
  // are polled.
  EXPECT_TRUE(eventually([&] {
    return call("GET", "/api/v1/dag/health/dag").body["checks"]["sse"] ==
           Json({{"active_novels", 0}, {"total_subscribers", 0}});
  }));
}

struct StreamFrame {
  std::string event;
  Json data;
};

// Stands in for the network connection: it keeps what the stream writes as parsed frames, and the
// test ends the stream by clearing the open flag.
class FrameSink : public http::EventSink {
 public:
  bool write(std::string_view bytes) override {
    const std::string text(bytes);
    // Needs one whole frame per write, with the event line first. "event: " and "\ndata: " are
    // both 7 characters long: in "event: connected\ndata: {}" data_at is 16, the name is the 9
    // characters from 7, and the JSON starts at 23.
    const auto data_at = text.find("\ndata: ");
    frames.push_back({text.substr(7, data_at - 7), Json::parse(text.substr(data_at + 7))});
    return true;
  }
  bool is_open() const override { return open; }
  std::vector<StreamFrame> frames;
  bool open = true;
};

// A stream open while the autopilot moves from assembling the context to
// calling the model reports exactly the two nodes that changed.
TEST(DagEventStreamTest, SubstepChangeReportsTheTwoChangedNodes) {
  using application::chapter_craft::dag::NovelGraphStore;
  NovelGraphStore graphs(&application::chapter_craft::dag::get_default_dag);
  application::chapter_craft::projection::DagEventHub hub;
  // Set before the stream starts, so context assembly is the starting point that later changes are
  // measured against.
  runtime::update_shared_novel_state("stream-book", Json{{"autopilot_status", "running"},
                                                         {"current_stage", "writing"},
                                                         {"writing_substep", "context_assembly"}});
  FrameSink sink;
  interfaces::streaming::SseWriter out(sink);
  interfaces::DagStreamOptions options;
  options.event_wait = std::chrono::milliseconds(1);
  options.heartbeat_idle_passes = 3;
  // Drives the stream from inside its own loop, with no second thread. The change after pass 1
  // gives two status frames, the event published after pass 2 gives node_output, and three idle
  // passes then give one heartbeat before pass 6 closes the sink.
  options.after_pass = [&](int pass) {
    if (pass == 1)
      runtime::update_shared_novel_state("stream-book", Json{{"writing_substep", "llm_calling"}});
    if (pass == 2)
      application::chapter_craft::projection::publish_sse_event(
          hub, "stream-book", Json{{"type", "node_output"}, {"node_id", "x"}});
    if (pass == 6) sink.open = false;
  };
  // Returns once the sink is closed, so the frames are complete and can be checked without
  // waiting.
  interfaces::run_dag_event_stream(out, "stream-book", graphs, hub, options);
  std::vector<std::string> names;
  for (const auto& frame : sink.frames) names.push_back(frame.event);
  EXPECT_EQ(names, (std::vector<std::string>{"connected", "node_status_change",
                                             "node_status_change", "node_output", "heartbeat"}));
  // Keyed by node because the order of the two status frames doesn't matter; the list of names
  // above has already fixed their number.
  std::map<std::string, std::string> changed;
  for (const auto& frame : sink.frames) {
    if (frame.event == "node_status_change") changed[frame.data["node_id"]] = frame.data["status"];
  }
  EXPECT_EQ(changed, (std::map<std::string, std::string>{{"exec_beat", "success"},
                                                         {"exec_writer", "running"}}));
  EXPECT_EQ(sink.frames[0].data["novel_id"], "stream-book");
  // The stream must give up its subscription when it ends, or the hub would go on counting a
  // reader that has left.
  EXPECT_EQ(hub.total_subscribers(), 0u);
}

}  // namespace
}  // namespace vellumor
