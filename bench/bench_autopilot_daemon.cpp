// One autopilot daemon pass over 100 books of 2,000 chapters each, on a real
// file: all running and waiting for review without auto-approve (the pass
// reads each novel's own columns once and no chapter row; target < 20 ms
// CPU), and all stopped (target < 2 ms). Queued writes are counted, not run.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/runtime/autopilot/engine_daemon.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace {

using namespace vellumor;
using nlohmann::json;

// One library holds 100 × 2,000 = 200,000 chapter rows, and each status passed to library() gets a
// library of its own.
constexpr int kBooks = 100;
constexpr int kChapters = 2000;

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

struct Library {
  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
};

// Builds the library for a status once and hands out the same one afterwards. Google Benchmark may
// call a benchmark function several times while it settles on an iteration count, so without the
// map each call would repeat the fill. References stay valid because std::map never moves its
// entries.
Library& library(const char* status) {
  static std::map<std::string, Library> libraries;
  auto found = libraries.find(status);
  if (found != libraries.end()) return found->second;
  Library& made = libraries[status];
  // The status keeps the two libraries apart, and the process id keeps concurrent runs apart.
  made.dir = std::filesystem::temp_directory_path() /
             fmt::format("vellumor-bench-autopilot-{}-{}", status, ::getpid());
  std::filesystem::create_directories(made.dir);
  made.db = std::make_unique<persistence::DatabaseConnection>((made.dir / "vellumor.db").string(),
                                                              asset_dir());
  auto& connection = made.db->get_connection();
  // All 200,100 inserts share one transaction and so one commit at the end.
  connection.execute("BEGIN", json::array());
  for (int book = 0; book < kBooks; ++book) {
    const std::string id = fmt::format("n{}", book);
    connection.execute(
        "INSERT INTO novels (id, title, autopilot_status, current_stage) VALUES (?, 'bench', ?, "
        "'paused_for_review')",
        json::array({id, status}));
    for (int number = 1; number <= kChapters; ++number) {
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, status, content) VALUES (?, ?, ?, "
          "'completed', ?)",
          json::array({fmt::format("{}-c{}", id, number), id, number, std::string(200, 'x')}));
    }
  }
  connection.execute("COMMIT", json::array());
  return made;
}

// The library and the daemon are set up before the timed loop, so only listing the active books
// and processing them is measured. The same daemon serves all iterations of a run.
void run_pass(benchmark::State& state, const char* status) {
  Library& books = library(status);
  engine::autopilot::DaemonHostIo io;
  io.database = books.db.get();
  io.shared_dict = std::make_shared<runtime::LocalSharedDict>();
  long long queued = 0;
  // Returning true reports the command as accepted, though it is only counted; queued must outlive
  // the daemon because the lambda holds a reference to it.
  io.push_command = [&queued](std::string_view, const json&) {
    ++queued;
    return true;
  };
  engine::autopilot::DaemonDependencies deps;
  deps.use_story_pipeline_for_writing = true;
  engine::autopilot::EngineDaemon daemon(
      deps, std::make_shared<persistence::SqliteNovelRepository>(*books.db), nullptr, io);
  long long processed = 0;
  for (auto _ : state) {
    for (const auto& id : daemon.get_active_novels()) {
      daemon.process_novel(id);
      ++processed;
    }
  }
  // kAvgIterations divides by the iteration count: 5,000 books processed over 50 iterations shows
  // as 100. queued_writes below is not divided, so it grows with the iterations.
  state.counters["books_per_pass"] =
      benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kAvgIterations);
  state.counters["queued_writes"] = static_cast<double>(queued);
}

void BM_PassOverBooksWaitingForReview(benchmark::State& state) { run_pass(state, "running"); }
void BM_PassOverStoppedBooks(benchmark::State& state) { run_pass(state, "stopped"); }

// Process CPU time includes the work of other threads in the process, not just the benchmark's
// own.
BENCHMARK(BM_PassOverBooksWaitingForReview)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_PassOverStoppedBooks)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
