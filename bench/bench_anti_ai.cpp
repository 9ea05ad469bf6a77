// The anti-AI audit: scan and audit of a 10000-character chapter (target
// < 5 ms median); a 20000-character line holding 2000 「嘴角上扬」 and no
// 笑, where the table's lazy row must not cost a scan to the line's end per
// head (target < 50 ms); the trend and the history of a book with 2000
// stored audits of about ten hits each, read from a real database file
// (target < 20 ms each; the history at the route's default limit of 50).

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "application/audit/anti_ai_auditor.h"
#include "application/audit/anti_ai_metrics.h"
#include "application/audit/audit_json.h"
#include "common/text/code_points.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"

namespace {

using namespace vellumor;

// Chinese prose of `length` code points with a few stock phrases in it, as a
// drafted chapter has.
std::string chapter_prose(std::size_t length) {
  static const std::u32string kSentences[] = {
      U"林羽推开院门，雨顺着屋檐往下淌。",
      U"他没回头，把账本塞进怀里。",
      U"“你真要走？”苏晚问，手指在桌沿上敲了两下。",
      U"远处的钟一下一下地响，",
      U"灯芯爆了一声，屋里暗了半截。",
      U"他的指尖泛白，嘴角上扬，露出一丝笑意。",
      U"她仿佛看见了什么一般，目光深邃——又停住了。\n",
  };
  std::u32string text;
  for (std::size_t index = 0; text.size() < length; ++index) text += kSentences[index % 7];
  return text::to_utf8(std::u32string_view(text).substr(0, length));
}

// Prose no table row matches.
std::string clean_prose(std::size_t length) {
  static const std::u32string kText =
      U"林羽推开院门，雨顺着屋檐往下淌。他没回头，把账本塞进怀里。灯芯爆了一声，屋里暗了半截。";
  std::u32string text;
  while (text.size() < length) text += kText;
  return text::to_utf8(std::u32string_view(text).substr(0, length));
}

void BM_ScanAndAudit10000(benchmark::State& state) {
  const std::string content = chapter_prose(10000);
  const auto& auditor = application::audit::get_anti_ai_auditor();
  const auto& metrics = application::audit::get_anti_ai_metrics_service();
  for (auto _ : state) {
    const auto report = auditor.scan_chapter("ch-1", content);
    benchmark::DoNotOptimize(metrics.compute_snapshot("ch-1", 1, content, report.hits));
  }
}
BENCHMARK(BM_ScanAndAudit10000)->Unit(benchmark::kMillisecond);

void BM_LazyRowOnALongLineWithoutItsEnd(benchmark::State& state) {
  std::string line;
  for (int index = 0; index < 2000; ++index) line += "嘴角上扬";
  const auto& auditor = application::audit::get_anti_ai_auditor();
  for (auto _ : state) benchmark::DoNotOptimize(auditor.scan_chapter("ch-1", line));
}
BENCHMARK(BM_LazyRowOnALongLineWithoutItsEnd)->Unit(benchmark::kMillisecond);

struct AuditBook {
  AuditBook()
      : folder(std::filesystem::temp_directory_path() /
               ("vellumor-bench-anti-ai-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(folder);
    db = std::make_unique<persistence::DatabaseConnection>(
        (folder / "bench.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                            "infrastructure" / "persistence" / "database");
    auto& connection = db->get_connection();
    connection.execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    connection.execute("INSERT INTO novels (id, title) VALUES ('n2', 'other')");
    connection.commit();
    // A drafted chapter of 3000 characters with one stock phrase about every 300 characters.
    std::string content;
    for (int piece = 0; piece < 10; ++piece) content += clean_prose(293) + "他的指尖泛白。";
    const auto report = application::audit::get_anti_ai_auditor().scan_chapter("ch", content);
    const auto snapshot = application::audit::get_anti_ai_metrics_service().compute_snapshot(
        "ch", 0, content, report.hits);
    const auto row = application::audit::audit_record(report, snapshot);
    persistence::SqliteAntiAiAuditRepository store(*db);
    for (int chapter = 1; chapter <= 2000; ++chapter) {
      store.upsert("n1", chapter, row);
      store.upsert("n2", chapter, row);
    }
    db->commit();
  }
  ~AuditBook() {
    db.reset();
    std::filesystem::remove_all(folder);
  }
  persistence::SqliteWritesBypass bypass;
  std::filesystem::path folder;
  std::unique_ptr<persistence::DatabaseConnection> db;
};

void BM_TrendOf2000Audits(benchmark::State& state) {
  AuditBook book;
  persistence::SqliteAntiAiAuditRepository store(*book.db);
  for (auto _ : state) benchmark::DoNotOptimize(store.get_trend_data("n1", 100));
}
BENCHMARK(BM_TrendOf2000Audits)->Unit(benchmark::kMillisecond);

void BM_HistoryOf2000Audits(benchmark::State& state) {
  AuditBook book;
  persistence::SqliteAntiAiAuditRepository store(*book.db);
  for (auto _ : state)
    benchmark::DoNotOptimize(store.list_by_novel("n1", static_cast<int>(state.range(0))));
}
// The route's default limit and its largest.
BENCHMARK(BM_HistoryOf2000Audits)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
