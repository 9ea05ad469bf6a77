// Story evolution and governance on a real database file of a long book:
// 2,000 chapters of 1,500 characters (3 million in all), one snapshot built
// per chapter in order. Targets: rebuilding chapter 2,000's snapshot under
// 30 ms CPU (its stored row under 512 KB, reported as `row_kb`); the gate of
// chapter 2,001 (50 unified characters, a 2,000-character outline) under
// 10 ms CPU; the newest snapshot page (limit 1) under 20 ms and 1 MB;
// committing chapter 2,000 to governance under 10 ms CPU; the governance state
// with 200 canonical storylines and 50 open debts under 20 ms; RSS after 2,000
// builds within 16 MB of RSS after 200 (`rss_growth_kb`).

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "application/evolution/evolution_action_extractor.h"
#include "application/evolution/evolution_gate_service.h"
#include "application/evolution/evolution_snapshot_service.h"
#include "application/governance/narrative_governance_service.h"
#include "domain/cast/unified_character.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"
#include "infrastructure/persistence/repositories/sqlite_governance_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"

namespace {

using namespace vellumor;
using Json = nlohmann::ordered_json;

constexpr int kChapters = 2000;
constexpr int kChapterChars = 1500;
constexpr int kCharacters = 50;
constexpr int kStorylines = 200;
constexpr int kDebts = 50;

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

// Reads the process's resident memory from the Linux status file. For a line such as "VmRSS:
// 12345 kB", dropping the six label characters leaves text from which stol skips the blanks, reads
// 12345 and stops at the unit. Without the file or the line the result is 0.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A chapter's text: filler with the chapter's own ending, so every chapter
// has a place, a residue and sometimes an open question.
std::string chapter_text(int number) {
  std::string text;
  // Sizes here are in bytes, three per Chinese character. The filler is 54 bytes and the loop
  // stops at 1500 * 3 - 200 = 4300, so 80 copies give 4320 bytes, or 1440 characters. The 200
  // bytes held back leave room for the ending.
  const std::string filler = "山风吹过宗门的石阶，弟子们各自忙碌。";
  while (text.size() < static_cast<std::size_t>(kChapterChars) * 3 - 200) text += filler;
  // Chapters divisible by three end with a question: chapter 3 does, while chapter 2000 (remainder
  // 2) ends with a full stop.
  text += fmt::format("第{}章的末尾，他回到宗门大殿中，沉默良久{}", number,
                      number % 3 == 0 ? "，这到底是谁？" : "。");
  return text;
}

// The shared book that the benchmarks below run on. The constructor stores the novel and its
// debts, builds the snapshots chapter by chapter while sampling memory, and then adds the
// characters and storylines. This is costly, so it is done once, through book().
struct EvolutionBook {
  EvolutionBook() {
    // A random suffix keeps the folders of separate runs apart.
    std::random_device random;
    dir = std::filesystem::temp_directory_path() /
          ("vellumor-bench-evolution-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<persistence::DatabaseConnection>((dir / "vellumor.db").string(),
                                                           asset_dir());
    // This lasts only until the constructor returns, so the benchmarks that write create one of
    // their own.
    persistence::SqliteWritesBypass direct;
    auto& c = db->get_connection();
    c.execute(
        "INSERT INTO novels (id, title, premise, target_chapters) VALUES ('n1', '逆命长歌', "
        "'少年复仇，揭开宗门真相', 2000)");
    // Debt i is planted in chapter i + 1 and due in chapter i + 100: debt 0 runs from 1 to 100 and
    // debt 49 from 50 to 149. All are therefore long overdue by chapter 2000.
    for (int i = 0; i < kDebts; ++i) {
      c.execute(
          "INSERT INTO narrative_debts (id, novel_id, debt_type, description, planted_chapter, "
          "due_chapter) "
          "VALUES (?, 'n1', 'promise', ?, ?, ?)",
          nlohmann::json::array(
              {fmt::format("debt-{}", i), fmt::format("旧账{}", i), i + 1, i + 100}));
    }
    c.commit();
    snapshots = std::make_unique<persistence::SqliteEvolutionRepository>(*db);
    service = std::make_unique<application::evolution::EvolutionSnapshotServiceImpl>(*snapshots,
                                                                                     extractor);
    // Chapters are built in ascending order, so each build finds its predecessors already stored.
    // The first memory sample waits until chapter 200, which keeps one-time allocations of the
    // early builds out of the growth figure.
    for (int number = 1; number <= kChapters; ++number) {
      service->build_after_chapter_saved("n1", number, chapter_text(number), "main",
                                         Json{{"causal_edges_stored", true}});
      if (number == 200) rss_after_200 = rss_kb();
    }
    rss_after_all = rss_kb();
    persistence::SqliteUnifiedCharacterRepository characters(*db);
    for (int i = 0; i < kCharacters; ++i) {
      // Names run from 角色00 to 角色49. The gate benchmark's outline mentions 角色07, so it names a
      // stored character.
      characters.save(domain::unified::Character(domain::CharacterId(fmt::format("char-{:02d}", i)),
                                                 "n1", fmt::format("角色{:02d}", i)));
    }
    governance = std::make_unique<persistence::SqliteGovernanceRepository>(*db);
    for (int i = 0; i < kStorylines; ++i) {
      domain::governance::CanonicalStoryline line;
      // The number is padded to 16 digits, so storyline 7 becomes "csl_0000000000000007".
      line.canonical_id = fmt::format("csl_{:016d}", i);
      line.novel_id = "n1";
      line.canonical_key = fmt::format("line{}", i);
      line.title = fmt::format("故事线{}", i);
      governance->upsert_storyline(line);
    }
  }
  ~EvolutionBook() {
    // The repositories are built on *db, so they are released before it, and the folder is deleted
    // only after the database is closed.
    snapshots.reset();
    governance.reset();
    db.reset();
    // With an error code, a failed removal is ignored; an exception leaving a destructor would end
    // the process.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Builds a service with only the governance repository and the database set; the other
  // collaborators keep their defaults. Both are raw pointers that the book still owns, so the
  // service must not outlive it.
  application::governance::NarrativeGovernanceServiceImpl governance_service() {
    application::governance::NarrativeGovernanceServiceImpl::Collaborators parts;
    parts.governance = governance.get();
    parts.db = db.get();
    return application::governance::NarrativeGovernanceServiceImpl(parts);
  }

  std::filesystem::path dir;
  std::unique_ptr<persistence::DatabaseConnection> db;
  application::evolution::EvolutionActionExtractorImpl extractor;
  std::unique_ptr<persistence::SqliteEvolutionRepository> snapshots;
  std::unique_ptr<application::evolution::EvolutionSnapshotServiceImpl> service;
  std::unique_ptr<persistence::SqliteGovernanceRepository> governance;
  long rss_after_200 = 0;
  long rss_after_all = 0;
};

// The book is built on the first call and kept until the process exits. Each benchmark calls this
// before its timed loop, so whichever runs first bears the setup without it entering the figures.
EvolutionBook& book() {
  static EvolutionBook instance;
  return instance;
}

// Rebuilds a chapter the constructor has already built, with the same text, so each pass works at
// the full length of the book.
void BM_BuildChapter2000(benchmark::State& state) {
  auto& b = book();
  persistence::SqliteWritesBypass direct;
  const std::string text = chapter_text(kChapters);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        b.service->build_after_chapter_saved("n1", kChapters, text, "main", Json::object()));
  }
  const auto row = b.db->fetch_one(
      "SELECT LENGTH(opening_state_json) + LENGTH(machine_state_json) + LENGTH(ending_state_json) "
      "+ "
      "LENGTH(delta_actions_json) AS bytes FROM chapter_evolution_snapshots WHERE novel_id = 'n1' "
      "AND chapter_number = ? AND status != 'stale'",
      nlohmann::json::array({kChapters}));
  // A value of -1 means that no row of chapter 2000 that is not stale was found.
  state.counters["row_kb"] = row ? (*row)["bytes"].get<double>() / 1024.0 : -1;
  // Both samples come from the constructor's 2000 builds, so the rebuilds in the loop above do not
  // affect this figure.
  state.counters["rss_growth_kb"] = static_cast<double>(b.rss_after_all - b.rss_after_200);
}

