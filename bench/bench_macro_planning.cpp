// Macro planning's hot paths: the parse chain of a long truncated answer,
// the incremental preview of a half-streamed plan, one streamed piece with
// its coalesced mirror into the shared dictionary, and the structure tree
// read with the chapter rows' figures for a book of 2,000 chapters.
// Targets: parse ≤ 5 ms, preview ≤ 2 ms, piece ≤ 100 µs, tree ≤ 20 ms.

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/planning/macro_plan_progress.h"
#include "application/planning/planning_json.h"
#include "application/planning/story_structure_service.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"

namespace {

using namespace vellumor;
using nlohmann::json;
using nlohmann::ordered_json;

// Seeding derives 2000 / 20 = 100 acts from these two, so kChapters must stay a multiple of
// kChaptersPerAct. With 2010 chapters the division still gives 100 acts, while chapter 2001 would
// name act-101, which is never inserted.
constexpr int kChapters = 2000;
constexpr int kChaptersPerAct = 20;

// A macro plan answer of about `bytes` bytes: parts of volumes of acts with
// Chinese texts.
std::string macro_answer(std::size_t bytes) {
  ordered_json parts = ordered_json::array();
  std::string text;
  // Size is checked only after a whole part has been added and dumped, so the result is complete
  // JSON of at least `bytes` UTF-8 bytes, overshooting by less than one part. Zero bytes gives an
  // empty string. Dumping everything again on each round is slow, but callers do it outside their
  // timed loops.
  for (int part = 1; text.size() < bytes; ++part) {
    ordered_json volumes = ordered_json::array();
    for (int volume = 1; volume <= 3; ++volume) {
      ordered_json acts = ordered_json::array();
      for (int act = 1; act <= 4; ++act) {
        acts.push_back(
            {{"title", fmt::format("第{}幕：局势转折", act)},
             {"description", "人物在压力下做出选择，局面随之改变，并为下一段埋下新的问题。"},
             {"estimated_chapters", 6},
             {"narrative_goal", "让人物的目标与代价同时清晰"},
             {"plot_points", {"遭遇阻力", "付出代价", "做出决定"}}});
      }
      volumes.push_back({{"title", fmt::format("第{}卷", volume)},
                         {"description", "一段完整的目标与代价"},
                         {"acts", acts}});
    }
    parts.push_back({{"title", fmt::format("第{}部", part)},
                     {"description", "阶段转折"},
                     {"volumes", volumes}});
    text = ordered_json{{"parts", parts}}.dump();
  }
  return text;
}

// A 50 KB answer cut inside its last act, followed by fourteen broken
// members: the closing repair mends it on its fifteenth and last attempt.
std::string truncated_answer() {
  std::string text = macro_answer(50 * 1024);
  // Cuts just before the last act's plot_points key, so the text ends on the comma after
  // narrative_goal with seven containers still open: act, acts, volume, volumes, part, parts and
  // root. The key is ASCII, so no Chinese character is split.
  text.resize(text.rfind("\"plot_points\""));
  // A bare ? is no JSON value, so each of these members breaks the parse by itself. The count of
  // fourteen sets how many cut-backs are exercised; changing it changes what the benchmark
  // measures.
  for (int index = 0; index < 14; ++index) text += fmt::format("\"k{}\": ?, ", index);
  return text;
}

void BM_ClosingRepairWithFifteenCutBacks(benchmark::State& state) {
  const std::string text = truncated_answer();
  for (auto _ : state) benchmark::DoNotOptimize(application::repair_json_string(text));
  // Reports the real input size, since the generator overshoots 50 KB and the cut then takes some
  // away.
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ClosingRepairWithFifteenCutBacks)->Unit(benchmark::kMillisecond);

// Takes the same input as the repair benchmark through the whole reply parser, so the difference
// between the two shows what the rest of the chain costs.
void BM_ParseChainOfTruncatedAnswer(benchmark::State& state) {
  const std::string text = truncated_answer();
  for (auto _ : state) benchmark::DoNotOptimize(application::parse_planning_reply(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseChainOfTruncatedAnswer)->Unit(benchmark::kMillisecond);

void BM_IncrementalPreviewAttempt(benchmark::State& state) {
  std::string buffer = macro_answer(30 * 1024);
  // The last "]}" closes the parts array and the root object. Dropping it leaves every part whole
  // but the array open, so the buffer is not a complete JSON document.
  buffer.resize(buffer.rfind("]}"));  // a half-written plan that ends with "}"
  buffer += "}";
  for (auto _ : state)
    benchmark::DoNotOptimize(application::try_parse_parts_from_llm_buffer(buffer));
  state.counters["bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_IncrementalPreviewAttempt)->Unit(benchmark::kMillisecond);

// One piece of a long stream: appended in place, mirrored at most every
// 100 ms. The record grows to 60 KB over the run, as a long answer does.
void BM_AppendPieceWithMirror(benchmark::State& state) {
  // The stores outlive this function, and the benchmark library calls it again with growing
  // iteration counts. Resetting them first lets each run start from an empty record.
  application::reset_macro_plan_stores_for_test();
  application::initialize_macro_plan_task("bench");
  const std::string piece = "人物在压力下做出选择，";
  std::size_t appended = 0;
  for (auto _ : state) {
    // The piece is 11 characters of 3 bytes, 33 bytes in all, so the record starts over after 1862
    // appends (61446 bytes). Without this, long runs would measure ever larger records. The
    // restart is kept out of the timing.
    if (appended > 60 * 1024) {
      state.PauseTiming();
      application::initialize_macro_plan_task("bench");
      appended = 0;
      state.ResumeTiming();
    }
    application::append_macro_llm_stream("bench", piece);
    appended += piece.size();
  }
  // Runs after the loop and therefore untimed, so that text held back by the 100 ms coalescing is
  // not left pending.
  application::flush_macro_plan_mirror("bench");
}
BENCHMARK(BM_AppendPieceWithMirror)->Unit(benchmark::kMicrosecond);

struct SeededTree {
  SeededTree() {
    std::random_device random;
    // Each benchmark below keeps its own static tree until the program ends, so several databases
    // exist at once. The random suffix keeps their folders apart.
    dir = std::filesystem::temp_directory_path() /
          ("vellumor-bench-tree-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<persistence::DatabaseConnection>(
        (dir / "tree.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                        "infrastructure" / "persistence" / "database");
    auto& connection = db->get_connection();
    const auto run = [&](const char* sql, const json& params) { connection.execute(sql, params); };
    run("INSERT INTO novels (id, title) VALUES ('n1', 'bench')", json::array());
    run("INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index) "
        "VALUES ('part-1', 'n1', 'part', 1, '第一部', 0)",
        json::array());
    // One counter runs through acts and chapters alike: the part has 0, the acts 1 to 100, the
    // chapters 101 to 2100. No two nodes share an order_index.
    int order = 1;
    for (int act = 1; act <= kChapters / kChaptersPerAct; ++act) {
      run("INSERT INTO story_nodes (id, novel_id, parent_id, node_type, number, title, "
          "order_index) "
          "VALUES (?, 'n1', 'part-1', 'act', ?, ?, ?)",
          json::array({fmt::format("act-{}", act), act, fmt::format("第{}幕", act), order++}));
    }
    // The sentence is 54 bytes, so 167 copies give 9018 bytes, about 3000 characters. That gives
    // the chapter rows a realistic weight when their figures are read.
    std::string prose;
    while (prose.size() < 9000) prose += "人物在压力下做出选择，局面随之改变。";
    for (int number = 1; number <= kChapters; ++number) {
      // The chapter row and its tree node get the same id, so the two tables agree on which row
      // belongs to which node.
      const std::string id = fmt::format("chapter-n1-chapter-{}", number);
      run("INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, 'n1', ?, "
          "?, ?, 'completed')",
          json::array({id, number, fmt::format("第{}章", number), prose}));
      // The parent act comes from integer division: chapters 1 to 20 fall under act-1, 21 under
      // act-2, and 2000 gives 1999 / 20 + 1 = act-100.
      run("INSERT INTO story_nodes (id, novel_id, parent_id, node_type, number, title, "
          "order_index) "
          "VALUES (?, 'n1', ?, 'chapter', ?, ?, ?)",
          json::array({id, fmt::format("act-{}", (number - 1) / kChaptersPerAct + 1), number,
                       fmt::format("第{}章", number), order++}));
    }
    connection.commit();
  }
  ~SeededTree() {
    // The database must be closed before its folder goes, as some platforms refuse to delete open
    // files. The error_code overload keeps a failed removal from throwing out of the destructor.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
};

void BM_TreeReadWithEnrichment(benchmark::State& state) {
  // Static, so the 2000 chapters are seeded once although the library may call this function
  // several times.
  static SeededTree tree;
  persistence::SqliteStoryNodeRepository nodes(*tree.db);
  persistence::SqliteChapterRowIndex rows(*tree.db);
  application::StoryStructureService service(nodes, &rows);
  for (auto _ : state) benchmark::DoNotOptimize(service.get_tree("n1"));
  state.counters["chapters"] = kChapters;
}
BENCHMARK(BM_TreeReadWithEnrichment)->Unit(benchmark::kMillisecond);

// The same read without the chapter rows: what the enrichment adds.
void BM_TreeReadWithoutEnrichment(benchmark::State& state) {
  static SeededTree tree;
  persistence::SqliteStoryNodeRepository nodes(*tree.db);
  application::StoryStructureService service(nodes);
  for (auto _ : state) benchmark::DoNotOptimize(service.get_tree("n1"));
  state.counters["chapters"] = kChapters;
}
BENCHMARK(BM_TreeReadWithoutEnrichment)->Unit(benchmark::kMillisecond);

// Times the chapter row query alone, to set against the gap between the two tree reads above.
void BM_ChapterSummaries(benchmark::State& state) {
  static SeededTree tree;
  persistence::SqliteChapterRowIndex rows(*tree.db);
  for (auto _ : state) benchmark::DoNotOptimize(rows.list_summaries("n1"));
  state.counters["chapters"] = kChapters;
}
BENCHMARK(BM_ChapterSummaries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
