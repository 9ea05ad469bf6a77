// Variable Hub figures: resolving one call of 50 input bindings whose values
// sit at three context levels (novel, chapter, beat) of a Hub holding 10k
// values, and one `set_value` (a new current version with its lineage).

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "application/ai/variables/variable_resolver.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

namespace {

using namespace vellumor;
using nlohmann::json;

// 10000 values over 50 novels and 50 keys leave four rows for each key of a novel.
constexpr int kHubValues = 10000;
constexpr int kBindings = 50;
constexpr int kNovels = 50;

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

// Levels are cumulative: level 2 of novel 7 gives "novel_id:n7|chapter_number:12|beat_index:3".
// The chapter and beat numbers must agree with the context passed in
// BM_Resolve50BindingsOn10kValues, or the deeper values are stored under keys that context does
// not describe.
std::string context_of(int novel, int level) {
  std::string key = "novel_id:n" + std::to_string(novel);
  if (level >= 1) key += "|chapter_number:12";
  if (level >= 2) key += "|beat_index:3";
  return key;
}

// A temp database whose Hub holds 10k current values over 50 novels; the
// bound keys of novel n7 are spread over its novel, chapter and beat keys.
struct BenchHub {
  BenchHub() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("vellumor-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db =
        std::make_unique<persistence::DatabaseConnection>((dir / "bench.db").string(), asset_dir());
    auto& connection = db->get_connection();
    // One explicit transaction spares the 10,000 inserts a commit each.
    connection.execute("BEGIN");
    for (int index = 0; index < kHubValues; ++index) {
      // The index is split like digits: novel changes fastest, then key, then version. Index 2657
      // gives novel 7, key 53 % 50 = 3 and version 2657 / 2500 + 1 = 2. Key 3 has level 3 % 3 = 0,
      // so it is stored under the plain novel key. Of the 50 keys, 17 fall on the novel level, 17
      // on the chapter level and 16 on the beat level.
      const int novel = index % kNovels;
      const int key_index = (index / kNovels) % kBindings;
      const std::string key = "chapter.fact_" + std::to_string(key_index);
      connection.execute(
          "INSERT INTO variable_values (id, variable_key, scope_level, scope_key, value_json, "
          "version_number, "
          "is_current) VALUES (?, ?, 'novel', ?, ?, ?, 1)",
          json::array({"v" + std::to_string(index), key, context_of(novel, key_index % 3),
                       json("第" + std::to_string(index) + "条事实").dump(),
                       index / (kNovels * kBindings) + 1}));
    }
    connection.commit();
    hub = std::make_unique<persistence::SqliteVariableHubRepository>(*db);
    std::vector<domain::VariableBinding> bindings;
    for (int index = 0; index < kBindings; ++index) {
      domain::VariableBinding binding;
      binding.alias = "fact_" + std::to_string(index);
      binding.variable_key = "chapter.fact_" + std::to_string(index);
      // Marking every binding as required makes an unresolved one show up in required_missing,
      // which the resolve benchmark checks.
      binding.required = true;
      bindings.push_back(std::move(binding));
    }
    // The set id has to equal definition.input_binding_set_id below, since that is how the
    // definition refers to these bindings.
    hub->set_bindings("bench:input:v1", "bench", bindings);
    definition.operation = "bench.resolve";
    definition.node_key = "bench";
    definition.input_binding_set_id = "bench:input:v1";
  }
  ~BenchHub() {
    // The repository was built on *db, so it is released first; the connection then closes before
    // the folder is deleted.
    hub.reset();
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
  std::unique_ptr<persistence::SqliteVariableHubRepository> hub;
  domain::InvocationDefinition definition;
};

BenchHub& bench_hub() {
  // Both benchmarks share this Hub, built on first use and destroyed at process exit. BM_SetValue
  // adds to it, but under "chapter.outline", which is not one of the bound keys.
  static BenchHub hub;
  return hub;
}

void BM_Resolve50BindingsOn10kValues(benchmark::State& state) {
  BenchHub& bench = bench_hub();
  application::VariableResolver resolver(*bench.hub);
  const json context{{"novel_id", "n7"}, {"chapter_number", 12}, {"beat_index", 3}};
  std::size_t missing = 0;
  for (auto _ : state) {
    // The empty object supplies no values directly, so the bound facts have to come from the Hub.
    auto plan = resolver.resolve(bench.definition, json::object(), context);
    missing = plan.required_missing.size();
    benchmark::DoNotOptimize(plan);
  }
  // Checked after the loop, on the last plan, so that a resolver that finds too little is reported
  // as an error and not as a fast timing.
  if (missing != 0) state.SkipWithError("bindings left unresolved");
  state.counters["bindings"] = kBindings;
}
BENCHMARK(BM_Resolve50BindingsOn10kValues)->Unit(benchmark::kMillisecond);

void BM_SetValue(benchmark::State& state) {
  BenchHub& bench = bench_hub();
  int sequence = 0;
  for (auto _ : state) {
    domain::VariableWrite write;
    write.key = "chapter.outline";
    // The growing sequence gives consecutive writes of a run different values, so none of them
    // repeats the value it replaces.
    write.value = "第" + std::to_string(++sequence) + "版";
    write.context_key = "novel_id:n7|chapter_number:12";
    write.source_session_id = "bench";
    write.lineage = {{"source", "bench"}};
    benchmark::DoNotOptimize(bench.hub->set_value(write));
  }
}
BENCHMARK(BM_SetValue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
