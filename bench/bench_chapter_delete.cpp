// Chapter delete with renumbering in a book of 2,000 chapters whose side
// tables hold rows for every chapter (triples, summaries, events, story
// nodes and the rest). Each iteration starts from a copy of the seeded file
// and times one delete transaction. Each chapter holds 2,000 字 (6 KB, past
// one page) and a story-state snapshot of a few kilobytes, as a written book
// does: a renumbering that rewrites those rows costs many times one that
// moves only their numbers. The target is 100 ms for the middle chapter.

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "domain/shared/identifiers.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"

namespace {

using namespace vellumor::persistence;
using nlohmann::json;

constexpr int kChapters = 2000;
constexpr int kTriplesPerChapter = 5;
constexpr int kChaptersPerAct = 20;

std::string chapter_text(int number) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "字";
  return text + std::to_string(number);
}

// A story state of a few kilobytes, as the after-chapter analysis stores it.
std::string story_state(int number) {
  json state = json::object();
  for (int i = 0; i < 40; ++i)
    state[fmt::format("角色{}", i)] = fmt::format("第{}章时位于渡口，心怀旧账与新仇", number);
  return state.dump();
}

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

std::string chapter_id(int number) { return fmt::format("chapter-n1-{}", number); }

void seed(SqliteConnection& connection) {
  const auto run = [&](const char* sql, const json& params) { connection.execute(sql, params); };
  run("INSERT INTO novels (id, title, current_auto_chapters, last_audit_chapter_number) VALUES "
      "('n1', 'bench', ?, ?)",
      json::array({kChapters, kChapters}));
  run("INSERT INTO knowledge (id, novel_id) VALUES ('k1', 'n1')", json::array());
  run("INSERT INTO plot_arcs (id, novel_id) VALUES ('pa1', 'n1')", json::array());
  run("INSERT INTO storylines (id, novel_id, estimated_chapter_start, estimated_chapter_end) "
      "VALUES ('s1', 'n1', 1, ?)",
      json::array({kChapters}));
  for (int act = 1; act <= kChapters / kChaptersPerAct; ++act) {
    run("INSERT INTO story_nodes (id, novel_id, node_type, number, order_index) VALUES (?, 'n1', "
        "'act', ?, ?)",
        json::array({fmt::format("act-{}", act), act, act}));
    run("INSERT INTO storyline_milestones (id, storyline_id, target_chapter_start, "
        "target_chapter_end) "
        "VALUES (?, 's1', ?, ?)",
        json::array(
            {fmt::format("m-{}", act), (act - 1) * kChaptersPerAct + 1, act * kChaptersPerAct}));
  }
  for (int number = 1; number <= kChapters; ++number) {
    const std::string id = chapter_id(number);
    const std::string act = fmt::format("act-{}", (number - 1) / kChaptersPerAct + 1);
    run("INSERT INTO chapters (id, novel_id, number, title, content) VALUES (?, 'n1', ?, ?, ?)",
        json::array({id, number, fmt::format("第{}章", number), chapter_text(number)}));
    run("INSERT INTO chapter_evolution_snapshots (snapshot_id, novel_id, chapter_number, "
        "opening_state_json, "
        "ending_state_json) VALUES (?, 'n1', ?, ?, ?)",
        json::array({"snap-" + id, number, story_state(number - 1), story_state(number)}));
    run("INSERT INTO story_nodes (id, novel_id, parent_id, node_type, number, order_index) "
        "VALUES (?, 'n1', ?, 'chapter', ?, ?)",
        json::array({id, act, number, number}));
    for (int t = 0; t < kTriplesPerChapter; ++t) {
      run("INSERT INTO triples (id, novel_id, subject, predicate, object, chapter_number, "
          "first_appearance) "
          "VALUES (?, 'n1', 's', 'p', 'o', ?, ?)",
          json::array({fmt::format("t-{}-{}", number, t), number, number}));
    }
    run("INSERT INTO triple_more_chapters (triple_id, novel_id, chapter_number) VALUES (?, 'n1', "
        "?)",
        json::array({fmt::format("t-{}-0", number), number + 1}));
    run("INSERT INTO chapter_summaries (id, knowledge_id, chapter_number, summary) VALUES (?, "
        "'k1', ?, 'summary')",
        json::array({fmt::format("k1-ch{}", number), number}));
    run("INSERT INTO plot_points (id, plot_arc_id, chapter_number) VALUES (?, 'pa1', ?)",
        json::array({fmt::format("pa1-p-{}", number), number}));
    for (int e = 0; e < 2; ++e) {
      run("INSERT INTO narrative_events (event_id, novel_id, chapter_number) VALUES (?, 'n1', ?)",
          json::array({fmt::format("ev-{}-{}", number, e), number}));
      run("INSERT INTO chapter_elements (id, chapter_id, element_type, element_id, relation_type) "
          "VALUES (?, ?, 'character', 'c', 'appears')",
          json::array({fmt::format("el-{}-{}", number, e), id}));
      run("INSERT INTO chapter_scenes (id, chapter_id, scene_number) VALUES (?, ?, ?)",
          json::array({fmt::format("sc-{}-{}", number, e), id, e + 1}));
    }
    run("INSERT INTO beat_sheets (id, chapter_id) VALUES (?, ?)", json::array({"bs-" + id, id}));
    run("INSERT INTO chapter_reviews (novel_id, chapter_number) VALUES ('n1', ?)",
        json::array({number}));
    run("INSERT INTO chapter_style_scores (score_id, novel_id, chapter_number) VALUES (?, 'n1', ?)",
        json::array({"ss-" + id, number}));
    run("INSERT INTO voice_vault (sample_id, novel_id, chapter_number) VALUES (?, 'n1', ?)",
        json::array({"vv-" + id, number}));
  }
  connection.commit();
}

