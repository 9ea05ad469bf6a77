// Voice and tension analysis: the diff analysis of one author edit of two
// 5000-character texts (target < 15 ms); the statistics scoring of a
// 10000-character chapter with its drift alert, stored in a real database
// file (target < 3 ms); the tension curve of a 2000-chapter book, read from
// its columns without any chapter text (target < 30 ms).

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "application/analysis/chapter_tension_rows.h"
#include "application/analysis/voice_drift_service.h"
#include "application/analysis/voice_metrics.h"
#include "application/analysis/workbench_monitor.h"
#include "common/text/code_points.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"

namespace {

using namespace vellumor;

// Chinese prose of `length` code points, varied enough that the matcher's
// junk rule and the distance's masks see a realistic alphabet.
std::string prose(std::size_t length, unsigned seed) {
  static const std::u32string kAlphabet =
      U"天色很暗雨落长街她握紧伞柄追兵逼近信使躲在巷口听着脚步声远去灯火明灭风吹过旧城门铜铃轻响。"
      U"！？，";
  std::string out;
  unsigned state = seed;
  for (std::size_t index = 0; index < length; ++index) {
    state = state * 1103515245u + 12345u;
    const char32_t code_point = kAlphabet[(state >> 16) % kAlphabet.size()];
    out += text::to_utf8(code_point);
  }
  return out;
}

struct BenchDatabase {
  explicit BenchDatabase(const char* name) : folder(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(folder);
    db = std::make_unique<persistence::DatabaseConnection>(
        (folder / "bench.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                            "infrastructure" / "persistence" / "database");
    db->get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db->get_connection().commit();
  }
  ~BenchDatabase() {
    db.reset();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  std::unique_ptr<persistence::DatabaseConnection> db;
  persistence::SqliteWritesBypass bypass;
};

void BM_VoiceDiffAnalysis5000(benchmark::State& state) {
  const std::string original = prose(5000, 1);
  std::string refined = prose(5000, 1);
  refined.replace(300, 90, prose(40, 7));  // an edited stretch in the middle
  for (auto _ : state)
    benchmark::DoNotOptimize(application::voice_diff_analysis(original, refined));
}
BENCHMARK(BM_VoiceDiffAnalysis5000)->Unit(benchmark::kMillisecond);

void BM_DriftScoreChapter10000(benchmark::State& state) {
  BenchDatabase bench("vellumor-bench-voice-drift");
  persistence::SqliteChapterStyleScoreRepository scores(*bench.db);
  persistence::SqliteVoiceFingerprintRepository fingerprints(*bench.db);
  fingerprints.upsert(
      "n1",
      {{"metrics",
        {{"adjective_density", 0.05}, {"avg_sentence_length", 18.0}, {"sentence_count", 40}}},
       {"sample_count", 10}},
      std::nullopt);
  for (int chapter = 1; chapter <= 20; ++chapter) scores.upsert("n1", chapter, 0.05, 18.0, 40, 0.9);
  application::VoiceDriftServiceImpl drift(scores, fingerprints);
  const std::string chapter = prose(10000, 3);
  for (auto _ : state)
    benchmark::DoNotOptimize(drift.score_chapter("n1", 21, chapter, std::nullopt));
}
BENCHMARK(BM_DriftScoreChapter10000)->Unit(benchmark::kMillisecond);

void BM_TensionCurve2000Chapters(benchmark::State& state) {
  BenchDatabase bench("vellumor-bench-tension-curve");
  const std::string text = prose(3000, 5);  // chapter prose the curve must not read
  auto& connection = bench.db->get_connection();
  for (int number = 1; number <= 2000; ++number) {
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, tension_score, plot_tension) "
        "VALUES (?, 'n1', ?, ?, ?, ?, ?)",
        nlohmann::json::array({"c" + std::to_string(number), number,
                               "第" + std::to_string(number) + "章", text, 30.0 + number % 50,
                               number % 7 == 0 ? nlohmann::json() : nlohmann::json(40.0)}));
  }
  connection.commit();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        application::tension_curve("n1", application::chapter_tension_rows(*bench.db, "n1")));
  }
}
BENCHMARK(BM_TensionCurve2000Chapters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
