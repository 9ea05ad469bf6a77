// Trace store figures: one span insert; the trace list and the stage list of
// one novel among 100k spans of 200 novels; a 50-span timeline; and the bytes
// a span costs on disk, for a later retention decision (nothing is pruned).

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/infrastructure/sqlite_trace_store.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace {

using nlohmann::ordered_json;
using vellumor::engine::SqliteTraceStore;
using vellumor::persistence::DatabaseConnection;

// 100000 / 50 makes 2000 traces, so each of the 200 novels has ten traces and 500 spans. The ids
// asked for in the read benchmarks exist only while these numbers allow them.
constexpr int kNovels = 200;
constexpr int kSpans = 100000;
constexpr int kSpansPerTrace = 50;

// index % 6 and index % 2 share their parity, so entries 0, 2 and 4 are written as requests and 1,
// 3 and 5 as responses. The empty last entry leaves one span in six without a stage name.
const char* const kStages[] = {"pipeline.chapter.prose", "pipeline.chapter.voice",
                               "dag.anti_ai.detect",     "audit.chapter.review",
                               "memory.context.compile", ""};

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

// A span as the recorder writes it: hashes, previews and metadata, no full texts.
ordered_json span(int index) {
  // Fifty consecutive indexes share a trace and the next trace goes to the next novel, so the
  // spans of a novel are inserted in separate runs of 50. Index 50000 gives trace 1000 of novel 0,
  // stored as "trace-1000-0".
  const int trace = index / kSpansPerTrace;
  const int novel = trace % kNovels;
  char created[40];
  // Time advances one second per index, so the texts sort in insertion order until the day wraps
  // at 28, far beyond kSpans. Index 90061 gives day 02 at 01:01:01.061.
  std::snprintf(created, sizeof created, "2026-01-%02dT%02d:%02d:%02d.%03d+00:00",
                1 + index / 86400 % 28, index / 3600 % 24, index / 60 % 60, index % 60,
                index % 1000);
  return ordered_json{
      {"trace_id", "trace-" + std::to_string(trace) + "-" + std::to_string(novel)},
      {"novel_id", "novel-" + std::to_string(novel)},
      {"operation", "chapter.generate"},
      {"phase", index % 2 == 0 ? "llm_request" : "llm_response"},
      {"stage", kStages[index % 6]},
      {"stage_label", "正文撰写"},
      {"model", "gpt-4o-mini"},
      {"prompt_hash", "3f1c9a0b7e2d4c58"},
      {"prompt_preview", {{"system", "你是一位网文作者。"}, {"user", std::string(300, 'x')}}},
      {"response_preview",
       {{"text", "夜色深沉，城门口的灯笼在风里摇晃。" + std::string(200, 'y')}}},
      {"token_input", 1200},
      {"token_output", 800},
      {"latency_ms", 2300},
      {"metadata", {{"provider", "OpenAI"}, {"attempt", 1}}},
      {"created_at", created},
  };
}

struct BenchDatabase {
  BenchDatabase() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("vellumor-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<DatabaseConnection>((dir / "bench.db").string(), asset_dir());
  }
  ~BenchDatabase() {
    // The connection must close before its folder is deleted. The error_code overload below keeps
    // a failed delete from throwing out of the destructor.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<DatabaseConnection> db;
};

// 100k spans of 200 novels, written once per process in one transaction.
BenchDatabase& filled() {
  // The library may call a benchmark function several times to settle its iteration count; the
  // static limits the slow fill to the first call.
  static BenchDatabase* database = [] {
    auto* created = new BenchDatabase();
    SqliteTraceStore store(*created->db);
    for (int i = 0; i < kSpans; ++i) store.record_ai_span(span(i));
    return created;
  }();
  return *database;
}

void BM_RecordSpan(benchmark::State& state) {
  // A database of its own keeps these inserts out of filled(), whose row count the other figures
  // depend on.
  BenchDatabase database;
  SqliteTraceStore store(*database.db);
  int index = 0;
  for (auto _ : state) store.record_ai_span(span(index++));
  // Both files are measured while the connection is open, because SQLite normally removes the WAL
  // file when the last connection closes and file_size throws on a missing file.
  const auto size = std::filesystem::file_size(database.dir / "bench.db") +
                    std::filesystem::file_size(database.dir / "bench.db-wal");
  state.counters["spans"] = index;
  state.counters["db_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_RecordSpan)->Unit(benchmark::kMillisecond)->Iterations(2000);

void BM_BytesPerSpan(benchmark::State& state) {
  auto& database = filled();
  for (auto _ : state) {
    auto row = database.db->fetch_one(
        "SELECT page_count * page_size AS bytes FROM pragma_page_count(), pragma_page_size()");
    benchmark::DoNotOptimize(row);
    state.counters["bytes_per_span"] = (*row)["bytes"].get<double>() / kSpans;
  }
}
BENCHMARK(BM_BytesPerSpan)->Iterations(1);

void BM_ListAiTraces(benchmark::State& state) {
  SqliteTraceStore store(*filled().db);
  for (auto _ : state) benchmark::DoNotOptimize(store.list_ai_traces("novel-77"));
}
BENCHMARK(BM_ListAiTraces)->Unit(benchmark::kMillisecond);

void BM_ListAiStages(benchmark::State& state) {
  SqliteTraceStore store(*filled().db);
  for (auto _ : state) benchmark::DoNotOptimize(store.list_ai_stages("novel-77"));
}
BENCHMARK(BM_ListAiStages)->Unit(benchmark::kMillisecond);

void BM_Timeline50(benchmark::State& state) {
  SqliteTraceStore store(*filled().db);
  // Trace 1000 covers indexes 50000 to 50049, so the counter should read 50; another number means
  // the ids no longer match those made by span().
  std::size_t spans = 0;
  for (auto _ : state)
    spans = store
                .get_ai_timeline("trace-1000-" + std::to_string(1000 % kNovels),
                                 "novel-" + std::to_string(1000 % kNovels))
                .size();
  state.counters["spans"] = static_cast<double>(spans);
}
BENCHMARK(BM_Timeline50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
