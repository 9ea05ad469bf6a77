// Macro diagnosis, merge and reader overview: a four-trait diagnosis over
// 20000 narrative events of a real database file, stored (target < 60 ms); the
// merge diff of a 2000-node structure tree (target < 10 ms); the reader
// overview of a 2000-chapter book (target < 20 ms).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "application/analysis/macro_diagnosis_service.h"
#include "application/analysis/macro_refactor_scanner.h"
#include "application/planning/macro_merge_engine.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_analysis_record_stores.h"
#include "infrastructure/persistence/repositories/sqlite_macro_diagnosis_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"

namespace {

using namespace vellumor;
using nlohmann::json;

const std::filesystem::path kAssets = std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                      "infrastructure" / "persistence" / "database";

struct MacroBenchDatabase {
  explicit MacroBenchDatabase(const char* name)
      : folder(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(folder);
    db = std::make_unique<persistence::DatabaseConnection>((folder / "bench.db").string(), kAssets);
    db->get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db->get_connection().commit();
  }
  ~MacroBenchDatabase() {
    db.reset();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  std::unique_ptr<persistence::DatabaseConnection> db;
  persistence::SqliteWritesBypass bypass;
};

// Fills the book with 20000 events whose tags cycle through `tag_sets`.
void fill_events(persistence::SqliteNarrativeEventRepository& events,
                 const std::vector<std::vector<std::string>>& tag_sets) {
  // Each append commits on its own (a raw BEGIN around them was committed by
  // the first and left the closing COMMIT without a transaction).
  for (int index = 0; index < 20000; ++index) {
    events.append_event("n1", 1 + index / 10, "事件", json::array({json{{"entity_id", "c1"}}}),
                        tag_sets[static_cast<std::size_t>(index) % tag_sets.size()]);
  }
}

void run_diagnosis(benchmark::State& state, const char* folder,
                   const std::vector<std::vector<std::string>>& tag_sets) {
  MacroBenchDatabase base(folder);
  persistence::SqliteNarrativeEventRepository events(*base.db);
  fill_events(events, tag_sets);
  persistence::SqliteMacroDiagnosisRepository store(*base.db);
  std::size_t found = 0;
  for (auto _ : state) {
    application::MacroRefactorScannerImpl scanner(events);
    application::MacroDiagnosisServiceImpl service(store, scanner);
    found = service.run_full_diagnosis("n1", "bench", {}).breakpoints.size();
  }
  state.counters["breakpoints"] = static_cast<double>(found);
}

// A book's tags as the narrative sync writes them: a broad vocabulary in which
// two of ten events carry a tag some default trait forbids (4000 events, 8000
// breakpoints over the four traits). Target < 60 ms.
void BM_FourTraitDiagnosis(benchmark::State& state) {
  run_diagnosis(state, "vellumor_bench_macro_diagnosis",
                {{"情绪:平静", "地点:渡口"},
                 {"行为:观察"},
                 {"情绪:悲伤"},
                 {"动机:责任"},
                 {"行为:交谈", "地点:宗门"},
                 {"情绪:喜悦"},
                 {"行为:修炼"},
                 {"动机:好奇"},
                 {"情绪:愤怒", "地点:渡口"},
                 {"行为:鲁莽"}});
}
BENCHMARK(BM_FourTraitDiagnosis)->Unit(benchmark::kMillisecond);

// The worst case, no target: four of five events deviate (32000 breakpoints
// stored in one row).
void BM_FourTraitDiagnosisMostlyDeviating(benchmark::State& state) {
  run_diagnosis(state, "vellumor_bench_macro_diagnosis_worst",
                {{"情绪:愤怒", "地点:渡口"},
                 {"行为:鲁莽"},
                 {"情绪:平静"},
                 {"动机:感性", "情绪:激动"},
                 {"行为:暴力"}});
}
BENCHMARK(BM_FourTraitDiagnosisMostlyDeviating)->Unit(benchmark::kMillisecond);

void BM_MergeDiff2000(benchmark::State& state) {
  std::vector<nlohmann::ordered_json> old_nodes;
  std::vector<nlohmann::ordered_json> new_nodes;
  for (int index = 0; index < 2000; ++index) {
    const bool chapter = index % 4 == 3;
    nlohmann::ordered_json node = {
        {"id", "node-" + std::to_string(index)},
        {"parent_id", index == 0 ? "" : "node-" + std::to_string((index - 1) / 4 * 4)},
        {"node_type", chapter ? "chapter" : "act"},
        {"title", "标题"},
        {"description", "描述"},
        {"order_index", index}};
    old_nodes.push_back(node);
    if (!chapter && index % 8 != 0) new_nodes.push_back(node);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(application::MacroMergeEngine(old_nodes, new_nodes).execute_diff());
  }
}
BENCHMARK(BM_MergeDiff2000)->Unit(benchmark::kMillisecond);

void BM_ReaderOverview2000(benchmark::State& state) {
  MacroBenchDatabase base("vellumor_bench_reader_overview");
  persistence::ReaderSimulationRepository readers(*base.db, kAssets);
  readers.ensure_table();
  for (int chapter = 1; chapter <= 2000; ++chapter) {
    readers.save("n1", chapter, 70.0, "medium", "平稳", json::object(), "[]");
  }
  for (auto _ : state) benchmark::DoNotOptimize(readers.list_by_novel("n1"));
}
BENCHMARK(BM_ReaderOverview2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
