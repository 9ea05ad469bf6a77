// The worldline over a real file: a book of 2,000 chapters (about 3 million
// characters), 2,000 checkpoints and 2,000 evolution snapshots. Targets:
// a checkout to a checkpoint of branch "alt" under 60 ms wall and 20 ms CPU;
// the graph under 80 ms; a hard reset deleting the last 100 chapters (backups,
// deletions, side-data renumbering, one transaction) under 2 s with peak RSS
// growth under 32 MB (`peak_rss_growth_kb`); the renumber coordinator after
// one delete with 500 snapshots holding JSON state under 200 ms; RSS after
// 1,000 checkouts within 10 MB of RSS after 100 (`rss_growth_kb`).

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "application/novels/chapter_renumber/chapter_renumber_coordinator.h"
#include "application/worldline/unified_checkpoint_service.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

namespace {

using namespace vellumor;
using nlohmann::json;

constexpr int kChapters = 2000;
// Keep this at or below kChapters: checkpoint n, from the second on, points at chapter n, which
// must have been seeded.
constexpr int kCheckpoints = 2000;
constexpr int kSnapshots = 500;

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

// Finds the line that starts with `field`, which must include the colon, and reads the number
// after it. stol skips the leading blanks and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
// An absent field or an unreadable file gives 0.
long rss_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

std::string chapter_id(int number) { return fmt::format("wl-c{}", number); }

// Fills an empty database with one novel, "wl", and commits once after the last insert. The
// benchmarks rely on the ids made here: cp-1 as the reset target, cp-20 and cp-30 as checkpoints
// of branch "alt".
void seed(persistence::SqliteConnection& connection) {
  const auto run = [&](const std::string& sql, const json& params) {
    connection.execute(sql, params);
  };
  run("INSERT INTO novels (id, title) VALUES ('wl', 'bench')", json::array());
  json all = json::array();
  json kept = json::array();
  for (int number = 1; number <= kChapters; ++number) {
    run("INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, 'wl', ?, "
        "?, ?, 'completed')",
        json::array({chapter_id(number), number, fmt::format("第{}章", number),
                     std::string(500, 'x') + "正文正文正文"}));
    all.push_back(chapter_id(number));
    // Collects chapters 1 to 1,900. cp-1 stores this list, and BM_HardResetLast100 expects exactly
    // the other 100 to be deleted.
    if (number <= kChapters - 100) kept.push_back(chapter_id(number));
    run("INSERT INTO chapter_evolution_snapshots (snapshot_id, novel_id, branch_id, "
        "chapter_number, status, "
        "ending_state_json) VALUES (?, 'wl', 'main', ?, 'active', ?)",
        json::array(
            {fmt::format("ev-{}", number), number,
             R"({"scene":{"time_anchor":"黄昏","location":"渡口"},"characters":{"a":{"name":"林"}}})"}));
  }
  // Holds the id of the previous checkpoint, which links them all into one chain. It is empty only
  // for cp-1, whose parent_id is therefore stored as NULL.
  std::string parent;
  for (int index = 1; index <= kCheckpoints; ++index) {
    // Every tenth checkpoint belongs to "alt" (cp-10, cp-20, cp-30 and so on), yet its parent is
    // still the checkpoint just before it, so the chain crosses between branches.
    const bool alt = index % 10 == 0;
    const std::string id = fmt::format("cp-{}", index);
    // The reset target holds every chapter but the last 100; the rest hold a few.
    const json pointers = index == 1 ? kept : json::array({chapter_id(index)});
    // The index in created_at is padded to four digits so that text order matches creation order:
    // 0007 sorts before 0010, whereas 7 would sort after 10. A fifth digit would break this.
    run("INSERT INTO novel_checkpoints (id, novel_id, parent_id, branch_name, trigger_type, name, "
        "chapter_pointers, "
        "story_state, is_active, created_at) VALUES (?, 'wl', ?, ?, 'CHAPTER', ?, ?, ?, 1, ?)",
        json::array({id, parent.empty() ? json() : json(parent), alt ? "alt" : "main",
                     fmt::format("第{}章自动快照", index), pointers.dump(),
                     R"({"storylines":[{"id":"s1"}]})",
                     fmt::format("2026-01-01T00:{:04}", index)}));
    parent = id;
  }
  // After the loop `parent` is the last checkpoint, cp-2000, which becomes the head of main; alt
  // starts at its first checkpoint, cp-10.
  run("INSERT INTO novel_branches (id, novel_id, name, head_id, is_default, created_at) VALUES "
      "('b-main', 'wl', 'main', ?, 1, '2026'), ('b-alt', 'wl', 'alt', 'cp-10', 0, '2026')",
      json::array({parent}));
  // Each snapshot carries chapter numbers at different depths of its JSON. Over the 500 rows
  // `chapter` runs from 1 to 1,498, the nested `chapter_number` from 5 to 1,003 and
  // `planted_in_chapter` from 2 to 501.
  for (int index = 0; index < kSnapshots; ++index) {
    run("INSERT INTO novel_snapshots (id, novel_id, name, trigger_type, branch_name, created_at, "
        "graph_state, "
        "foreshadow_state) VALUES (?, 'wl', 's', 'MANUAL', 'main', '2026', ?, ?)",
        json::array({fmt::format("sn-{}", index),
                     json{{"chapter", index * 3 + 1},
                          {"nodes", json::array({json{{"chapter_number", index * 2 + 5}}})}}
                         .dump(),
                     json{{"planted_in_chapter", index + 2}}.dump()}));
  }
  connection.commit();
}

// Seeds one template database and hands out file copies of it, so a benchmark that changes its
// data cannot affect another and the slow seeding runs once. The destructor deletes the folder
// with all copies, so connections from open_copy must be gone by then.
struct SeededWorld {
  SeededWorld() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("vellumor-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    persistence::DatabaseConnection db((dir / "template.db").string(), asset_dir());
    seed(db.get_connection());
    // Closed before anyone copies template.db, because open_copy duplicates that one file and
    // would miss data still held by an open connection.
    db.close();
  }
  ~SeededWorld() {
    // Takes the error as a value, since an exception leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::unique_ptr<persistence::DatabaseConnection> open_copy(int run) const {
    const auto path = dir / fmt::format("run-{}.db", run);
    // The library may call a benchmark function again, and overwriting then restores the seeded
    // state. Benchmarks use different run numbers (1 to 4, and 11 upwards for the hard reset) so
    // that none replaces a file another has open.
    std::filesystem::copy_file(dir / "template.db", path,
                               std::filesystem::copy_options::overwrite_existing);
    return std::make_unique<persistence::DatabaseConnection>(path.string(), asset_dir());
  }
  std::filesystem::path dir;
};

// Seeding happens on the first call, whichever benchmark makes it. The callers reach it before
// their timed loop or while timing is paused, so its cost stays out of the results.
const SeededWorld& world() {
  static const SeededWorld seeded;
  return seeded;
}

// `ledger` may be null, as BM_Graph and BM_CheckoutMemory pass it. The service is given plain
// pointers, so callers declare the database and ledger first and the service last, which destroys
// it before them.
application::worldline::UnifiedCheckpointServiceImpl service_over(
    persistence::DatabaseConnection& db, domain::ForeshadowingRepository* ledger) {
  return application::worldline::UnifiedCheckpointServiceImpl({&db, ledger, {}});
}

void BM_CheckoutToAltBranch(benchmark::State& state) {
  persistence::SqliteWritesBypass direct;
  // Installs an in-process dictionary as the shared state for this benchmark. The call with
  // nullptr at the end takes it out again, so later benchmarks do not start with state left by
  // these checkouts.
  runtime::init_shared_state_repository(std::make_shared<runtime::LocalSharedDict>());
  auto db = world().open_copy(1);
  persistence::SqliteForeshadowingRepository ledger(*db);
  auto service = service_over(*db, &ledger);
  for (auto _ : state) benchmark::DoNotOptimize(service.checkout("wl", "cp-20"));
  runtime::init_shared_state_repository(nullptr);
}

void BM_Graph(benchmark::State& state) {
  auto db = world().open_copy(2);
  auto service = service_over(*db, nullptr);
  std::size_t nodes = 0;
  for (auto _ : state) nodes = service.get_checkpoint_graph("wl")["nodes"].size();
  state.counters["nodes"] = static_cast<double>(nodes);
}

// A reset uses up its database, so each iteration opens a new copy. Copying, opening, checking and
// deleting sit between PauseTiming and ResumeTiming, which leaves hard_reset as the measured work.
void BM_HardResetLast100(benchmark::State& state) {
  persistence::SqliteWritesBypass direct;
  int run = 10;
  long peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = world().open_copy(++run);
    persistence::SqliteForeshadowingRepository ledger(*db);
    auto service = service_over(*db, &ledger);
    // VmHWM is the highest resident size the process has reached and does not fall when memory is
    // freed. The difference therefore shows only growth beyond all earlier peaks, and is 0 when
    // the reset stays below one.
    const long before = rss_kb("VmHWM:");
    state.ResumeTiming();
    const auto result = service.hard_reset("wl", "cp-1");
    state.PauseTiming();
    peak_growth = std::max(peak_growth, rss_kb("VmHWM:") - before);
    // cp-1 keeps 1,900 of the 2,000 chapters. Any other count means the reset did different work,
    // so an error is reported in place of a timing.
    if (result.deleted_chapters != 100) state.SkipWithError("expected 100 deletions");
    // Ends the connection before its file is removed. Deleting each copy here keeps full databases
    // from piling up on disk.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove(world().dir / fmt::format("run-{}.db", run), ignored);
    // The timer has to run again before the pass ends, because the next one begins with
    // PauseTiming.
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_growth);
}

