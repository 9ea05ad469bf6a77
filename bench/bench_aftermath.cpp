// One after-chapter pipeline run on a real database file holding a book of
// 2000 chapters, with instant stand-ins for the model-bound steps (narrative
// sync, voice score) and the real bridge (rule-based, no model), rule triple
// lookup, guardrail with its snapshot, engine record and confluence check
// (target < 120 ms CPU per run). The run reads the saved chapter's text it is
// given and no other chapter's.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "application/analysis/chapter_bridge_service.h"
#include "application/novels/guardrail_snapshot_store.h"
#include "application/ports/analysis_services.h"
#include "engine/infrastructure/sqlite_trace_store.h"
#include "engine/runtime/analysis/chapter_aftermath_pipeline.h"
#include "engine/runtime/analysis/guardrail_run.h"
#include "engine/runtime/guardrails/quality_guardrail.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"

namespace {

using namespace vellumor;
using Json = nlohmann::ordered_json;

// Repeats a line of 50 characters, its line break included, 120 times, giving a chapter of 6,000
// characters with dialogue in it.
std::string chapter_text() {
  std::string text;
  for (int i = 0; i < 120; ++i)
    text +=
        "林舟推开房门，雨声顺着屋檐落下。“你真的要走？”沈青问道。深夜的老街上，他心中不安，却没有回"
        "头……\n";
  return text;
}

// Answers at once with a null similarity and no alert, so voice scoring adds next to nothing to
// the time. Both scoring calls give the same result, whichever one the pipeline uses.
class QuietVoice final : public application::ports::VoiceDriftService {
 public:
  Json score_chapter(const std::string&, int chapter, const std::string&,
                     const std::optional<std::string>&) override {
    return {{"chapter_number", chapter},
            {"similarity_score", nullptr},
            {"drift_alert", false},
            {"mode", "statistics"}};
  }
  Json score_chapter_async(const std::string& novel, int chapter, const std::string& text,
                           const std::optional<std::string>& pov) override {
    return score_chapter(novel, chapter, text, pov);
  }
  Json get_drift_report(const std::string&) override { return Json::object(); }
  std::optional<Json> voice_fingerprint(const std::string&) override { return std::nullopt; }
  std::pair<std::optional<double>, bool> check_text(const std::string&,
                                                    const std::string&) override {
    return {std::nullopt, false};
  }
};

// Owns the book's database and the long-lived parts of the pipeline, and hands them out through
// collaborators(). It must outlive any pipeline made from them, because several callbacks keep a
// plain pointer to the database.
struct Book {
  Book() : folder(std::filesystem::temp_directory_path() / "vellumor-bench-aftermath") {
    // The folder name is fixed, so what an interrupted run left behind is cleared first; otherwise
    // the inserts would meet rows that already exist.
    std::filesystem::remove_all(folder);
    const auto source = std::filesystem::path(VELLUMOR_SOURCE_DIR);
    db = std::make_unique<persistence::DatabaseConnection>(
        (folder / "bench.db").string(),
        source / "backend" / "infrastructure" / "persistence" / "database");
    auto& c = db->get_connection();
    c.execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    // The 3,000 bytes of filler per chapter give the file a realistic bulk. The text that is
    // analysed does not come from these rows but is passed to the run.
    for (int n = 1; n <= 2000; ++n) {
      c.execute("INSERT INTO chapters (id, novel_id, number, content) VALUES (?, 'n1', ?, ?)",
                nlohmann::json::array({"c" + std::to_string(n), n, std::string(3000, 'x')}));
      c.execute(
          "INSERT INTO story_nodes (id, novel_id, node_type, number, title) VALUES (?, 'n1', "
          "'chapter', ?, ?)",
          nlohmann::json::array({"node" + std::to_string(n), n, "第" + std::to_string(n) + "章"}));
    }
    c.commit();
    points = std::make_shared<persistence::SqliteConfluencePointRepository>(*db);
    // Spreads 50 points over the book in steps of 40: 0, 40, 80 and so on up to 1,960.
    for (int i = 0; i < 50; ++i) {
      points->save(domain::ConfluencePoint("p" + std::to_string(i), "n1", "a", "b", 40 * i,
                                           "intersect", "汇合"));
    }
    traces = std::make_shared<engine::SqliteTraceStore>(*db);
    guardrail = std::make_shared<engine::analysis::GuardrailRun>(
        nullptr, [] { return std::make_shared<engine::guardrails::QualityGuardrail>(); });
  }
  ~Book() {
    // The trace store and the points were built on the database, so this object's references to
    // them are dropped before it is closed. The guardrail was given no database and needs no such
    // order.
    traces.reset();
    points.reset();
    db.reset();
    std::filesystem::remove_all(folder);
  }

