// The prompt library routes through the real backend program on a loopback
// port, with the built-in package and a private data folder.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace {

// Exercises the prompt library routes over HTTP and checks both the JSON answers and the rows they
// leave in the backend's SQLite file. One backend process and one data folder serve the whole
// suite: suite setup starts them, tests send requests through call(), and query() reads the
// database file directly. Nothing is reset between tests, so versions and nodes made by one are
// visible to the next. The first test counts exactly the built-in nodes and therefore has to run
// before the tests that create nodes; later ones compare against counts taken at their own start
// or accept a minimum.
constexpr const char* kBase = "/api/v1/llm-control/prompts";
// Every node folder of the built-in package, counted so that a new built-in
// node needs no edit here.
const int kBuiltinNodes = [] {
  int folders = 0;
  // This runs during static initialization, and the iterator throws if the folder cannot be
  // opened, so a wrong source path ends the program before any test starts.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages" / "nodes")) {
    // Only direct subfolders count; a plain file beside them is not a node.
    if (entry.is_directory()) ++folders;
  }
  return folders;
}();

// Status 0 with a null body means that no HTTP response arrived at all.
struct Answer {
  int status = 0;
  nlohmann::json body;
};

// The folder and process are static pointers because the static suite hooks, not each test's
// constructor, create and destroy them.
class PromptLibraryRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the backend is constructed with its path.
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    ASSERT_TRUE(backend_->start());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the process object goes before the folder it was given.
    delete backend_;
    delete dir_;
  }

  // Sends one request with a fresh client. The path is appended to kBase unchanged, so "" is the
  // list itself and "?category=creative" is the list with a query.
  static Answer call(const std::string& method, const std::string& path,
                     const std::optional<nlohmann::json>& body = {}) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(60, 0);
    client.set_connection_timeout(60, 0);
    const std::string url = std::string(kBase) + path;
    // No body sends empty text, which differs from an empty JSON object sent as "{}". GET and
    // DELETE ignore the body altogether.
    const std::string text = body ? body->dump() : "";
    auto send = [&]() {
      if (method == "GET") return client.Get(url.c_str());
      if (method == "POST") return client.Post(url.c_str(), text, "application/json");
      if (method == "PUT") return client.Put(url.c_str(), text, "application/json");
      // Any method other than the three above ends up here, so a mistyped method name would send a
      // DELETE.
      return client.Delete(url.c_str());
    };
    auto result = send();
    if (!result) return {};
    // With exceptions off, a body that is not JSON becomes a discarded value, and the caller can
    // still check the status.
    return {result->status, nlohmann::json::parse(result->body, nullptr, false)};
  }

  // Rows of the backend's database file, read by a connection of our own.
  static std::vector<nlohmann::json> query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<nlohmann::json> rows;
    // Opened read-only so that the check cannot alter the state it inspects. An open failure
    // returns no rows, so callers should assert the row count before indexing.
    if (sqlite3_open_v2((backend_->data_dir() / "vellumor.db").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and it still has to be closed.
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    // A statement that failed to prepare stays null and the loop is skipped, so wrong SQL looks
    // the same as an empty result.
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      nlohmann::json row = nlohmann::json::object();
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const char* name = sqlite3_column_name(statement, column);
        if (sqlite3_column_type(statement, column) == SQLITE_INTEGER) {
          row[name] = sqlite3_column_int64(statement, column);
        } else if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
          // NULL needs its own branch: sqlite3_column_text returns a null pointer for it, which
          // must not be turned into a string.
          row[name] = nullptr;
        } else {
          // Everything else is read as text, so a REAL of 1.5 would arrive as the string "1.5".
          row[name] = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        }
      }
      rows.push_back(row);
    }
    // The statement must be finalized before the close, since sqlite3_close refuses a connection
    // that still has open statements.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }

  static TempDir* dir_;
  static BackendProcess* backend_;
};

TempDir* PromptLibraryRoutesTest::dir_ = nullptr;
BackendProcess* PromptLibraryRoutesTest::backend_ = nullptr;

