// The story bible store with a large cast: 500 characters with 10
// relationship entries each, plus world settings, locations and notes. One
// save is one transaction (targets: save under 100 ms, read under 50 ms).

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "domain/bible/bible.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"

namespace {

using namespace vellumor::persistence;
using namespace vellumor::domain;
using namespace vellumor::domain::bible;

constexpr int kCharacters = 500;
// Together with the cast size this gives 500 * 10 = 5000 relationship entries in one save.
constexpr int kRelationshipsPerCharacter = 10;

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

// Everything is derived from the loop index, with no random values, so the save and the read
// benchmark work on equal content.
Bible large_bible() {
  Bible bible("bible-n1", NovelId("n1"));
  for (int index = 0; index < kCharacters; ++index) {
    std::vector<RelationshipEntry> relationships;
    for (int other = 1; other <= kRelationshipsPerCharacter; ++other) {
      // Each character is tied to the ten that follow it, wrapping at the end: character 495
      // points to 496 through 499 and then 0 through 5.
      relationships.push_back(
          RelationshipEntry{{"target", fmt::format("角色{}", (index + other) % kCharacters)},
                            {"relation", "同门"},
                            {"description", "一同入门的师兄弟，彼此较劲又彼此照应"}});
    }
    CharacterProfile profile;
    profile.personality = "外冷内热，遇事沉着，不轻易表露情绪";
    profile.background = "出身边陲小镇，幼年随师父上山修行";
    profile.moral_taboos = {"不杀降者", "不欺弱小"};
    profile.voice_profile = RelationshipEntry{{"style", "简短冷峻"}};
    // Ids are padded to four digits, so their order as text is also their order as numbers:
    // char-0002 sorts before char-0010. The entries and the profile are moved because the next
    // round builds its own.
    bible.add_character(Character(CharacterId(fmt::format("char-{:04d}", index)),
                                  fmt::format("角色{}", index), "宗门弟子，性情坚韧",
                                  std::move(relationships), std::move(profile)));
  }
  for (int index = 0; index < 50; ++index) {
    bible.add_world_setting(
        WorldSetting(fmt::format("ws-{}", index), fmt::format("设定{}", index), "说明", "rule"));
    bible.add_location(Location(fmt::format("loc-{}", index), fmt::format("地点{}", index)));
    bible.add_timeline_note(
        TimelineNote(fmt::format("tl-{}", index), fmt::format("事件{}", index)));
  }
  return bible;
}

struct BenchDatabase {
  BenchDatabase() {
    std::random_device random;
    // A random number in the name gives each instance a directory of its own, so the two
    // benchmarks in this process start from separate empty databases.
    dir = std::filesystem::temp_directory_path() /
          ("vellumor-bench-bible-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    db = std::make_unique<DatabaseConnection>((dir / "vellumor.db").string(), asset_dir());
    db->get_connection().execute("INSERT INTO novels (id, title) VALUES ('n1', 'bench')");
    db->get_connection().commit();
  }
  ~BenchDatabase() {
    // Closed first, so that no database file is still open when its directory is removed.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<DatabaseConnection> db;
};

void BM_BibleSave(benchmark::State& state) {
  BenchDatabase bench;
  SqliteWritesBypass direct_writes;
  SqliteBibleRepository repository(*bench.db);
  const Bible bible = large_bible();
  // Only the first of the ten saves meets an empty store; the rest write the same bible over the
  // stored one, so the average mostly reflects replacing.
  for (auto _ : state) repository.save(bible);
  state.counters["characters"] = kCharacters;
  state.counters["relationships"] = kCharacters * kRelationshipsPerCharacter;
}

void BM_BibleRead(benchmark::State& state) {
  BenchDatabase bench;
  SqliteWritesBypass direct_writes;
  SqliteBibleRepository repository(*bench.db);
  // Saved once before the loop, so only reading is timed.
  repository.save(large_bible());
  for (auto _ : state) {
    auto bible = repository.get_by_novel_id(NovelId("n1"));
    // The null test comes first, so a bible that was not found is never dereferenced. Comparing
    // the cast size turns a partial read into a reported error instead of a misleadingly good
    // time.
    if (!bible || bible->characters().size() != kCharacters)
      state.SkipWithError("bible not read whole");
    benchmark::DoNotOptimize(bible);
  }
  state.counters["characters"] = kCharacters;
}

}  // namespace

// The fixed count keeps the run short and makes the number of saves the same each time.
BENCHMARK(BM_BibleSave)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BibleRead)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