void BM_GateChapter2001(benchmark::State& state) {
  auto& b = book();
  persistence::SqliteUnifiedCharacterRepository characters(*b.db);
  application::evolution::EvolutionGateServiceImpl gate(b.snapshots.get(), &characters);
  application::ports::EvolutionGateRequest request;
  request.novel_id = "n1";
  // One past the last built chapter, so the gate is asked about a chapter that has no snapshot
  // yet.
  request.chapter_number = kChapters + 1;
  // The limit is 6000 bytes. The fragment has 41 bytes and 15 characters, since its two digits
  // take one byte each, so 147 copies give 6027 bytes and 2205 characters.
  while (request.outline_content.size() < 2000 * 3)
    request.outline_content += "角色07走进大殿，与长老对峙，";
  for (auto _ : state) benchmark::DoNotOptimize(gate.check(request));
}

// Converting the snapshot, counting by status and dumping the JSON all happen inside the loop, so
// the time covers the whole answer and not just the query.
void BM_NewestSnapshotPage(benchmark::State& state) {
  auto& b = book();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Json page = Json::array();
    for (const auto& snapshot : b.snapshots->list_snapshots("n1", "main", "", 1))
      page.push_back(snapshot.to_dict());
    Json counts = Json::object();
    for (const auto& [name, number] : b.snapshots->count_by_status("n1", "main"))
      counts[name] = number;
    bytes = Json{{"snapshots", page}, {"counts", counts}}.dump().size();
  }
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024.0;
}

// The constructor builds snapshots but commits no chapter to governance. The first pass is
// therefore the first commit of chapter 2000, and the later ones commit the same text again.
void BM_CommitChapter2000(benchmark::State& state) {
  auto& b = book();
  persistence::SqliteWritesBypass direct;
  auto service = b.governance_service();
  const std::string text = chapter_text(kChapters);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        service.commit_chapter("n1", kChapters, text, Json{{"causal_edges_stored", true}}));
  }
}

void BM_GovernanceState(benchmark::State& state) {
  auto& b = book();
  persistence::SqliteWritesBypass direct;
  auto service = b.governance_service();
  for (auto _ : state) benchmark::DoNotOptimize(service.get_state("n1"));
}

}  // namespace

// CPU time is measured for the whole process, so work done on other threads would count too, not
// only that of the benchmark's own thread.
BENCHMARK(BM_BuildChapter2000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(20);
BENCHMARK(BM_GateChapter2001)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(50);
BENCHMARK(BM_NewestSnapshotPage)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_CommitChapter2000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(30);
// Benchmarks run in the order they are registered, so in a full run this one reads the state after
// the commits above.
BENCHMARK(BM_GovernanceState)->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();
