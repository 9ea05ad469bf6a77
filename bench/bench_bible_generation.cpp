// The bible generator's answer handling and the whole-bible update.
//
// BM_RepairCutAnswer: a 50 KB characters answer cut off inside its last item
// through repair_json_string. Target: at most 10 ms.
// BM_StreamItemExtraction: a 40 KB locations answer fed in 50-character
// pieces, every complete item taken out as it closes. Target: at most 20 ms
// for the whole answer.
// BM_UpdateLargeBible: update_bible of 500 characters with 10 relationships
// each over a real database file (location triples included). Target: at
// most 100 ms.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "application/bible/bible_json_repair.h"
#include "application/bible/bible_service.h"
#include "application/bible/location_triple_sync.h"
#include "common/text/code_points.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace {

using nlohmann::ordered_json;
using namespace vellumor;

// Leaves the outer object and the array open and ends each item with a comma, so the caller
// decides how the answer finishes. The size is in bytes and is tested before each item, so the
// result passes the target by less than one item. Doubled braces are literal braces to fmt; {0} is
// the item's number and {1} the next one, so item 4 points to 条目5.
std::string list_answer(const char* key, std::size_t target_bytes) {
  std::string answer = std::string("{\"") + key + "\": [\n";
  for (int index = 0; answer.size() < target_bytes; ++index) {
    answer += fmt::format(
        "  {{\"id\": \"item_{0}\", \"name\": \"条目{0}\", \"type\": \"城市\", \"description\": "
        "\"这里是第{0}个条目，描写它的地貌、气味、声音与常在此处出没的人。\", \"relationships\": "
        "[{{\"target\": \"条目{1}\", \"relation\": \"通往\", \"description\": \"一条旧路\"}}]}},\n",
        index, index + 1);
  }
  return answer;
}

void BM_RepairCutAnswer(benchmark::State& state) {
  // The tail leaves four things open at once: the name string, its item, the array and the outer
  // object. The repair has to deal with all of them before the text parses.
  const std::string answer = list_answer("characters", 50 * 1024) + "  {\"name\": \"未完";
  for (auto _ : state) {
    const std::string repaired = application::bible_json::repair_json_string(answer);
    // accept checks the syntax without building a value. On failure the run is reported as an
    // error and the loop ends, so no time is shown for a repair that did not work.
    if (!ordered_json::accept(repaired)) state.SkipWithError("the repaired answer does not parse");
    benchmark::DoNotOptimize(repaired);
  }
}

void BM_StreamItemExtraction(benchmark::State& state) {
  const std::string answer = list_answer("locations", 40 * 1024) + "]}";
  // Length and slices are counted in code points, not bytes, so no piece ends in the middle of a
  // Chinese character. The pieces are cut before the loop, which leaves the slicing out of the
  // timing.
  const std::size_t length = text::code_point_length(answer);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < length; at += 50)
    pieces.push_back(text::slice(answer, at, at + 50));
  for (auto _ : state) {
    std::string buffer;
    std::size_t items = 0;
    for (const auto& piece : pieces) {
      buffer += piece;
      // An item is longer than one 50-character piece, so most pieces complete nothing and the
      // loop body is skipped. When an item closes, the second part of the result is the text left
      // after it and must replace the buffer; without that the same item would be found again and
      // the loop would not end.
      while (auto next = application::bible_json::try_extract_next_item(buffer, "locations")) {
        buffer = std::move(next->second);
        ++items;
      }
    }
    benchmark::DoNotOptimize(items);
  }
}

// Owns a directory named after the process id and the database inside it. Declared first in the
// benchmark, it is destroyed last, after the repositories that refer to its connection.
struct BenchDatabase {
  BenchDatabase()
      : dir(std::filesystem::temp_directory_path() / fmt::format("vellumor-bench-{}", ::getpid())) {
    std::filesystem::create_directories(dir);
    db = std::make_unique<persistence::DatabaseConnection>(
        (dir / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                            "infrastructure" / "persistence" / "database");
    db->get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db->get_connection().commit();
  }
  ~BenchDatabase() {
    // The database closes its files before they are deleted. The error_code overload keeps a
    // failed deletion from throwing out of the destructor.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
};

void BM_UpdateLargeBible(benchmark::State& state) {
  BenchDatabase bench;
  persistence::SqliteWritesBypass direct_writes;
  persistence::SqliteBibleRepository bibles(*bench.db);
  persistence::SqliteTripleRepository triples(*bench.db);
  application::BibleLocationTripleSyncService sync(triples);
  // With argument 0 the service gets no triple sync, so the difference between the two registered
  // runs is the cost of keeping location triples.
  application::BibleService service({bibles, nullptr, state.range(0) ? &sync : nullptr});
  service.create_bible("n1-bible", "n1");
  ordered_json characters = ordered_json::array();
  for (int index = 0; index < 500; ++index) {
    ordered_json relationships = ordered_json::array();
    for (int other = 1; other <= 10; ++other) {
      // The modulo wraps the last characters round to the first: character 499 points to 0 through
      // 9. Every target therefore exists, and none is the character itself.
      relationships.push_back({{"target", fmt::format("角色{}", (index + other) % 500)},
                               {"relation", "同门"},
                               {"description", "一同入门的师兄弟"}});
    }
    characters.push_back({{"id", fmt::format("char-{:04d}", index)},
                          {"name", fmt::format("角色{}", index)},
                          {"description", "宗门弟子，性情坚韧"},
                          {"relationships", relationships},
                          {"personality", "外冷内热"}});
  }
  ordered_json locations = ordered_json::array();
  for (int index = 0; index < 50; ++index) {
    // The first location has a null parent and the other 49 hang under it, giving a tree of two
    // levels.
    locations.push_back({{"id", fmt::format("loc-{}", index)},
                         {"name", fmt::format("地点{}", index)},
                         {"description", ""},
                         {"location_type", "城市"},
                         {"parent_id", index == 0 ? ordered_json() : ordered_json("loc-0")}});
  }
  for (auto _ : state) {
    // The bible is empty only for the first iteration; the later ones replace what the one before
    // has saved.
    auto saved = service.update_bible("n1", characters, ordered_json::array(), locations,
                                      ordered_json::array(), ordered_json::array());
    benchmark::DoNotOptimize(saved);
  }
}

}  // namespace

BENCHMARK(BM_RepairCutAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamItemExtraction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateLargeBible)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