// The seeded book, built once per process and copied for every iteration.
struct SeededBook {
  SeededBook() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("vellumor-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    DatabaseConnection db(template_path().string(), asset_dir());
    seed(db.get_connection());
    db.close();  // checkpoints the WAL into the file that gets copied
  }
  ~SeededBook() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path template_path() const { return dir / "template.db"; }

  // A fresh copy of the book, opened with the real bootstrap.
  std::unique_ptr<DatabaseConnection> open_copy(int run) const {
    const auto path = dir / fmt::format("run-{}.db", run);
    std::filesystem::copy_file(template_path(), path,
                               std::filesystem::copy_options::overwrite_existing);
    return std::make_unique<DatabaseConnection>(path.string(), asset_dir());
  }

  std::filesystem::path dir;
};

const SeededBook& seeded_book() {
  static const SeededBook book;
  return book;
}

void BM_ChapterDeleteWithRenumbering(benchmark::State& state) {
  const SeededBook& book = seeded_book();
  const int deleted = static_cast<int>(state.range(0));
  SqliteWritesBypass direct_writes;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = book.open_copy(++run);
    SqliteChapterRepository repository(*db);
    const vellumor::domain::ChapterId id(chapter_id(deleted));
    state.ResumeTiming();

    repository.delete_(id);

    state.PauseTiming();
    if (repository.exists(id)) state.SkipWithError("chapter still there");
    db.reset();
    std::error_code ignored;
    std::filesystem::remove(book.dir / fmt::format("run-{}.db", run), ignored);
    state.ResumeTiming();
  }
  state.counters["chapters"] = kChapters;
  state.counters["later_chapters"] = kChapters - deleted;
}

}  // namespace

// The first chapter moves every other one; the middle one half of them.
BENCHMARK(BM_ChapterDeleteWithRenumbering)
    ->Arg(1)
    ->Arg(kChapters / 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

BENCHMARK_MAIN();
