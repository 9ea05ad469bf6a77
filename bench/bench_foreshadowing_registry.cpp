// The foreshadowing registry of a long book: 500 hooks and 200 subtext
// entries, loaded from and saved to a real database file (target < 20 ms
// each), and the T0 selection over the 500 hooks (target < 1 ms).

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/foreshadowing/foreshadowing_registry.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"

namespace {

using namespace vellumor;
using namespace vellumor::persistence;

// Sizes of the registry that all three benchmarks use.
constexpr int kHooks = 500;
constexpr int kEntries = 200;

domain::ForeshadowingRegistry big_registry() {
  domain::ForeshadowingRegistry registry("fr-n1", domain::NovelId("n1"));
  for (int i = 0; i < kHooks; ++i) {
    // Hooks are planted three chapters apart, from chapter 1 to 1498, so they spread over the
    // whole book.
    const int planted = 1 + i * 3;
    // Importance cycles through levels 1 to 4. Every third hook also names a resolve chapter 20
    // after its planting, as with i = 3: planted in 10, due in 30. The explicit std::optional<int>
    // gives both branches of the conditional a common type with std::nullopt.
    registry.register_(domain::Foreshadowing(
        "f" + std::to_string(i), planted,
        "第" + std::to_string(planted) + "章埋下的线索：旧城门下的铜铃",
        domain::importance_level_from_number(1 + i % 4), domain::ForeshadowingStatus::kPlanted,
        i % 3 == 0 ? std::optional<int>(planted + 20) : std::nullopt));
  }
  for (int i = 0; i < kEntries; ++i) {
    // Entries lie seven chapters apart, and each suggests resolving nine chapters after its own:
    // entry 0 goes from 1 to 10, entry 199 from 1394 to 1403. The character ids repeat after nine.
    registry.add_subtext_entry(
        domain::SubtextLedgerEntry({.id = "s" + std::to_string(i),
                                    .chapter = 1 + i * 7,
                                    .character_id = "c" + std::to_string(i % 9),
                                    .question = "她为何在雨夜独自出城？",
                                    .suggested_resolve_chapter = 10 + i * 7}));
  }
  return registry;
}

struct BenchDatabase {
  BenchDatabase() {
    // The folder name is fixed, so files left by a run that ended early are cleared before the
    // database is opened.
    std::filesystem::remove_all(folder);
    db = std::make_unique<DatabaseConnection>(
        (folder / "bench.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                            "infrastructure" / "persistence" / "database");
    db->get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db->get_connection().commit();
  }
  ~BenchDatabase() {
    db.reset();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "vellumor-bench-foreshadowing";
  std::unique_ptr<DatabaseConnection> db;
  // Members are set up before the constructor body runs, so the bypass already covers the first
  // insert. It then lasts for the whole benchmark, keeping the writes on this thread.
  SqliteWritesBypass bypass;
};

void BM_RegistrySave(benchmark::State& state) {
  BenchDatabase bench;
  SqliteForeshadowingRepository repository(*bench.db);
  const auto registry = big_registry();
  // The same registry is saved under the same ids each time, so only the first iteration meets an
  // empty database.
  for (auto _ : state) repository.save(registry);
}
BENCHMARK(BM_RegistrySave)->Unit(benchmark::kMillisecond);

void BM_RegistryLoad(benchmark::State& state) {
  BenchDatabase bench;
  SqliteForeshadowingRepository repository(*bench.db);
  // Saved once before timing, under the novel id that the loop asks for.
  repository.save(big_registry());
  for (auto _ : state) {
    auto registry = repository.get_by_novel_id(domain::NovelId("n1"));
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_RegistryLoad)->Unit(benchmark::kMillisecond);

void BM_T0Selection(benchmark::State& state) {
  const auto registry = big_registry();
  for (auto _ : state) {
    // At chapter 1200 the hooks f0 to f399 are already planted (f399 in 1198) and the last 100
    // still lie ahead, so the selection sees both kinds.
    auto selected = registry.get_t0_eligible_foreshadowings(1200);
    benchmark::DoNotOptimize(selected);
  }
}
BENCHMARK(BM_T0Selection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