// Follows style-analysis through four versions: seed, edit, rollback and import. A rollback
// appends a version instead of removing the later ones, so the history only grows here.
TEST_F(PromptLibraryRoutesTest, EditRenderRollbackExportAndImportLeaveExactlyTheExpectedVersions) {
  auto listed = call("GET", "");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), static_cast<std::size_t>(kBuiltinNodes));
  for (const auto& node : listed.body) EXPECT_TRUE(node["is_builtin"].get<bool>());

  auto edited = call("PUT", "/style-analysis",
                     nlohmann::json{{"system", "新的系统 {who}"}, {"change_summary", "改写"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.body["message"], "已创建新版本");
  EXPECT_EQ(edited.body["node"]["version_count"], 2);
  EXPECT_EQ(edited.body["node"]["has_user_edit"], true);

  auto rendered =
      call("POST", "/style-analysis/render", nlohmann::json{{"variables", {{"who", "林"}}}});
  ASSERT_EQ(rendered.status, 200);
  EXPECT_EQ(rendered.body["system"], "新的系统 林");

  auto versions = call("GET", "/style-analysis/versions");
  ASSERT_EQ(versions.body.size(), 2u);
  EXPECT_EQ(versions.body[0]["change_summary"], "改写");
  // The list is newest first: index 0 is the edit just made and index 1 is the seed.
  const std::string first_version = versions.body[1]["id"];

  // A version id that exists but belongs to another node must be refused just like an unknown one,
  // and must add no version; the count of 3 after the real rollback relies on that.
  auto foreign = call("GET", "/planning-act/versions").body[0]["id"].get<std::string>();
  auto refused = call("POST", "/style-analysis/rollback/" + foreign);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["message"], "回滚失败：要回滚到的版本不存在，请刷新版本列表后重试");

  auto rolled = call("POST", "/style-analysis/rollback/" + first_version);
  ASSERT_EQ(rolled.status, 200);
  EXPECT_EQ(rolled.body["message"], "已回滚到版本 " + first_version);
  EXPECT_EQ(rolled.body["node"]["version_count"], 3);

  auto exported = call("GET", "/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body["_meta"]["source"], "prompt_plaza_export");
  EXPECT_EQ(exported.body["categories"].size(), 7u);
  ASSERT_EQ(exported.body["prompts"].size(), static_cast<std::size_t>(kBuiltinNodes));

  // Importing the export unchanged matches every node by key, so nothing is created, yet each node
  // still gains a version. With 10 nodes that makes 10 seeds, 10 imports, one edit and one
  // rollback: 22 rows, the 2N + 2 checked below.
  auto imported = call("POST", "/import", exported.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(
      imported.body["summary"],
      (nlohmann::json{
          {"created", 0}, {"updated", kBuiltinNodes}, {"skipped", 0}, {"total", kBuiltinNodes}}));
  // The skipped part of the message appears only when something was skipped; the plaza test below
  // sees it with one skipped entry.
  EXPECT_EQ(imported.body["message"], "导入完成：新建 0，更新 " + std::to_string(kBuiltinNodes));

  auto rows = query(
      "SELECT v.version_number, v.change_summary, v.created_by FROM prompt_versions v JOIN "
      "prompt_nodes n "
      "ON n.id = v.node_id WHERE n.node_key = 'style-analysis' ORDER BY v.version_number");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["change_summary"], "初始种子");
  EXPECT_EQ(rows[1]["change_summary"], "改写");
  EXPECT_EQ(rows[2]["change_summary"], "回滚到 v1");
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the rest
  // of the summary open.
  EXPECT_EQ(rows[3]["change_summary"].get<std::string>().rfind("导入更新 (", 0), 0u);
  EXPECT_EQ(rows[3]["created_by"], "user");
  // Every other node: its seed version and one import version.
  EXPECT_EQ(query("SELECT COUNT(*) AS c FROM prompt_versions")[0]["c"], kBuiltinNodes * 2 + 2);
  EXPECT_EQ(query("SELECT COUNT(*) AS c FROM prompt_nodes")[0]["c"], kBuiltinNodes);
  // The text in use is the seed's again: the rollback restored it, and the import wrote back the
  // same text because the export was taken after the rollback.
  EXPECT_EQ(call("GET", "/style-analysis").body["system"],
            call("GET", "/versions/" + first_version).body["system_prompt"]);
}

// The registry every generation renders through serves an edit and a
// rollback at once, though it had cached the node just before.
TEST_F(PromptLibraryRoutesTest, AnEditAndARollbackReachTheNextRenderAtOnce) {
  // Supplies the required variable so the debug render succeeds. It uses EXPECT because ASSERT
  // macros return void and cannot be used in a lambda that returns a string.
  const auto system_of = [] {
    const auto debug = call("POST", "/chapter-summarizer/debug",
                            nlohmann::json{{"variables", {{"content", "正文"}}}});
    EXPECT_EQ(debug.status, 200) << debug.body;
    return debug.body["system"].get<std::string>();
  };
  // Besides saving the text for the last check, this call renders the node once before the edit,
  // so a stale cached copy would show up in the next render.
  const std::string original = system_of();
  ASSERT_EQ(call("PUT", "/chapter-summarizer", nlohmann::json{{"system", "改过的摘要要求"}}).status,
            200);
  EXPECT_EQ(system_of(), "改过的摘要要求");
  const auto versions = call("GET", "/chapter-summarizer/versions").body;
  ASSERT_GE(versions.size(), 2u);
  // The oldest version is last. Its index depends on what ran before: alone the node has 2
  // versions here, while after the first test's import it has 3.
  const std::string first = versions[versions.size() - 1]["id"];
  ASSERT_EQ(call("POST", "/chapter-summarizer/rollback/" + first).status, 200);
  EXPECT_EQ(system_of(), original);
}

// Creates nodes whose keys equal fixed route names, then checks that those paths still answer as
// routes and not as node lookups. The three nodes stay in the library for the later tests.
TEST_F(PromptLibraryRoutesTest, FixedPathsWinOverNodeKeys) {
  for (const char* key : {"stats", "variables", "export"}) {
    auto created = call("POST", "/nodes",
                        nlohmann::json{{"node_key", key}, {"system", "s"}, {"user_template", "u"}});
    ASSERT_EQ(created.status, 200) << created.body;
  }
  EXPECT_TRUE(call("GET", "/stats").body.contains("total_nodes"));
  auto variables = call("GET", "/variables");
  ASSERT_TRUE(variables.body.is_array());
  EXPECT_FALSE(variables.body.empty());
  EXPECT_TRUE(call("GET", "/export").body.contains("_meta"));
  EXPECT_EQ(call("GET", "/variables?node_key=chapter-summarizer").body[0]["name"], "content");
  // The key was taken by the loop above, so this creation conflicts.
  auto duplicate = call("POST", "/nodes", nlohmann::json{{"node_key", "stats"}});
  EXPECT_EQ(duplicate.status, 409);
}

TEST_F(PromptLibraryRoutesTest, RefusalsCarryTheirStatusAndMessage) {
  // Deletion goes by node id, not by key, so the built-in node's id has to be looked up first.
  const std::string builtin_id = call("GET", "/chapter-summarizer").body["id"];
  struct Row {
    std::string method;
    std::string path;
    std::optional<nlohmann::json> body;
    int status;
    std::string message;
  };
  // Where both node and version are unknown, as in /nope/rollback/abc, the message names the node,
  // so the node is checked first.
  const std::vector<Row> rows = {
      {"GET", "/nope", std::nullopt, 404, "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/nope/versions", std::nullopt, 404,
       "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"PUT", "/nope", nlohmann::json::object(), 404,
       "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"POST", "/nope/rollback/abc", std::nullopt, 404,
       "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/versions/xyz", std::nullopt, 404,
       "提示词版本“xyz”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/compare/a/b", std::nullopt, 404, "版本不存在"},
      {"POST", "/nope/render", nlohmann::json::object(), 404,
       "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"POST", "/nope/debug", nlohmann::json::object(), 404,
       "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/nope/chain", std::nullopt, 404,
       "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"DELETE", "/nodes/" + builtin_id, std::nullopt, 403,
       "内置提示词不能删除；如需调整，请编辑它，或复制一份后修改"},
      {"DELETE", "/nodes/000000000000", std::nullopt, 404,
       "提示词节点不存在，可能已被删除，请刷新列表后重试"},
      {"POST", "/import", nlohmann::json{{"prompts", nlohmann::json::array()}}, 400,
       "导入数据为空：缺少 prompts 数组"},
      {"POST", "/nodes", nlohmann::json{{"template_id", "gone"}, {"node_key", "orphan"}}, 404,
       "提示词模板“gone”不存在，可能已被删除，请刷新后重试"},
  };
  for (const auto& row : rows) {
    // Adds the method and path to a failure's output; without it, every row would fail at the same
    // source line.
    SCOPED_TRACE(row.method + " " + row.path);
    auto answer = call(row.method, row.path, row.body);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body["message"], row.message);
  }
}

