// Database figures: queued single-statement commands per second, the time of
// a 300-statement transaction batch, and how long the periodic checkpoint
// stalls the writer while another thread reads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/queue/persistence_queue.h"

namespace {

using namespace vellumor::persistence;
using nlohmann::json;

// Found from the source root that the build passes in as a macro, so the benchmark can be started
// from any working directory.
std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

// A fresh database in a temp folder with one novel, removed afterwards.
struct BenchDatabase {
  BenchDatabase() {
    // A random folder name gives each instance its own database, including several within one
    // process.
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("vellumor-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<DatabaseConnection>((dir / "bench.db").string(), asset_dir());
    auto& connection = db->get_connection();
    connection.execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    // Committed at once so that other connections can see the novel that the later rows refer to
    // as 'n1'.
    connection.commit();
  }
  ~BenchDatabase() {
    // The connection is closed before its files are deleted. The error code overload keeps a
    // failed removal from throwing, which in a destructor would end the process.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<DatabaseConnection> db;
};

// The process queue consuming into `db` while the benchmark runs.
struct RunningConsumer {
  // The queue is one shared object held by reference, while the handlers work on the given
  // database. Declare this after the BenchDatabase it uses, so that the consumer stops before the
  // database goes away.
  explicit RunningConsumer(DatabaseConnection& db) : queue(get_persistence_queue()) {
    local = queue.initialize();
    // Handlers are registered before the consumer starts, so no command can be taken up without
    // one.
    register_persistence_handlers(queue, db);
    queue.start_consumer();
  }
  ~RunningConsumer() { queue.stop_consumer(); }
  // Polls until nothing is outstanding, giving up its time slice between looks. A missing count is
  // taken as zero and ends the wait.
  void wait_drained() const {
    while (local->outstanding().value_or(0) > 0) std::this_thread::yield();
  }
  PersistenceQueue& queue;
  std::shared_ptr<LocalCommandQueue> local;
};

void BM_QueuedSingleStatementCommands(benchmark::State& state) {
  BenchDatabase bench;
  RunningConsumer consumer(*bench.db);
  const int batch = static_cast<int>(state.range(0));
  // Runs on across iterations to keep the ids unique: the second iteration of 1,000 starts at
  // d1001.
  long long next_id = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      ++next_id;
      bench.db->execute(
          "INSERT INTO chapter_drafts (id, novel_id, chapter_number, content) VALUES (?, 'n1', ?, "
          "?)",
          json::array({fmt::format("d{}", next_id), next_id, "草稿正文"}));
    }
    // Inside the timed loop, so the figure covers the commands being carried out and not just
    // handed to the queue.
    consumer.wait_drained();
  }
  // Total commands divided by elapsed time. UseRealTime makes that wall-clock time; the CPU time
  // of this thread would leave out the consumer's work.
  state.counters["commands_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueuedSingleStatementCommands)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TransactionBatch300(benchmark::State& state) {
  BenchDatabase bench;
  RunningConsumer consumer(*bench.db);
  long long next_id = 0;
  for (auto _ : state) {
    // All 300 inserts go through the one executor passed in, so they form a single transaction.
    // The ids continue from one iteration to the next, d301 opening the second.
    bench.db->transaction_and_wait([&](StatementExecutor& tx) {
      for (int i = 0; i < 300; ++i) {
        ++next_id;
        tx.execute(
            "INSERT INTO chapter_drafts (id, novel_id, chapter_number, content) VALUES (?, 'n1', "
            "?, ?)",
            json::array({fmt::format("d{}", next_id), next_id, "草稿正文"}));
      }
    });
  }
}
BENCHMARK(BM_TransactionBatch300)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times every write that lands on the checkpoint (each 20th) while a reader
// keeps querying; reports the 99th percentile.
void BM_CheckpointStallUnderReader(benchmark::State& state) {
  // The 2,000 rows hold 2,000 bytes of content each, about 4 MB, which gives the reader's LENGTH
  // query real work on every pass.
  BenchDatabase bench;
  for (int i = 1; i <= 2000; ++i) {
    bench.db->get_connection().execute(
        "INSERT INTO chapters (id, novel_id, number, content) VALUES (?, 'n1', ?, ?)",
        json::array({fmt::format("c{}", i), i, std::string(2000, 'x')}));
  }
  bench.db->get_connection().commit();
  std::atomic<bool> stop{false};
  // Reads in a tight loop until told to stop. The lambda uses bench and stop by reference, so the
  // thread has to be joined before either goes out of scope.
  std::thread reader([&] {
    while (!stop.load())
      bench.db->fetch_all("SELECT number, LENGTH(content) FROM chapters WHERE novel_id = 'n1'");
  });
  SqliteWritesBypass direct;  // this thread writes and checkpoints itself
  std::vector<double> stalls_ms;
  long long value = 0;
  for (auto _ : state) {
    // One iteration makes exactly one checkpoint interval of commits, so the checkpoint falls on
    // the same value of i each time. Another bench.db->commit() in this loop would shift it away
    // from the sample taken below.
    for (int i = 0; i < DatabaseConnection::kWalCheckpointInterval; ++i) {
      bench.db->execute("UPDATE chapters SET word_count = ? WHERE id = 'c1'",
                        json::array({++value}));
      // The clock starts after the UPDATE, so a sample holds the commit alone.
      const auto started = std::chrono::steady_clock::now();
      bench.db->commit();
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      if (i == DatabaseConnection::kWalCheckpointInterval - 1) stalls_ms.push_back(ms);
    }
  }
  stop = true;
  reader.join();
  std::sort(stalls_ms.begin(), stalls_ms.end());
  // Picks a sorted sample by rounding the position down, without interpolating. With 300 samples,
  // 0.99 * 299 = 296.01 gives index 296 and 0.50 gives index 149. An empty list gives 0.
  const auto at = [&](double q) {
    return stalls_ms.empty()
               ? 0.0
               : stalls_ms[static_cast<std::size_t>(q * static_cast<double>(stalls_ms.size() - 1))];
  };
  state.counters["stall_p50_ms"] = at(0.50);
  state.counters["stall_p99_ms"] = at(0.99);
  // Reported beside the stalls to show that checkpoints really took place during the run.
  state.counters["checkpoints_done"] = static_cast<double>(bench.db->checkpoints_run());
}
// Each iteration adds one sample, so the fixed count yields 300 of them and keeps the percentiles
// comparable between runs.
BENCHMARK(BM_CheckpointStallUnderReader)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
