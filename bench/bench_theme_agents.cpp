// The genre theme agents on the chapter path. Budgets: the agent of a Chinese
// genre label < 5 µs; the themed context step's agent work with the 77 theme
// nodes in the registry cache < 200 µs; a chapter's audit criteria < 20 µs;
// the beat enhancement over a 2,000-character outline < 50 µs; seeding the
// theme nodes with the built-in library into a fresh data folder < 200 ms
// (once per data folder).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "application/chapter_craft/theme/theme_integrator.h"
#include "engine/pipelines/theme_enrichment.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace {

namespace fs = std::filesystem;
namespace engine = vellumor::application::chapter_craft;
namespace persistence = vellumor::persistence;
namespace prompts = vellumor::infrastructure::prompts;

// Both paths point into the source tree fixed at build time, so the benchmarks that open a
// database need that tree to be present when they run.
const fs::path kPackages = fs::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages";
const fs::path kAssets =
    fs::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" / "database";

// Picks a random folder name and removes the folder at the end; the constructor itself creates
// nothing on disk. It must be declared before the database that uses it, so that the database is
// closed before the files are deleted.
struct DataFolder {
  DataFolder()
      : root(fs::temp_directory_path() /
             ("vellumor-bench-theme-" + std::to_string(std::random_device()()))) {}
  ~DataFolder() {
    // A failed removal is ignored, because a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::string db_path() const { return (root / "data" / "vellumor.db").string(); }
  fs::path root;
};

std::string long_outline() {
  // About 2,000 characters of an ordinary chapter outline without fight words
  // until its end, so every keyword is searched over the whole text.
  const std::string sentence =
      "清晨的山门云雾缭绕，弟子们排成长队领取月例，执事低声议论着新来的外门弟子。";
  // The limit is in bytes. The sentence takes 111 bytes, so 55 copies give 6105 bytes, or 2035
  // characters, before the closing fight sentence is added.
  std::string outline;
  while (outline.size() < 6000) outline += sentence;
  return outline + "傍晚宿敌上门挑衅。";
}

void BM_AgentFromChineseLabel(benchmark::State& state) {
  // The callback answers without a database, so the loop times the lookup of the label alone.
  engine::GenreThemeAgentRegistry registry(
      [](const std::string&, const std::string&) { return std::string(); });
  registry.auto_discover();
  for (auto _ : state) benchmark::DoNotOptimize(registry.get("综合言情 / 都市言情·甜宠"));
}
BENCHMARK(BM_AgentFromChineseLabel)->Unit(benchmark::kMicrosecond);

void BM_ThemedContextStepAgentWork(benchmark::State& state) {
  DataFolder folder;
  persistence::DatabaseConnection db(folder.db_path(), kAssets);
  persistence::SqliteWritesBypass direct;
  prompts::PromptManager manager(&db, kPackages);
  prompts::PromptRegistry registry(&manager);
  // The callback holds the prompt registry by reference, and that registry was given the manager,
  // which was given the database. The declarations follow this order so that each object outlives
  // the ones that depend on it.
  engine::GenreThemeAgentRegistry agents([&](const std::string& genre, const std::string& method) {
    return registry.get_theme_directives(genre, method);
  });
  agents.auto_discover();
  // Asks for every pair of theme key and method once, so the directives are already in the
  // registry's cache when timing starts.
  for (const auto& key : agents.registered_keys()) {
    for (const auto& method : engine::theme_node_methods())
      registry.get_theme_directives(key, method);
  }
  const auto agent = agents.get("玄幻 / 高武世界");
  const vellumor::engine::pipelines::ThemeChapter chapter{"bench", 12,
                                                          "宗门大比之日，林舟与宿敌对决。"};
  const std::string base(8000, 'x');
  for (auto _ : state) {
    // The call appends to the string it is given, so each pass starts from a fresh copy; otherwise
    // the context would grow from pass to pass. Copying the 8000 bytes is part of the measured
    // time.
    std::string context = base;
    vellumor::engine::pipelines::append_theme_context(*agent, chapter, context);
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_ThemedContextStepAgentWork)->Unit(benchmark::kMicrosecond);

void BM_AuditCriteria(benchmark::State& state) {
  engine::GenreThemeAgentRegistry agents(
      [](const std::string&, const std::string&) { return std::string(); });
  agents.auto_discover();
  const auto agent = agents.get("xuanhuan");
  const std::string outline = long_outline();
  // The outline has its fight words only in the last sentence, so a search for them has to cross
  // the whole text.
  for (auto _ : state) benchmark::DoNotOptimize(agent->get_audit_criteria(12, outline));
}
BENCHMARK(BM_AuditCriteria)->Unit(benchmark::kMicrosecond);

void BM_BeatEnhancementOverLongOutline(benchmark::State& state) {
  auto agents = std::make_shared<engine::GenreThemeAgentRegistry>(
      [](const std::string&, const std::string&) { return std::string(); });
  agents->auto_discover();
  engine::ThemeIntegrator integrator(agents);
  // The genre is chosen before the loop, so selecting the agent is not part of the enhancement's
  // time.
  integrator.initialize(std::string_view("romance"));
  const std::string outline = long_outline();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        integrator.build_beat_enhancement("两人在雨中重逢", "emotion", 12, outline));
  }
}
BENCHMARK(BM_BeatEnhancementOverLongOutline)->Unit(benchmark::kMicrosecond);

// Seeding needs an empty data folder each time, so every pass creates a new one and keeps the
// timer stopped for everything but the seeding call.
void BM_SeedFreshLibrary(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      DataFolder folder;
      persistence::DatabaseConnection db(folder.db_path(), kAssets);
      persistence::SqliteWritesBypass direct;
      prompts::PromptManager manager(&db, kPackages);
      state.ResumeTiming();
      // The only call made while the timer runs.
      manager.ensure_seeded();
      state.PauseTiming();
    }
    // The inner block has ended by now, so the manager, the database and the folder were torn down
    // with the timer stopped. It is restarted here because the next pass begins by pausing it.
    state.ResumeTiming();
  }
}
// A small fixed count limits how often the untimed setup and removal are repeated.
BENCHMARK(BM_SeedFreshLibrary)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
