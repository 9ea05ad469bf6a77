// The plan contract of one long chapter: micro beats whose texts add up to
// about 20,000 characters with a reference in every line. Times the entity
// reference parsing, the contract normalisation with its prompt section, and
// the preflight against a real database file (target < 1 ms each).

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/plan_contract/narrative_plan_contract.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/plan_contract_reader.h"

namespace {

using namespace vellumor;
using Json = nlohmann::ordered_json;

// This is both the number of beats built and the repeat count of the parsing loop. One iteration
// of BM_ParseEntityRefs therefore makes 40 × 4 = 160 parse calls, and its reported time is for
// that whole batch, not for one reference.
constexpr int kBeats = 40;

// 40 beats of about 500 characters each.
Json long_chapter_beats() {
  Json beats = Json::array();
  const std::string filler(120, 'x');
  for (int i = 0; i < kBeats; ++i) {
    // Ids cycle through c0 to c7 and p0 to p4, so beat 13 refers to c5 and p3. BM_Preflight
    // inserts exactly these ids; a larger modulus here needs more rows there.
    const std::string ref =
        "[[char:c" + std::to_string(i % 8) + "|林风" + std::to_string(i % 8) + "]]";
    // The extra pair of braces makes state_requirements a list holding one object; without it the
    // value would be a bare object.
    beats.push_back({{"active_entities", {ref, "[[prop:p" + std::to_string(i % 5) + "|玉佩]]"}},
                     {"cast_refs", {"苏晚"}},
                     {"state_requirements",
                      {{{"entity", "[[prop:p1|玉佩]]"}, {"key", "state"}, {"must_be", "ACTIVE"}}}},
                     {"visible_action", "他在雨夜里推开城门，" + filler + ref},
                     {"delta", "局势翻转：" + filler},
                     {"conflict", "与师门对峙：" + filler}});
  }
  return beats;
}

void BM_ParseEntityRefs(benchmark::State& state) {
  // Four spellings of a reference: bracketed inside a sentence, bare type and id, a plain name,
  // and a Chinese type word with a label.
  const Json refs =
      Json::array({"见 [[char:c7|林风]] 于山门", "location:x1", "苏晚", "道具:p3|玉佩"});
  for (auto _ : state) {
    for (int i = 0; i < kBeats; ++i) {
      for (const auto& ref : refs) benchmark::DoNotOptimize(domain::plan::parse_entity_ref(ref));
    }
  }
}
BENCHMARK(BM_ParseEntityRefs)->Unit(benchmark::kMicrosecond);

void BM_NormalizeAndRender(benchmark::State& state) {
  // Built before the loop, so only normalising and rendering are timed.
  const Json beats = long_chapter_beats();
  for (auto _ : state) {
    const auto contract = domain::plan::normalize_micro_beats("n1", 12, beats);
    benchmark::DoNotOptimize(domain::plan::build_plan_contract_section(contract));
  }
}
BENCHMARK(BM_NormalizeAndRender)->Unit(benchmark::kMicrosecond);

void BM_Preflight(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "vellumor-bench-plan-contract";
  // The folder name is fixed, and the library may call this function more than once while it
  // settles on an iteration count. Clearing first keeps the INSERTs from meeting rows that are
  // already there.
  std::filesystem::remove_all(folder);
  {
    // The enclosing block ends the life of the reader and the connection before the folder is
    // deleted.
    persistence::DatabaseConnection db((folder / "bench.db").string(),
                                       std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                           "infrastructure" / "persistence" / "database");
    auto& connection = db.get_connection();
    connection.execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    for (int i = 0; i < 8; ++i) {
      connection.execute(
          "INSERT INTO unified_characters (id, novel_id, name) VALUES (?, 'n1', ?)",
          nlohmann::json::array({"c" + std::to_string(i), "林风" + std::to_string(i)}));
    }
    for (int i = 0; i < 5; ++i) {
      connection.execute(
          "INSERT INTO unified_props (id, novel_id, name, lifecycle_state) VALUES (?, 'n1', "
          "'玉佩', 'ACTIVE')",
          nlohmann::json::array({"p" + std::to_string(i)}));
    }
    connection.commit();
    persistence::PlanContractReader reader(db);
    // Uses the same novel id as the seeded rows. It is normalised once, so the loop times the
    // preflight alone.
    const auto contract = domain::plan::normalize_micro_beats("n1", 12, long_chapter_beats());
    for (auto _ : state) benchmark::DoNotOptimize(reader.preflight_of(contract));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Preflight)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
