// Provider calls on the request path: a repository over the cached database
// handle, a service with its stores, and a kept (once-per-process) object.
// None of them may run DDL or open a connection once the handle is warm.

#include <cstdlib>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "application/novels/chapter_service.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers.h"
#include "interfaces/container/providers/manuscript_providers.h"

namespace {

using namespace vellumor;

// A data folder of the benchmark's own, with the database opened once.
struct BenchData {
  BenchData() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() /
          ("vellumor-bench-providers-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    ::setenv("VELLUMOR_PROD_DATA_DIR", dir.string().c_str(), 1);
    paths::reset_data_dir_for_test();
    interfaces::providers::get_database();
  }
  ~BenchData() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

BenchData& data() {
  static BenchData instance;
  return instance;
}

void BM_RepositoryProvider(benchmark::State& state) {
  data();
  for (auto _ : state) benchmark::DoNotOptimize(interfaces::providers::get_chapter_repository());
}
BENCHMARK(BM_RepositoryProvider);

void BM_ServiceProvider(benchmark::State& state) {
  data();
  for (auto _ : state) benchmark::DoNotOptimize(&interfaces::providers::manuscript().chapters());
}
BENCHMARK(BM_ServiceProvider);

void BM_CachedProvider(benchmark::State& state) {
  data();
  for (auto _ : state)
    benchmark::DoNotOptimize(interfaces::providers::get_confluence_point_repository());
}
BENCHMARK(BM_CachedProvider);

}  // namespace

BENCHMARK_MAIN();