TEST_F(PromptLibraryRoutesTest, NodeCreationAndImportRefreshThePlazaScreen) {
  auto first = call("GET", "/plaza-init");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["categories"].size(), 7u);
  // A repeated read with no change in between must give an identical body.
  EXPECT_EQ(call("GET", "/plaza-init").body, first.body);

  auto created = call("POST", "/nodes", nlohmann::json{{"system", "s"}});
  ASSERT_EQ(created.status, 200);
  const std::string key = created.body["node"]["node_key"];
  // A node created without a key gets a generated one: "custom-" plus 8 characters, 15 in all.
  EXPECT_EQ(key.size(), std::string("custom-").size() + 8);
  EXPECT_EQ(key.rfind("custom-", 0), 0u);
  EXPECT_EQ(created.body["node"]["name"], "未命名提示词");
  auto after = call("GET", "/plaza-init");
  // Compared with the first reading instead of a fixed number, because nodes from earlier tests
  // are still there. A screen served from before the creation would fail here.
  EXPECT_EQ(after.body["stats"]["total_nodes"], first.body["stats"]["total_nodes"].get<int>() + 1);

  // One entry has an id and is created; the other has only a name, so it is skipped, and that is
  // not reported as an error.
  auto imported = call(
      "POST", "/import",
      nlohmann::json{{"prompts", nlohmann::json::array(
                                     {nlohmann::json{{"id", "imported-one"}, {"system", "导入"}},
                                      nlohmann::json{{"name", "无键"}}})}});
  EXPECT_EQ(imported.body["message"], "导入完成：新建 1，更新 0，跳过 1");
  EXPECT_TRUE(imported.body["errors"].empty());
  EXPECT_EQ(call("GET", "/plaza-init").body["stats"]["total_nodes"],
            after.body["stats"]["total_nodes"].get<int>() + 1);
  auto detail = call("GET", "/imported-one");
  EXPECT_EQ(detail.body["name"], "导入提示词-1");
  EXPECT_EQ(detail.body["dag_bindings"], nlohmann::json::array());
}

