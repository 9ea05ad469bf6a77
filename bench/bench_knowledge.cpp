// The story knowledge of a long book: 20,000 facts with tags, attributes and
// extra chapters. Targets: whole-knowledge load under 150 ms (one query per
// table), the recall queries of context assembly under 5 ms each, replacing
// 5,000 facts under 300 ms, and one summary, one chapter's micro beats or one
// fact written at most 5 ms of CPU each.

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/knowledge/knowledge_service.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace {

using namespace vellumor::persistence;
using nlohmann::json;

// Built from the source folder, so the benchmark does not depend on the directory it is started
// from.
std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

// Each field follows from the index, so runs are repeatable. Fact 12345 joins character 345 to
// character 352, is hostile because 12345 divides by 3, and has chapter 346 with 347 as related.
// The object lies seven places on, modulo 500, so no fact links a character to itself. In the JSON
// braces a single value becomes a one-element array, while a pair led by a string becomes an
// object member.
json facts(int count) {
  json list = json::array();
  for (int index = 0; index < count; ++index) {
    list.push_back({{"id", fmt::format("f-{:05d}", index)},
                    {"subject", fmt::format("角色{}", index % 500)},
                    {"subject_entity_id", fmt::format("char-{}", index % 500)},
                    {"predicate", index % 3 == 0 ? "敌对" : "同盟"},
                    {"object", fmt::format("角色{}", (index + 7) % 500)},
                    {"object_entity_id", fmt::format("char-{}", (index + 7) % 500)},
                    {"chapter_id", 1 + index % 1500},
                    {"description", "两人在宗门大比中结下的恩怨，此后屡有交锋"},
                    {"related_chapters", {1 + (index + 1) % 1500}},
                    {"tags", {"主线"}},
                    {"attributes", {{"强度", "高"}}},
                    {"confidence", 0.8}});
  }
  return list;
}

// A database of its own for each benchmark call, holding one novel, "n1", and the wanted number of
// facts. The write bypass made in the constructor ends with it, so a benchmark that writes has to
// create its own.
struct BenchDatabase {
  explicit BenchDatabase(int fact_count) {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() /
          ("vellumor-bench-knowledge-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<DatabaseConnection>((dir / "vellumor.db").string(), asset_dir());
    // The novel is inserted and committed before the facts, which are stored under its id.
    db->get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db->get_connection().commit();
    SqliteWritesBypass direct_writes;
    SqliteKnowledgeRepository(*db).save_all("n1", {{"facts", facts(fact_count)}});
  }
  ~BenchDatabase() {
    // Closes the database before the folder goes. Members are destroyed only after the
    // destructor's body, so without this the file would still be open during the removal.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<DatabaseConnection> db;
};

void BM_KnowledgeLoad20k(benchmark::State& state) {
  BenchDatabase bench(20000);
  SqliteKnowledgeRepository repository(*bench.db);
  for (auto _ : state) benchmark::DoNotOptimize(repository.get_by_novel_id("n1"));
  state.counters["facts"] = 20000;
}
BENCHMARK(BM_KnowledgeLoad20k)->Unit(benchmark::kMillisecond);

void BM_RecallQueries20k(benchmark::State& state) {
  BenchDatabase bench(20000);
  SqliteTripleRepository repository(*bench.db);
  // The argument picks the query, 0 to 3 as registered below; 3 falls to the default. The label
  // after the loop repeats this mapping and must change with it.
  const int query = static_cast<int>(state.range(0));
  for (auto _ : state) {
    switch (query) {
      case 0:
        benchmark::DoNotOptimize(
            repository.get_by_entity_ids_sync("n1", {"char-1", "char-2", "char-3"}));
        break;
      case 1:
        // Among the 20,000 facts, character 9 is the subject of 14 hostile ones and the object of
        // 13.
        benchmark::DoNotOptimize(repository.search_by_predicate_sync("n1", {"敌对"}, {"char-9"}));
        break;
      case 2:
        benchmark::DoNotOptimize(repository.get_recent_triples_sync("n1", 800));
        break;
      default:
        // This id exists because the ids run from f-00000 to f-19999.
        benchmark::DoNotOptimize(repository.get_by_id("n1", "f-12345"));
        break;
    }
  }
  state.SetLabel(query == 0   ? "by entity ids"
                 : query == 1 ? "by predicate"
                 : query == 2 ? "recent"
                              : "by id");
}
BENCHMARK(BM_RecallQueries20k)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Starts with no facts, so the first iteration fills the book and the later ones save the same
// 5,000 ids over it. The JSON is built before the loop and is not timed.
void BM_Replace5k(benchmark::State& state) {
  BenchDatabase bench(0);
  SqliteWritesBypass direct_writes;
  SqliteKnowledgeRepository repository(*bench.db);
  const json knowledge = {{"facts", facts(5000)}};
  for (auto _ : state) repository.save_all("n1", knowledge);
  state.counters["facts"] = 5000;
}
BENCHMARK(BM_Replace5k)->Unit(benchmark::kMillisecond);

// The small writes of a chapter save and of the knowledge editor on a book of
// 20,000 facts: each writes its own row, whatever the size of the book.
void BM_SmallWrites20k(benchmark::State& state) {
  BenchDatabase bench(20000);
  SqliteWritesBypass direct_writes;
  SqliteKnowledgeRepository repository(*bench.db);
  vellumor::application::KnowledgeService service(repository);
  const int write = static_cast<int>(state.range(0));
  const json beats =
      json::array({{{"description", "拔剑"}, {"focus", "pacing"}}, {{"description", "收剑"}}});
  vellumor::domain::knowledge::ChapterSummary summary;
  summary.summary = "林舟下山，在渡口遇见沈月。";
  summary.beat_sections = {"起", "承", "转", "合"};
  // The library may call this function several times while it looks for an iteration count; each
  // call begins with a new database and round 0.
  int round = 0;
  for (auto _ : state) {
    ++round;
    switch (write) {
      case 0:
        service.patch_chapter_micro_beats("n1", 1 + round % 2000, beats);
        // Chapters run from 1 to 2000 and then repeat: round 1 writes chapter 2, round 2000 writes
        // chapter 1.
        break;
      case 1:
        // Only the chapter number changes between rounds; the text and the sections stay the same.
        summary.chapter_id = 1 + round % 2000;
        service.upsert_chapter_summary("n1", summary);
        break;
      default:
        // The remainder keeps the id among the 20,000 loaded ones, so the write meets an existing
        // fact: round 1 takes f-00001 and round 20000 takes f-00000.
        service.upsert_fact("n1", fmt::format("f-{:05d}", round % 20000), "林舟", "持有", "长剑",
                            3);
        break;
    }
  }
  state.SetLabel(write == 0 ? "micro beats" : write == 1 ? "chapter summary" : "fact");
  state.counters["facts"] = 20000;
}
BENCHMARK(BM_SmallWrites20k)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
