// A workflow graph run over a new book on a real SQLite file, keyless: the
// mock answers every model call, the nodes reach the program's own services
// through the installed bundle, and no chapter row changes.
#include <gtest/gtest.h>

#include "application/chapter_craft/dag/dag_engine.h"
#include "application/chapter_craft/dag/default_dag.h"
#include "application/novels/novel_service.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers.h"
#include "interfaces/container/providers/workflow_providers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::interfaces::providers {
namespace {

namespace dag = application::chapter_craft::dag;

// The temp dir belongs to the suite, not to one test, because the process database keeps the path
// it was first opened with. SetUp builds a fresh container and book on that path; TearDown resets
// the container and the cached data dir.
class DagKeylessRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
  }
  void SetUp() override {
    // The variables must be set before the data dir is reset and the database is first asked for.
    // Otherwise the paths would be worked out from the old environment.
    env_.set("VELLUMOR_PROD_DATA_DIR", (suite_dir_->path() / "data").string())
        .set("VELLUMOR_ALLOW_DIRECT_SQLITE_WRITES", "1")
        .set("VECTOR_STORE_ENABLED", std::nullopt);
    for (const char* key :
         {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "DEEPSEEK_API_KEY"}) {
      env_.set(key, std::nullopt);
    }
    paths::reset_data_dir_for_test();
    // The process's database handle keeps the first path it was opened with;
    // ctest runs this test in a process of its own.
    if (persistence::get_database().db_path() != paths::get_db_path()) {
      GTEST_SKIP() << "the process database belongs to an earlier test; run this test alone";
    }
    // Reset before the book is created, so the novel service and the node services installed below
    // come from the same new container.
    reset_container();
    application::CreateNovelInput input;
    input.novel_id = "dag-book";
    input.title = "渡口";
    input.author = "作者";
    input.target_chapters = 2000;
    manuscript().novels().create_novel(input);
    install_workflow_node_services();
    dag::ensure_builtins_loaded();
  }
  void TearDown() override {
    reset_container();
    paths::reset_data_dir_for_test();
  }
  // Folds the book's chapters into one string of count and id|content|updated_at parts. An added,
  // removed, edited or merely re-stamped row therefore changes it. With no chapters group_concat
  // gives NULL, which COALESCE turns into an empty text beside the count 0.
  std::string chapter_rows() {
    auto row = get_database()
                   .get_connection()
                   .execute(
                       "SELECT COUNT(*), COALESCE(group_concat(id || '|' || content || '|' || "
                       "updated_at, ';'), '') "
                       "FROM chapters WHERE novel_id = ?",
                       nlohmann::json::array({"dag-book"}))
                   .fetchone();
    return row ? row->dump() : "";
  }
  // Both runs start from an equal state built anew, so nothing the first run wrote can reach the
  // second through it.
  nlohmann::ordered_json initial_state() const {
    return {{"novel_id", "dag-book"},
            {"chapter_number", 0},
            {"dag_run_id", "run_keyless"},
            {"outline", "1. 雨夜渡口\n2. 旧识重逢"}};
  }

  static inline TempDir* suite_dir_ = nullptr;
  ScopedEnv env_;
};

TEST_F(DagKeylessRunTest, TheDefaultGraphRunsOverANewBookWithoutTouchingItsChapters) {
  const std::string before = chapter_rows();
  const dag::DAGEngine engine(dag::node_registry());
  auto graph = dag::get_default_dag();
  // As delivered, with gw_retry enabled, the graph yields just 3 layers, yet the run must still
  // complete and leave a beats array.
  const auto stopped = engine.run_to_state(graph, initial_state());
  EXPECT_EQ(stopped.result.status, "completed");
  EXPECT_EQ(dag::DAGEngine::build_layers(graph).size(), 3u);
  EXPECT_TRUE(stopped.state["beats"].is_array());

  // With the rewrite gateway off the whole chain runs.
  graph.get_node("gw_retry")->enabled = false;
  // Layers are worked out again after the switch: 16 nodes fall into 10 layers, so at least one
  // layer holds several nodes.
  const auto layers = dag::DAGEngine::build_layers(graph);
  std::size_t nodes = 0;
  for (const auto& layer : layers) nodes += layer.size();
  EXPECT_EQ(layers.size(), 10u);
  EXPECT_EQ(nodes, 16u);
  const auto full = engine.run_to_state(graph, initial_state());
  EXPECT_EQ(full.result.status, "completed");
  EXPECT_FALSE(full.state.contains("_errors"));
  ASSERT_TRUE(full.state["content"].is_string());
  EXPECT_FALSE(full.state["content"].get<std::string>().empty());
  EXPECT_EQ(full.state["breaker_status"], "closed");
  EXPECT_TRUE(full.state.contains("approved"));
  EXPECT_TRUE(full.state.contains("review_approved"));
  EXPECT_TRUE(full.state["inferred_triples"].is_array());
  // Compared as text with the snapshot taken before either run, so both runs are covered.
  EXPECT_EQ(chapter_rows(), before);
}

}  // namespace
}  // namespace vellumor::interfaces::providers