  engine::analysis::AftermathCollaborators collaborators() {
    engine::analysis::AftermathCollaborators parts;
    auto* database = db.get();
    // The bridge service is built anew in each run, so its construction counts towards the
    // measured time.
    parts.bridge = [database](const std::string& novel, int chapter, const std::string& text) {
      application::ChapterBridgeService(nullptr, database).extract_bridge(novel, chapter, text);
    };
    // Reports success and a tension of 55 without storing anything, so the steps after it see a
    // completed sync.
    parts.narrative_sync = [](const std::string&, int, const std::string&, const Json*) {
      return Json{
          {"vector_stored", true}, {"triples_extracted", true}, {"tension_composite", 55.0}};
    };
    parts.voice = std::make_shared<QuietVoice>();
    // Does the real lookup of the chapter's node but no inference: 0 when the node exists, nullopt
    // when it does not.
    parts.infer_kg = [database](const std::string& novel, int chapter) -> std::optional<int> {
      const auto row = database->fetch_one(
          "SELECT id FROM story_nodes WHERE novel_id = ? AND node_type = 'chapter' AND number = ? "
          "ORDER BY rowid LIMIT 1",
          nlohmann::json::array({novel, chapter}));
      return row ? std::optional<int>(0) : std::nullopt;
    };
    // The callback captures a copy of the shared pointer and so keeps the guardrail alive by
    // itself, unlike the callbacks that hold the plain database pointer.
    auto run = guardrail;
    parts.guardrail = [run](const std::string& novel, const std::string& text,
                            const std::string& goal) {
      return run->run_guardrail_advise_sync(novel, text, goal);
    };
    parts.guardrail_snapshot = [database](const std::string& novel, int chapter,
                                          const Json& report) {
      application::GuardrailSnapshotReader(*database).upsert(novel, chapter, report);
    };
    parts.trace_store = traces;
    parts.confluence_points = points;
    return parts;
  }

  // Declared first, so it is in force before the constructor writes anything and is destroyed
  // after all the other members.
  persistence::SqliteWritesBypass bypass;
  std::filesystem::path folder;
  std::unique_ptr<persistence::DatabaseConnection> db;
  std::shared_ptr<persistence::SqliteConfluencePointRepository> points;
  std::shared_ptr<engine::SqliteTraceStore> traces;
  std::shared_ptr<engine::analysis::GuardrailRun> guardrail;
};

// The book is declared before the pipeline and is therefore destroyed after it, which keeps the
// database valid for as long as the callbacks exist. Building both happens outside the timed loop.
void BM_AftermathRun(benchmark::State& state) {
  Book book;
  engine::analysis::ChapterAftermathPipeline pipeline(book.collaborators());
  const std::string text = chapter_text();
  int chapter = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pipeline.run_after_chapter_saved("n1", chapter, text, nullptr));
    // Moves on one chapter per run and wraps within 1 to 2000: 1000 becomes 1001, and 2000 becomes
    // 1. A chapter's snapshot is thus not rewritten by consecutive runs.
    chapter = chapter % 2000 + 1;
  }
}
// Process CPU time includes work done on other threads, which the default count for the main
// thread would leave out. Wall time decides how many runs are made.
BENCHMARK(BM_AftermathRun)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
