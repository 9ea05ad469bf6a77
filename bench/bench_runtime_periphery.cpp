// Runtime housekeeping figures: durable-queue push/claim/complete cycles per
// second on a real database file, one metrics recording, one TTL-cache read.

#include <filesystem>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/persistence/queue/persistent_queue_v2.h"
#include "infrastructure/runtime/metrics/metrics_collector.h"
#include "infrastructure/runtime/resources/cache_resource.h"

namespace {

using namespace vellumor;

void BM_DurableQueueCycle(benchmark::State& state) {
  std::random_device random;
  // The random suffix gives each call its own queue file, so commands from another run are not
  // picked up.
  auto dir =
      std::filesystem::temp_directory_path() / ("vellumor-bench-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  {
    // The pool and queue live in this inner block, so they are released before the folder is
    // removed.
    auto pool = std::make_shared<persistence::SQLiteConnectionPool>((dir / "queue.db").string());
    pool->initialize();
    persistence::PersistentQueueV2 queue(pool);
    const nlohmann::json payload{{"novel_id", "n1"}, {"chapter_number", 7}};
    for (auto _ : state) {
      // Each cycle claims and acknowledges what it pushed, so pending commands do not pile up as
      // iterations grow.
      queue.push("update_chapter_status", payload);
      for (const auto& command : queue.pop(1)) queue.ack(command.command_id);
    }
    state.counters["cycles_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
  std::filesystem::remove_all(dir);
}
// Wall time also counts waiting on the disk, which CPU time would miss; the rate counter follows
// the same clock.
BENCHMARK(BM_DurableQueueCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MetricsRecord(benchmark::State& state) {
  runtime::MetricsCollector collector;
  // Climbs in steps of 0.001 until it passes 0.4, then returns to 0, so the recorded samples vary.
  double value = 0;
  for (auto _ : state)
    collector.record("api_response_time", value = value > 0.4 ? 0.0 : value + 0.001);
}
BENCHMARK(BM_MetricsRecord);

void BM_CacheGet(benchmark::State& state) {
  // The 1000 matches the number of keys written below and the modulus in the loop, so each read
  // asks for a key that was set. Building the key string is part of the timed work.
  runtime::CacheResource cache("shared_state", 1e9, 1000);
  for (int i = 0; i < 1000; ++i)
    cache.set("novel-" + std::to_string(i), {{"current_stage", "writing"}});
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.get("novel-" + std::to_string(i++ % 1000)));
}
BENCHMARK(BM_CacheGet);

}  // namespace

BENCHMARK_MAIN();
