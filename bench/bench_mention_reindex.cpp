// The mention index of a long chapter: 10,000 characters of prose against a
// lexicon of 600 names. Target: a whole reindex (lexicon load, match, row
// replacement in the database) under 20 ms.

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "application/manuscript/entity_mentions.h"
#include "application/manuscript/mention_reindex.h"
#include "common/text/code_points.h"
#include "domain/props/prop.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_prop_repositories.h"

namespace {

using namespace vellumor;

constexpr int kPhrases = 600;
constexpr std::size_t kChapterLength = 10000;

// A two-to-four character name per index, drawn from a fixed pool.
std::string phrase(int index) {
  // Twenty characters held as char32_t, so indexing yields a whole character and not one byte of
  // its UTF-8 form.
  static const std::u32string pool = U"青林山月风云石水火金木玄天地灵虚剑刀镜珠";
  std::u32string out;
  // Writes index + 1 in base 20, lowest digit first, then adds 子. Index 0 gives 林子; index 599
  // gives 600, digits 0, 10, 1, hence 青木林子. Different indexes give different names, so no lexicon
  // entry is a duplicate.
  int value = index + 1;
  do {
    out.push_back(pool[value % pool.size()]);
    value /= static_cast<int>(pool.size());
  } while (value > 0);
  out.push_back(U'子');
  return text::to_utf8(out);
}

std::string chapter_text() {
  std::string text;
  // The fixed seed yields the same chapter on every run, which keeps timings comparable.
  std::mt19937 random(7);
  std::size_t length = 0;
  while (length < kChapterLength) {
    const std::string filler = "他沿着长街慢慢走去，";
    text += filler;
    length += 10;
    const std::string name = phrase(static_cast<int>(random() % kPhrases));
    text += name + "。";
    // Counts characters, not bytes. A name with its full stop really takes 3 to 5, but a flat 4
    // makes each round 14, so the loop ends after 715 rounds with 715 mentions.
    length += 4;
  }
  return text;
}

// Splits the names evenly: c0 to c299 are characters, p300 to p599 props. Every name the chapter
// can contain is therefore in the lexicon.
application::manuscript::EntityLexicon lexicon() {
  application::manuscript::EntityLexicon lexicon;
  for (int i = 0; i < kPhrases / 2; ++i)
    lexicon.characters.push_back({fmt::format("c{}", i), phrase(i), {}});
  for (int i = kPhrases / 2; i < kPhrases; ++i)
    lexicon.props.push_back({fmt::format("p{}", i), phrase(i), {}});
  return lexicon;
}

// Matching only, in memory; the benchmark below adds the database work.
void BM_CollectChapterRows(benchmark::State& state) {
  const auto text = chapter_text();
  const auto entries = lexicon();
  for (auto _ : state) {
    benchmark::DoNotOptimize(application::manuscript::collect_chapter_entity_rows(text, entries));
  }
}
BENCHMARK(BM_CollectChapterRows)->Unit(benchmark::kMillisecond);

void BM_ReindexChapter(benchmark::State& state) {
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vellumor-bench-mentions-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  {
    // The inner block destroys the repository and closes the database before the folder is
    // removed. Here all 600 names are stored as props.
    persistence::DatabaseConnection db((dir / "vellumor.db").string(),
                                       std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                           "infrastructure" / "persistence" / "database");
    db.get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db.get_connection().commit();
    persistence::SqliteWritesBypass direct_writes;
    persistence::SqliteUnifiedPropRepository props(db);
    for (int i = 0; i < kPhrases; ++i) {
      props.save(domain::Prop(domain::PropId(fmt::format("p{}", i)), "n1", phrase(i)));
    }
    const auto text = chapter_text();
    // The same chapter is indexed each time, so from the second iteration on there are earlier
    // rows to replace.
    for (auto _ : state)
      application::manuscript::reindex_chapter_entity_mentions(db, "n1", 1, text);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_ReindexChapter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
