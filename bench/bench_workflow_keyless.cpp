// The built-in workflow graph run keyless over a long book: a real database
// file holding 2,000 chapters of 1,500 characters, a story bible, 500
// foreshadowings and 300 narrative debts; the mock model answers every call.
// One run of the default graph with the rewrite gateway off (all sixteen
// enabled nodes) for chapter 2,000; target <= 300 ms per run. The graph reads
// no chapter text but the stored chapter the rule inference reads.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "application/bible/bible_service.h"
#include "application/chapter_craft/dag/dag_engine.h"
#include "application/chapter_craft/dag/default_dag.h"
#include "application/novels/novel_service.h"
#include "domain/foreshadowing/foreshadowing.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers.h"
#include "interfaces/container/providers/workflow_providers.h"

namespace {

using namespace vellumor;
namespace dag = application::chapter_craft::dag;
namespace providers = interfaces::providers;

constexpr const char* kBook = "keyless-long-book";

// A data folder of the benchmark's own holding the long book.
struct LongBook {
  // The order matters throughout: environment first, then the resets, then the novel, its rows and
  // the node services. Anything fetched from the container before the resets could still belong to
  // another data folder.
  LongBook() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() /
          ("vellumor-bench-dag-keyless-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    ::setenv("VELLUMOR_PROD_DATA_DIR", (dir / "data").string().c_str(), 1);
    ::setenv("VELLUMOR_ALLOW_DIRECT_SQLITE_WRITES", "1", 1);
    ::setenv("DISABLE_AUTO_DAEMON", "1", 1);
    ::unsetenv("VECTOR_STORE_ENABLED");
    // With the provider and its keys removed from the environment, a developer's own settings
    // cannot turn the run into one that calls a real model.
    for (const char* key : {"LLM_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY",
                            "DEEPSEEK_API_KEY"}) {
      ::unsetenv(key);
    }
    // Both resets drop what was set up earlier in the process, so that the providers used below
    // pick up the folder and switches just set.
    paths::reset_data_dir_for_test();
    interfaces::reset_container();
    application::CreateNovelInput input;
    input.novel_id = kBook;
    input.title = "渡口";
    input.author = "作者";
    input.target_chapters = 2000;
    // The novel is created before the bible, chapters, debts and foreshadowings, since all of them
    // refer to it by kBook.
    providers::manuscript().novels().create_novel(input);
    providers::get_bible_service()->create_bible(std::string(kBook) + "-bible", kBook);

    persistence::DatabaseConnection& db = providers::get_database();
    std::string text;
    // The sentence has ten characters, so 150 repeats give the 1,500 of a chapter, or 4,500 bytes
    // in UTF-8.
    for (int i = 0; i < 150; ++i) text += "雨夜的渡口灯火未熄。";
    // One transaction holds all 2,300 inserts, which avoids a commit per row and leaves nothing
    // half filled if one of them throws.
    db.transaction([&](persistence::StatementExecutor& executor) {
      for (int number = 1; number <= 2000; ++number) {
        executor.execute(
            "INSERT INTO chapters (id, novel_id, number, title, content, status) "
            "VALUES (?, ?, ?, ?, ?, 'completed')",
            nlohmann::json::array({std::string(kBook) + "-c" + std::to_string(number), kBook,
                                   number, "第" + std::to_string(number) + "章", text}));
      }
      // Debts are planted six chapters apart and fall due nine chapters later. The last, i = 299,
      // is planted in chapter 1795 and due in 1804, so every debt is past due by chapter 2000.
      for (int i = 0; i < 300; ++i) {
        executor.execute(
            "INSERT INTO narrative_debts (id, novel_id, debt_type, description, planted_chapter, "
            "due_chapter) VALUES (?, ?, 'storyline', ?, ?, ?)",
            nlohmann::json::array({"debt-" + std::to_string(i), kBook,
                                   "未兑现的承诺" + std::to_string(i), 1 + i * 6, 10 + i * 6}));
      }
    });
    persistence::SqliteForeshadowingRepository(db).change(
        domain::NovelId(kBook), [](domain::ForeshadowingRegistry& registry) {
          // All 500 entries are registered within a single change of the registry. They are
          // planted three chapters apart, the last in chapter 1498, and their importance cycles
          // through the numbers 1 to 4.
          for (int i = 0; i < 500; ++i) {
            registry.register_(
                domain::Foreshadowing("f" + std::to_string(i), 1 + i * 3,
                                      "旧城门下的铜铃第" + std::to_string(i) + "次响起",
                                      domain::importance_level_from_number(1 + i % 4)));
          }
        });
    // The engine needs both steps before its first run: the services the nodes work with, and the
    // node types in the registry.
    providers::install_workflow_node_services();
    dag::ensure_builtins_loaded();
  }
  ~LongBook() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

void BM_KeylessDefaultGraphOnALongBook(benchmark::State& state) {
  // The book comes before the engine because its constructor prepares the data folder and loads
  // the node types. Being static, it is built once, outside the timed loop, and removed at process
  // exit.
  static LongBook book;
  const dag::DAGEngine engine(dag::node_registry());
  auto graph = dag::get_default_dag();
  // auto makes graph a copy, so switching this node off does not alter the default graph for other
  // users.
  graph.get_node("gw_retry")->enabled = false;
  // Chapter 2000 is the last one stored, so the run has the whole book behind it.
  const nlohmann::ordered_json initial{{"novel_id", kBook},
                                       {"chapter_number", 2000},
                                       {"dag_run_id", "bench"},
                                       {"outline", "1. 雨夜渡口\n2. 旧识重逢"}};
  for (auto _ : state) {
    const auto run = engine.run_to_state(graph, initial);
    // A run that stops early would look fast, so any other status is reported as an error with its
    // name.
    if (run.result.status != "completed")
      state.SkipWithError(("run ended " + run.result.status).c_str());
  }
}
BENCHMARK(BM_KeylessDefaultGraphOnALongBook)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