void BM_CoordinatorAfterOneDelete(benchmark::State& state) {
  persistence::SqliteWritesBypass direct;
  auto db = world().open_copy(3);
  auto ledger = std::make_shared<persistence::SqliteForeshadowingRepository>(*db);
  application::ChapterRenumberDefaults defaults;
  defaults.foreshadowing_repository = ledger;
  const auto coordinator =
      application::build_default_chapter_renumber_coordinator(*db, std::move(defaults));
  // Only the notification is timed; no chapter row is deleted here. The iterations share one
  // database and repeat the same number, so later calls see what earlier ones changed.
  for (auto _ : state) coordinator->on_chapter_deleted("wl", 1500);
  state.counters["snapshots"] = kSnapshots;
}

void BM_CheckoutMemory(benchmark::State& state) {
  persistence::SqliteWritesBypass direct;
  runtime::init_shared_state_repository(std::make_shared<runtime::LocalSharedDict>());
  auto db = world().open_copy(4);
  auto service = service_over(*db, nullptr);
  long after_100 = 0;
  long after_all = 0;
  for (auto _ : state) {
    for (int round = 1; round <= 1000; ++round) {
      // Alternating targets makes each checkout move to a different checkpoint: odd rounds go to
      // cp-30, even ones to cp-20.
      benchmark::DoNotOptimize(service.checkout("wl", round % 2 == 0 ? "cp-20" : "cp-30"));
      // The baseline is taken after 100 rounds, when one-time allocations such as caches have
      // mostly been made, so the difference points at growth per checkout. It can be negative if
      // memory is returned.
      if (round == 100) after_100 = rss_kb("VmRSS:");
    }
    after_all = rss_kb("VmRSS:");
  }
  state.counters["rss_growth_kb"] = static_cast<double>(after_all - after_100);
  runtime::init_shared_state_repository(nullptr);
}

}  // namespace

// Process CPU time includes work on other threads, and real time drives the reported timing, so
// both the wall and the CPU target can be read from one run.
BENCHMARK(BM_CheckoutToAltBranch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Graph)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_HardResetLast100)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CoordinatorAfterOneDelete)->Unit(benchmark::kMillisecond)->Iterations(5);
// One iteration is enough, as it already holds 1,000 checkouts; with more, the baseline would be
// taken anew in each.
BENCHMARK(BM_CheckoutMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
