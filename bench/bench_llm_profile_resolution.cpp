// Per-call work of the dynamic model service before a provider is called:
// reading the active profile from a real database file (three small queries,
// a sealed key opened) and finding the cached provider. Target: under 0.5 ms.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>

#include "application/llm_control/llm_control_service.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/llm/secrets/secret_box.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace {

using namespace vellumor;
namespace fs = std::filesystem;

// Holds a real database file in a temp folder of its own; the random number in the folder's name
// keeps runs from sharing data.
struct Fixture {
  Fixture()
      : folder(fs::temp_directory_path() /
               ("vellumor-bench-" + std::to_string(std::random_device()()))),
        database((folder / "vellumor.db").string(), fs::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                                        "infrastructure" / "persistence" /
                                                        "database"),
        box(folder / "secret.key"),
        service(database, box) {
    llm::LLMControlConfig config;
    // Ids run from p0 to p4, each with its own key and model, so resolving has to pick one profile
    // out of five.
    for (int index = 0; index < 5; ++index) {
      llm::LLMProfile profile;
      profile.id = "p" + std::to_string(index);
      profile.name = "配置 " + std::to_string(index);
      profile.api_key = "sk-bench-key-" + std::to_string(index);
      profile.model = "model-" + std::to_string(index);
      profile.extra_headers = {{"X-Trace", "1"}};
      config.profiles.push_back(profile);
    }
    // p2 is the profile made at index 2, neither first nor last in the list.
    config.active_profile_id = "p2";
    service.save_config(config);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Members are built in this order: the database and the box take paths under folder, and the
  // service takes both, so keep folder first and service last.
  fs::path folder;
  persistence::DatabaseConnection database;
  llm::SecretBox box;
  application::LLMControlService service;
};

// Built on the first call and shared by both benchmarks, which call it before their loops, so the
// seeding is not timed.
Fixture& fixture() {
  static Fixture* instance = new Fixture();
  return *instance;
}

void BM_ResolveActiveProfile(benchmark::State& state) {
  auto& service = fixture().service;
  for (auto _ : state) benchmark::DoNotOptimize(service.resolve_active_profile());
}
// In this unit the 0.5 ms target reads as 500.
BENCHMARK(BM_ResolveActiveProfile)->Unit(benchmark::kMicrosecond);

// The factory and service outlive the loop's iterations, so a provider cached by one call can
// serve the next. No untimed call comes first: the first resolve is timed too.
void BM_ResolveProviderCacheHit(benchmark::State& state) {
  llm::LLMProviderFactory factory(fixture().service);
  llm::TraceRecorder recorder(nullptr, /*enabled=*/false);
  llm::DynamicLLMService dynamic(factory, &recorder);
  for (auto _ : state) benchmark::DoNotOptimize(dynamic.resolve_provider());
}
BENCHMARK(BM_ResolveProviderCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
