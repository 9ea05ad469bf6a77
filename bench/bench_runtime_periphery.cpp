// Runtime housekeeping figures: one metrics recording, one TTL-cache read.

#include <memory>

#include <benchmark/benchmark.h>

#include "infrastructure/runtime/metrics/metrics_collector.h"
#include "infrastructure/runtime/resources/cache_resource.h"

namespace {

using namespace vellumor;

void BM_MetricsRecord(benchmark::State& state) {
  runtime::MetricsCollector collector;
  double value = 0;
  for (auto _ : state) collector.record("api_response_time", value = value > 0.4 ? 0.0 : value + 0.001);
}
BENCHMARK(BM_MetricsRecord);

void BM_CacheGet(benchmark::State& state) {
  runtime::CacheResource cache("shared_state", 1e9, 1000);
  for (int i = 0; i < 1000; ++i) cache.set("novel-" + std::to_string(i), {{"current_stage", "writing"}});
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.get("novel-" + std::to_string(i++ % 1000)));
}
BENCHMARK(BM_CacheGet);

}  // namespace

BENCHMARK_MAIN();