TEST_F(PromptLibraryRoutesTest, DiagnosticsReportMissingVariables) {
  // A missing required variable is a diagnostic, not a request failure: the status stays 200 and
  // success turns false.
  auto debug = call("POST", "/chapter-summarizer/debug", nlohmann::json::object());
  ASSERT_EQ(debug.status, 200);
  EXPECT_EQ(debug.body["success"], false);
  EXPECT_EQ(debug.body["diagnostics"]["missing_required"], nlohmann::json::array({"content"}));
  EXPECT_EQ(debug.body["node_name"], "章节摘要");

  // The text comes from the request itself. The single-brace {name} is reported as a missing
  // variable while the result remains valid, and {{ other }} is listed neither as missing nor as a
  // user variable.
  auto sandbox = call("POST", "/any/sandbox",
                      nlohmann::json{{"system", "你好 {name}"}, {"user_template", "{{ other }}"}});
  ASSERT_EQ(sandbox.status, 200);
  EXPECT_EQ(sandbox.body["valid"], true);
  EXPECT_EQ(sandbox.body["missing_variables"], nlohmann::json::array({"name"}));
  EXPECT_EQ(sandbox.body["template_variables"]["system"], nlohmann::json::array({"name"}));
  EXPECT_EQ(sandbox.body["template_variables"]["user"], nlohmann::json::array());

  auto chain = call("GET", "/memory-extraction/chain");
  ASSERT_EQ(chain.status, 200);
  EXPECT_EQ(chain.body["bindings"], nlohmann::json::array());
  EXPECT_EQ(chain.body["reverse_dependencies"], nlohmann::json::array());
  // A lower bound, since the first test's import adds a version to each built-in node.
  EXPECT_GE(chain.body["version_count"].get<int>(), 1);
  EXPECT_EQ(chain.body["variables"][0]["name"], "chapter_content");
}

}  // namespace

// The emotion-ledger node is built in, and a backend on an empty data folder
// has the checkpoint tables and the psyche store's patch key.
TEST_F(PromptLibraryRoutesTest, EmotionLedgerNodeAndEngineTablesArePresent) {
  const auto node = call("GET", "/emotion-ledger-extraction");
  ASSERT_EQ(node.status, 200);
  EXPECT_FALSE(node.body["system"].get<std::string>().empty());
  const std::string user = node.body["user_template"].get<std::string>();
  for (const char* variable : {"chapter_number", "open_loops", "chapter_content"}) {
    EXPECT_NE(user.find(variable), std::string::npos) << variable;
  }
  std::vector<std::string> names;
  for (const auto& row :
       query("SELECT name FROM sqlite_master WHERE name IN ('checkpoints', 'checkpoint_heads', "
             "'idx_checkpoints_story_id', 'idx_checkpoints_parent_id') ORDER BY name")) {
    names.push_back(row["name"].get<std::string>());
  }
  // The order follows SQLite's byte-wise sort: "_" comes before "s", which puts checkpoint_heads
  // ahead of checkpoints.
  EXPECT_EQ(names,
            (std::vector<std::string>{"checkpoint_heads", "checkpoints",
                                      "idx_checkpoints_parent_id", "idx_checkpoints_story_id"}));
  const auto patches = query("SELECT sql FROM sqlite_master WHERE name = 'character_patches'");
  ASSERT_EQ(patches.size(), 1u);
  // Searches the stored CREATE statement for the end of a column list, so the match also depends
  // on its exact spacing.
  EXPECT_NE(patches[0]["sql"].get<std::string>().find("trigger_event, changes)"),
            std::string::npos);
}

