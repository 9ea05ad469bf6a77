// Story engine kernel figures: a chapter trigger (save, head, retention)
// among 1000 checkpoints of one story; the four-layer context of a
// 2000-chapter book (its T2 read is a window, not the book); and the merge
// plus JSON round trip of a 200-entry emotion ledger.

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "engine/infrastructure/checkpoint_store.h"
#include "engine/infrastructure/emotion_ledger_extractor.h"
#include "engine/infrastructure/memory_orchestrator.h"
#include "engine/runtime/checkpoint_manager.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace {

using namespace vellumor::engine;
using vellumor::persistence::DatabaseConnection;
using Json = nlohmann::ordered_json;

// Sizes shared by the setup and the timed calls; the figures of two runs compare only while these
// stay the same.
constexpr int kCheckpoints = 1000;
constexpr int kChapters = 2000;
constexpr int kChapterChars = 3000;
constexpr int kLedgerEntries = 200;

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

struct BenchDatabase {
  BenchDatabase() {
    // The random suffix separates the folders of benchmarks that run one after another in the same
    // process.
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("vellumor-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<DatabaseConnection>((dir / "bench.db").string(), asset_dir());
  }
  ~BenchDatabase() {
    // The database has to be closed before its folder is deleted, and a failed deletion is ignored
    // because a destructor must not throw.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<DatabaseConnection> db;
};

// Reserves the full byte length up front, so the text grows without reallocating. A count of zero
// gives an empty string; a negative one would turn into a huge size in the cast.
std::string repeat(const std::string& unit, int times) {
  std::string text;
  text.reserve(unit.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// Adds one entry of each of the four kinds per round, so 200 entries mean 50 of each and 40 mean
// 10. A count that is not a multiple of four is rounded down: 42 also gives 40.
EmotionLedger ledger_of(int entries) {
  EmotionLedger ledger;
  for (int i = 0; i < entries / 4; ++i) {
    // The add calls hand back a ledger, so the end of the chain must be assigned to ledger or the
    // round's entries are lost.
    ledger = ledger.add_wound({"失去第" + std::to_string(i) + "件珍视之物", "心渐冷", i})
                 .add_boon({"得到第" + std::to_string(i) + "位同伴", "有了依靠", i})
                 .add_power_shift({"受制于人", "反客为主", "夺印"})
                 .add_open_loop({"第" + std::to_string(i) + "个谜", "玉佩纹样", i, 0.6});
  }
  return ledger;
}

// 1000 checkpoints of one story: chapters (pruned to 10 as they come) among
// act checkpoints, as a long book leaves them.
void BM_ChapterTriggerAmong1000Checkpoints(benchmark::State& state) {
  BenchDatabase database;
  CheckpointManager manager(std::make_shared<CheckpointStore>(*database.db));
  // Converted once, outside the loop, so the timed trigger does not include building the ledger.
  const Json ledger = ledger_of(40).to_dict();
  for (int i = 0; i < kCheckpoints; ++i) {
    // Even numbers make 500 act checkpoints and odd ones 500 chapter checkpoints, interleaved so
    // that pruning has to pick out chapters from among the acts.
    if (i % 2 == 0) {
      manager.on_act_transition("n1", vellumor::domain::StoryPhase::kOpening,
                                vellumor::domain::StoryPhase::kDevelopment, Json::object(),
                                Json::object(), ledger, {});
    } else {
      manager.on_chapter_completed("n1", i, Json{{"chapter_number", i}}, Json::object(), ledger,
                                   {});
    }
  }
  // Timed chapters continue above the highest one of the setup, 999, so each trigger brings a new
  // chapter number, from 1001 on.
  int chapter = kCheckpoints;
  for (auto _ : state) {
    manager.on_chapter_completed("n1", ++chapter, Json{{"chapter_number", chapter}}, Json::object(),
                                 ledger, {"f1"});
  }
  // Counted after the loop, so it shows the rows left once retention has run. COUNT(*) always
  // yields one row, which is why the result is dereferenced without a check.
  state.counters["rows"] = static_cast<double>(
      (*database.db->fetch_one("SELECT COUNT(*) AS n FROM checkpoints"))["n"].get<long long>());
}
// Every trigger changes the table, so a fixed 300 iterations, chapters 1001 to 1300, makes each
// run do the same work.
BENCHMARK(BM_ChapterTriggerAmong1000Checkpoints)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_AssembleContext2000Chapters(benchmark::State& state) {
  BenchDatabase database;
  auto& connection = database.db->get_connection();
  connection.execute("INSERT INTO novels (id, title) VALUES ('n1', '长书')");
  // 3,000 characters of three bytes each, so the 2,000 chapters put about 18 MB of text in the
  // table. A read of the whole book would show clearly in the time.
  const std::string content = repeat("夜", kChapterChars);
  for (int number = 1; number <= kChapters; ++number) {
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, 'n1', ?, "
        "?, ?, 'completed')",
        nlohmann::json::array(
            {"c" + std::to_string(number), number, "第" + std::to_string(number) + "章", content}));
  }
  // One commit for all the chapters keeps the setup short and makes them visible to other
  // connections before the context is assembled.
  connection.commit();
  CheckpointManager manager(std::make_shared<CheckpointStore>(*database.db));
  // Leaves a checkpoint for the last chapter that carries the full 200-entry ledger.
  manager.on_chapter_completed("n1", kChapters, Json::object(), Json::object(),
                               ledger_of(kLedgerEntries).to_dict(), {});
  // Only the database handle is set; the other parts keep their defaults.
  MemoryOrchestratorParts parts;
  parts.handle = ConnectionHandle(*database.db);
  MemoryOrchestratorImpl memory(parts);
  int tokens = 0;
  for (auto _ : state) {
    // Asks for chapter 2001, the one after the last stored chapter. Keeping the total for the
    // counter also stops the call from being optimized away.
    tokens = memory.assemble_context(StoryId("n1"), kChapters + 1, TokenBudget()).total_tokens;
  }
  state.counters["total_tokens"] = tokens;
}
BENCHMARK(BM_AssembleContext2000Chapters)->Unit(benchmark::kMillisecond);

void BM_LedgerMergeAndJsonRoundTrip200(benchmark::State& state) {
  const EmotionLedger ledger = ledger_of(kLedgerEntries);
  Json deltas = EmotionLedgerExtractor::empty_deltas();
  for (int i = 0; i < 3; ++i) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object, so
    // each push adds one object to the array.
    deltas["wounds"].push_back(
        {{"description", "新的失去" + std::to_string(i)}, {"impact", "沉默"}});
    deltas["boons"].push_back({{"description", "新的收获" + std::to_string(i)}, {"value", "底气"}});
    deltas["open_loops"].push_back(
        {{"description", "新谜" + std::to_string(i)}, {"hint", "暗号"}, {"urgency", 0.4}});
  }
  // Must match a description made by ledger_of letter for letter; this is its open loop for i = 3.
  deltas["resolved_loops"].push_back("第3个谜");
  for (auto _ : state) {
    // The merge returns a new ledger and leaves the const input alone, so every iteration starts
    // from the same 200 entries.
    const EmotionLedger merged = EmotionLedgerExtractor::merge_ledger(ledger, deltas, 99);
    const std::string text = vellumor::json_text::dump_unescaped(merged.to_dict());
    benchmark::DoNotOptimize(EmotionLedger::from_dict(Json::parse(text)));
  }
}
BENCHMARK(BM_LedgerMergeAndJsonRoundTrip200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
