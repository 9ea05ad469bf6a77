// The ledger and the chapter-state services over a real database file:
// the ledger list of a registry with 500 hooks and 500 entries (target
// < 20 ms), an entity's state over 20000 events (target < 30 ms), applying a
// 50-item chapter state (target < 50 ms), and 20 concurrent ledger creates,
// whose kept count is reported (it must be 20).

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "application/analysis/foreshadow_ledger_service.h"
#include "application/analysis/narrative_entity_state_service.h"
#include "application/analysis/state_updater.h"
#include "application/knowledge/knowledge_service.h"
#include "common/ids/ids.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"

namespace {

using namespace vellumor;
using namespace vellumor::persistence;
using Json = nlohmann::json;

// Owns one temporary folder and the database file inside it for the length of a benchmark. Each
// benchmark passes its own folder name and builds this outside the timed loop, so opening and
// cleaning up are not measured.
struct BenchDatabase {
  explicit BenchDatabase(const char* name) : folder(std::filesystem::temp_directory_path() / name) {
    // A folder left by an interrupted run has the same fixed name, so it is deleted first;
    // otherwise the benchmark would start on old rows.
    std::filesystem::remove_all(folder);
    db = std::make_unique<DatabaseConnection>(
        (folder / "bench.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                            "infrastructure" / "persistence" / "database");
    // The novel that the ledger, entity and chapter calls below refer to as "n1". It is committed
    // here, before any repository is built on the database.
    db->get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db->get_connection().commit();
  }
  ~BenchDatabase() {
    // The database is closed before its folder is deleted. Left to member destruction, it would
    // close only after this body had run, with its files already removed.
    db.reset();
    std::filesystem::remove_all(folder);
  }
  // Declared before db, so it is in force when the constructor makes its first insert and is
  // released only after the database has gone.
  SqliteWritesBypass bypass;
  std::filesystem::path folder;
  std::unique_ptr<DatabaseConnection> db;
};

// Adds 500 hooks and 500 subtext entries inside a single change callback, so the repository is
// asked to change the registry once, not a thousand times.
void fill_ledger(SqliteForeshadowingRepository& repository) {
  repository.change(domain::NovelId("n1"), [](domain::ForeshadowingRegistry& registry) {
    for (int i = 0; i < 500; ++i) {
      // Hook i is planted in chapter 1 + i, and its importance cycles through 1 to 4: i = 0 gives
      // 1, i = 3 gives 4 and i = 4 gives 1 again.
      registry.register_(domain::Foreshadowing("f" + std::to_string(i), 1 + i, "旧城门下的铜铃",
                                               domain::importance_level_from_number(1 + i % 4)));
      domain::SubtextLedgerEntry::Fields fields;
      fields.id = "s" + std::to_string(i);
      fields.chapter = 1 + i;
      fields.character_id = "林舟";
      fields.question = "她为何在雨夜独自出城？";
      registry.add_subtext_entry(domain::SubtextLedgerEntry(fields));
    }
  });
}

void BM_LedgerList(benchmark::State& state) {
  BenchDatabase bench("vellumor-bench-ledger-list");
  SqliteForeshadowingRepository repository(*bench.db);
  fill_ledger(repository);
  application::ForeshadowLedgerServiceImpl ledger(repository);
  // The registry was filled before the loop and is not changed in it, so each pass lists the same
  // 1000 items.
  for (auto _ : state) benchmark::DoNotOptimize(ledger.list("n1", std::nullopt));
}
BENCHMARK(BM_LedgerList)->Unit(benchmark::kMillisecond);

// Measures how long it takes to derive an entity's state from a long event history, half of which
// belongs to another entity.
void BM_EntityStateOver20000Events(benchmark::State& state) {
  BenchDatabase bench("vellumor-bench-entity-state");
  SqliteEntityBaseRepository entities(*bench.db);
  SqliteNarrativeEventRepository events(*bench.db);
  // The generated id is kept because the event mutations below must name it; the base state starts
  // with the mood "calm".
  const std::string id = entities.create("n1", "character", "林舟", Json{{"mood", "calm"}});
  // One transaction holds all the inserts, so the setup does not pay for a commit per row.
  bench.db->transaction([&](StatementExecutor& executor) {
    for (int i = 0; i < 20000; ++i) {
      // Ten events fall in each chapter: i = 0 to 9 go to chapter 1 and i = 19999 goes to chapter
      // 2000. Odd i names the measured entity and even i names "other", so 10000 events apply.
      // Each adds a different mood value, such as "m1" and then "m3".
      executor.execute(
          "INSERT INTO narrative_events (event_id, novel_id, chapter_number, mutations) VALUES (?, "
          "'n1', ?, ?)",
          Json::array({ids::uuid4(), 1 + i / 10,
                       Json::array({{{"entity_id", i % 2 ? id : "other"},
                                     {"attribute", "mood"},
                                     {"action", "add"},
                                     {"value", "m" + std::to_string(i)}}})
                           .dump()}));
    }
  });
  application::NarrativeEntityStateServiceImpl service(entities, events);
  // Chapter 2000 is the last one with events, so the whole history lies within the range asked
  // for.
  for (auto _ : state) benchmark::DoNotOptimize(service.get_state(id, 2000));
}
BENCHMARK(BM_EntityStateOver20000Events)->Unit(benchmark::kMillisecond);

void BM_ApplyFiftyItemState(benchmark::State& state) {
  BenchDatabase bench("vellumor-bench-state-apply");
  SqliteBibleRepository bibles(*bench.db);
  SqliteForeshadowingRepository foreshadowing(*bench.db);
  SqliteTimelineRepository timeline(*bench.db);
  SqliteStorylineRepository storylines(*bench.db);
  SqliteKnowledgeRepository knowledge_store(*bench.db);
  application::KnowledgeService knowledge(knowledge_store);
  bibles.save(domain::bible::Bible("b1", domain::NovelId("n1")));
  application::StateUpdaterImpl updater(
      {&bibles, &foreshadowing, &timeline, &storylines, &knowledge, nullptr, {}});
  domain::ChapterState chapter_state;
  // Ten rounds fill five lists with one item each, which makes the 50 items.
  for (int i = 0; i < 10; ++i) {
    chapter_state.foreshadowing_planted.push_back(
        {{"description", "伏笔" + std::to_string(i)}, {"importance", "high"}});
    chapter_state.events.push_back({{"description", "事件" + std::to_string(i)}});
    chapter_state.timeline_events.push_back(
        {{"event", "时间" + std::to_string(i)}, {"timestamp", "三日后"}});
    chapter_state.new_storylines.push_back({{"name", "线" + std::to_string(i)}});
    chapter_state.character_actions.push_back({{"character_id", "林舟"}, {"action", "行动"}});
  }
  // Each pass applies the same items under the next chapter number, so the 20 fixed iterations
  // cover chapters 1 to 20.
  int chapter = 1;
  for (auto _ : state) updater.update_from_chapter("n1", chapter++, chapter_state);
}
BENCHMARK(BM_ApplyFiftyItemState)->Unit(benchmark::kMillisecond)->Iterations(20);

// Reported, not timed: every one of 20 creates at once must be kept.
void BM_TwentyConcurrentCreates(benchmark::State& state) {
  BenchDatabase bench("vellumor-bench-ledger-concurrent");
  std::size_t kept = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 20; ++t) {
      // The thread number t is captured by value because the loop changes it while earlier threads
      // run. The rest is captured by reference, which holds because the threads are joined before
      // those variables go out of scope.
      threads.emplace_back([&, t] {
        SqliteForeshadowingRepository repository(*bench.db);
        application::ForeshadowLedgerServiceImpl ledger(repository);
        application::ports::LedgerEntryDraft draft;
        // The thread number at the end gives the 20 drafts of a round different ids, from "-0" to
        // "-19".
        draft.entry_id = "fsw-" + std::to_string(state.iterations()) + "-" + std::to_string(t);
        draft.character_id = "林舟";
        draft.question = "谁敲的钟？";
        ledger.create("n1", draft);
      });
    }
    // The count below is meaningful only once every create has returned.
    for (auto& thread : threads) thread.join();
    SqliteForeshadowingRepository repository(*bench.db);
    kept = repository.get_by_novel_id(domain::NovelId("n1"))->subtext_entries().size();
  }
  state.counters["entries_kept_of_last_round_total"] = static_cast<double>(kept);
}
// With a single round on a fresh database, the reported count can be compared directly with the 20
// creates attempted.
BENCHMARK(BM_TwentyConcurrentCreates)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