TEST_F(PromptLibraryRoutesTest, ChapterPipelineNodesAreServed) {
  const auto tension = call("GET", "/tension-scoring");
  ASSERT_EQ(tension.status, 200);
  EXPECT_NE(tension.body["system"].get<std::string>().find("0 到 10 的整数"), std::string::npos);
  // This route serves the template unrendered, so the placeholder itself must be present.
  EXPECT_NE(tension.body["user_template"].get<std::string>().find("{{ content }}"),
            std::string::npos);
  const auto beat = call("GET", "/autopilot-stream-beat");
  ASSERT_EQ(beat.status, 200);
  EXPECT_FALSE(beat.body["system"].get<std::string>().empty());
}

// The genre agents' theme nodes are served and listed under "creative".
TEST_F(PromptLibraryRoutesTest, ThemeNodesOfEveryGenreAreServedAsCreativeNodes) {
  const auto persona = call("GET", "/theme-xuanhuan-system_persona");
  ASSERT_EQ(persona.status, 200);
  EXPECT_EQ(persona.body["category"], "creative");
  EXPECT_EQ(
      persona.body["system"].get<std::string>().rfind("你是一位精通东方玄幻体系的网络小说大师", 0),
      0u);
  const auto creative = call("GET", "?category=creative");
  ASSERT_EQ(creative.status, 200);
  int theme_nodes = 0;
  for (const auto& node : creative.body) {
    if (node["node_key"].get<std::string>().rfind("theme-", 0) == 0) ++theme_nodes;
  }
  // A fixed number, unlike kBuiltinNodes, so adding or removing a theme node means changing it
  // here.
  EXPECT_EQ(theme_nodes, 77);
}

// The beat planning and beat bridge nodes are served with their variables
// and render with them.
TEST_F(PromptLibraryRoutesTest, BeatPartitionAndBridgeNodesServeTheirVariablesAndRender) {
  // One node to check: the variables it must declare, the values to render with, and fragments
  // that must appear in the rendered user text.
  struct Case {
    const char* key;
    std::vector<std::string> variables;
    nlohmann::json values;
    std::vector<std::string> expected_in_user;
  };
  // The second case gives no chapter_outline although the node declares it, and still expects
  // success, so that variable is optional. The first shows the number 3000 rendered inside a
  // sentence.
  const Case cases[] = {
      {"outline-beat-partition",
       {"outline", "target_chapter_words"},
       {{"outline", "渡口夜雨，林羽负伤"}, {"target_chapter_words", 3000}},
       {"渡口夜雨，林羽负伤", "约 3000 字"}},
      {"beat-cot-bridge",
       {"prev_beat_tail", "next_beat_intent", "chapter_outline"},
       {{"prev_beat_tail", "林羽收伞。"}, {"next_beat_intent", "黑衣人现身"}},
       {"林羽收伞。", "黑衣人现身"}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.key);
    const auto node = call("GET", std::string("/") + test_case.key);
    ASSERT_EQ(node.status, 200);
    std::vector<std::string> names;
    for (const auto& variable : node.body["variables"]) names.push_back(variable["name"]);
    // Compares whole vectors, so the order in which the node declares its variables matters too.
    EXPECT_EQ(names, test_case.variables);
    const auto debug = call("POST", std::string("/") + test_case.key + "/debug",
                            nlohmann::json{{"variables", test_case.values}});
    ASSERT_EQ(debug.status, 200) << debug.body.dump();
    EXPECT_EQ(debug.body["success"], true) << debug.body.dump();
    const std::string user = debug.body["user"];
    for (const auto& expected : test_case.expected_in_user)
      EXPECT_NE(user.find(expected), std::string::npos) << user;
  }
}
