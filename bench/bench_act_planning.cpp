// Act planning's hot paths on a real database file: confirming an act of
// 20 chapters (nodes, empty rows, element links, four Variable Hub values per
// chapter) and the continuity ledger of chapter 2,000 in a 2,000-chapter
// book. Targets: confirmation ≤ 100 ms, ledger ≤ 5 ms.

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/planning/chapter_continuity_ledger.h"
#include "application/planning/continuous_planning_service.h"
#include "domain/structure/story_node.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_act_chapter_store.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace {

using namespace vellumor;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kBookChapters = 2000;
constexpr int kActChapters = 20;

// A database file in its own random temp folder, holding the single novel 'n1' that the rows of
// both benchmarks refer to. Each benchmark function makes its own, so neither sees the other's
// chapters.
struct BenchDatabase {
  BenchDatabase() {
    std::random_device random;
    dir =
        std::filesystem::temp_directory_path() / ("vellumor-bench-act-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<persistence::DatabaseConnection>(
        (dir / "bench.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                         "infrastructure" / "persistence" / "database");
    db->get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db->get_connection().commit();
  }
  ~BenchDatabase() {
    // The connection is closed before its folder is deleted, so the file is no longer open when it
    // goes.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
  // As a member it is constructed before the constructor's body runs, so the insert there is
  // already covered, and it is destroyed after the destructor's body has closed the database.
  persistence::SqliteWritesBypass bypass;  // no writer thread here: write directly
};

// Builds the plan that is confirmed, numbered 1 to 20. The characters list mixes both forms on
// purpose of coverage: "c1" is a bare id, while "c2" is an object that also carries an importance.
ordered_json act_chain() {
  ordered_json chain = ordered_json::array();
  for (int number = 1; number <= kActChapters; ++number) {
    chain.push_back({{"number", number},
                     {"title", fmt::format("第{}章", number)},
                     {"main_event", "人物在压力下做出选择，局面随之改变。"},
                     {"handoff_from_previous", "承接上一章的追问"},
                     {"handoff_to_next", "留下新的问题"},
                     {"required_threads", {"旧债", "约定"}},
                     {"characters", {"c1", {{"id", "c2"}, {"importance", "major"}}}},
                     {"locations", {"l1"}}});
  }
  return chain;
}

// Times confirm_act_planning() alone. The repositories all share one database, and the plan is
// built once before the loop because it is the same for each act.
void BM_ConfirmActOfTwentyChapters(benchmark::State& state) {
  BenchDatabase bench;
  persistence::SqliteStoryNodeRepository nodes(*bench.db);
  persistence::SqliteChapterRepository chapters(*bench.db);
  persistence::SqliteChapterRowIndex rows(*bench.db);
  persistence::SqliteChapterElementRepository elements(*bench.db);
  persistence::SqliteVariableHubRepository hub(*bench.db);
  persistence::SqliteActChapterStore act_chapters(*bench.db);
  llm::MockProvider mock;
  infrastructure::prompts::PromptGateway gateway;
  application::PlanningStores stores{&chapters, &rows,   &elements,    &hub,
                                     nullptr,   nullptr, &act_chapters};
  application::ContinuousPlanningService service(nodes, mock, gateway, nullptr, stores);
  domain::StoryNode volume("volume-1", "n1", domain::NodeType::kVolume, 1, "第一卷", 0);
  nodes.save(volume);
  const ordered_json chain = act_chain();
  // Each pass confirms a new act, since a second confirmation of the same one would start from
  // chapters that already exist. Act 3, for example, gets the id "act-3" and the order index 300.
  int act_number = 0;
  for (auto _ : state) {
    // Saving the act node is preparation, so the clock is stopped for it.
    state.PauseTiming();
    ++act_number;
    domain::StoryNode act(fmt::format("act-{}", act_number), "n1", domain::NodeType::kAct,
                          act_number, fmt::format("第{}幕", act_number), act_number * 100);
    act.parent_id = volume.id;
    nodes.save(act);
    state.ResumeTiming();
    benchmark::DoNotOptimize(service.confirm_act_planning(act.id, chain));
  }
  state.counters["chapters"] = kActChapters;
}
// The count is fixed because each pass adds an act of 20 chapters to the file. Left to choose, the
// library would vary the number of passes and with it the size of the database being measured.
BENCHMARK(BM_ConfirmActOfTwentyChapters)->Unit(benchmark::kMillisecond)->Iterations(20);

// Fills the whole book first and then times the ledger for its last chapter, the one with the most
// chapters before it.
void BM_LedgerOfTheLastChapter(benchmark::State& state) {
  BenchDatabase bench;
  auto& connection = bench.db->get_connection();
  // size() counts bytes, not characters: the sentence has 18 characters of 3 bytes each in UTF-8,
  // so the loop stops after 167 copies, at 9,018 bytes or about 3,000 characters.
  std::string prose;
  while (prose.size() < 9000) prose += "人物在压力下做出选择，局面随之改变。";
  // Serialized once and stored as the metadata of every chapter node, so the ledger has handoffs,
  // threads and cast to read for each chapter.
  const std::string act_row = ordered_json{
      {"main_event", "事件"},
      {"handoff_to_next", "交接"},
      {"location_hint", "渡口"},
      {"required_threads", {"旧债"}},
      {"cast_hint", {"甲", "乙"}}}.dump();
  // The chapter row and its story node get the same id and number, "chapter-n1-chapter-7" for
  // chapter 7, so the two tables describe one book.
  for (int number = 1; number <= kBookChapters; ++number) {
    const std::string id = fmt::format("chapter-n1-chapter-{}", number);
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, 'n1', ?, "
        "?, ?, 'completed')",
        json::array({id, number, fmt::format("第{}章", number), prose}));
    connection.execute(
        "INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index, metadata) "
        "VALUES (?, 'n1', 'chapter', ?, ?, ?, ?)",
        json::array({id, number, fmt::format("第{}章", number), number, act_row}));
  }
  connection.commit();
  persistence::SqliteStoryNodeRepository nodes(*bench.db);
  persistence::SqliteChapterRepository chapters(*bench.db);
  // The service is set up outside the loop. Each pass builds the ledger again and renders it as
  // prompt text, so both steps are in the measured time.
  const application::ChapterContinuityLedgerService ledger(&chapters, &nodes);
  for (auto _ : state)
    benchmark::DoNotOptimize(ledger.build_for_chapter("n1", kBookChapters).to_prompt_text());
  state.counters["chapters"] = kBookChapters;
}
BENCHMARK(BM_LedgerOfTheLastChapter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
