/*
 * Checks that style scores and audits hold one row per chapter, and that an older database is
 * brought to the same rule when it is opened. In the store tests a second upsert for a chapter
 * must change the row in place and return the first id, so ids held elsewhere stay good. The
 * migration test builds a database without the unique keys, fills it with duplicates, closes it
 * and opens it again with the full set of migrations.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"

using namespace vellumor::persistence;
using nlohmann::json;

namespace {

class ChapterAnalysisStoresTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  SqliteWritesBypass bypass_;
};

TEST_F(ChapterAnalysisStoresTest, StyleScoreUpsertKeepsTheRowAndItsId) {
  SqliteChapterStyleScoreRepository repository(*db_);
  const std::string id = repository.upsert("n1", 3, 0.1, 20.0, 12, std::nullopt);
  db_->commit();
  // Same novel and chapter as above, so the values change but the id must not. The score that was
  // empty at first is now 0.9.
  EXPECT_EQ(repository.upsert("n1", 3, 0.2, 22.0, 14, 0.9), id);
  db_->commit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_style_scores"), 1);
  EXPECT_EQ(repository.get_by_chapter("n1", 3)->at("similarity_score"), 0.9);
  EXPECT_EQ(repository.list_by_novel("n1").size(), 1u);
}

TEST_F(ChapterAnalysisStoresTest, AuditUpsertDecodingAndTrend) {
  SqliteAntiAiAuditRepository repository(*db_);
  const std::string id =
      repository.upsert("n1", 1, {.total_hits = 3, .overall_assessment = "偏机械"});
  db_->commit();
  EXPECT_EQ(repository.upsert("n1", 1, {.total_hits = 5, .top_patterns = json::array({"不禁"})}),
            id);
  // Hits equal the chapter number, so a row in the trend can be matched to its chapter: chapter 30
  // must show 30 hits.
  for (int chapter = 2; chapter <= 30; ++chapter)
    repository.upsert("n1", chapter, {.total_hits = chapter});
  db_->commit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM anti_ai_audits"), 30);
  const json first = repository.get_by_chapter("n1", 1).value();
  EXPECT_EQ(first["total_hits"], 5);
  EXPECT_EQ(first["top_patterns"], json::array({"不禁"}));
  // No distribution was given for this audit, and it reads as an empty object, not null.
  EXPECT_EQ(first["category_distribution"], json::object());

  // Text that is not JSON falls back to an empty value of the column's own kind: a list for the
  // patterns, an object for the distribution.
  db_->get_connection().execute(
      "UPDATE anti_ai_audits SET top_patterns = 'oops', category_distribution = 'oops' WHERE "
      "chapter_number = 2");
  db_->get_connection().commit();
  const json broken = repository.get_by_chapter("n1", 2).value();
  EXPECT_EQ(broken["top_patterns"], json::array());
  EXPECT_EQ(broken["category_distribution"], json::object());

  // The newest chapters, ascending: the last 20 of 30 are 11 to 30.
  const auto trend = repository.get_trend_data("n1", 20);
  ASSERT_EQ(trend.size(), 20u);
  EXPECT_EQ(trend.front()["chapter_number"], 11);
  EXPECT_EQ(trend.back()["chapter_number"], 30);
  EXPECT_EQ(trend.back()["total_hits"], 30);
  // The limit counts from the newest chapter, but the result still ascends: 10 of 30 gives 21 to
  // 30. A limit above the row count gives all 30.
  const auto history = repository.list_by_novel("n1", 10);
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front()["chapter_number"], 21);
  EXPECT_EQ(history.back()["chapter_number"], 30);
  EXPECT_EQ(repository.list_by_novel("n1", 100).size(), 30u);
  // The result is 0 although 30 rows were there, so it is no count of removed rows. The query
  // below shows that they are gone.
  EXPECT_EQ(repository.delete_by_novel("n1"), 0);
  db_->commit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM anti_ai_audits"), 0);
}

// A database made before the unique keys: its duplicates are merged (the
// newest row stays) when the file is opened with the current migrations.
TEST(StoryStateKeysMigrationTest, OlderDuplicatesAreMergedNewestKept) {
  // Declared first and so destroyed last, after both connections to the database inside it have
  // closed.
  TempDir dir;
  const auto old_assets = dir / "old-assets";
  std::filesystem::create_directories(old_assets / "migrations");
  std::filesystem::copy_file(source_asset_dir() / "schema.sql", old_assets / "schema.sql");
  // Every migration but the one under test is copied, so the first opening leaves only that one to
  // be applied by the second.
  for (const auto& file : std::filesystem::directory_iterator(source_asset_dir() / "migrations")) {
    if (file.path().filename() != "add_story_state_keys.sql") {
      std::filesystem::copy_file(file.path(), old_assets / "migrations" / file.path().filename());
    }
  }
  const std::string path = (dir / "book.db").string();
  {
    // The inner scope closes this connection before the same file is opened with the current
    // migrations.
    DatabaseConnection old(path, old_assets);
    auto& c = old.get_connection();
    c.execute("INSERT INTO novels (id, title) VALUES ('n1', 't')");
    c.execute(
        "INSERT INTO anti_ai_audits (audit_id, novel_id, chapter_number, total_hits, created_at) "
        "VALUES "
        "('old', 'n1', 1, 1, '2026-01-01 00:00:00'), ('new', 'n1', 1, 2, '2026-02-01 00:00:00'), "
        "('other', 'n1', 2, 3, '2026-01-01 00:00:00')");
    // Two rows with a null point of view count as duplicates here, though a plain unique index in
    // SQLite treats nulls as distinct. f-new replaces f-old, and f-pov stands alone.
    c.execute(
        "INSERT INTO voice_fingerprint (fingerprint_id, novel_id, pov_character_id, last_updated) "
        "VALUES "
        "('f-old', 'n1', NULL, '2026-01-01 00:00:00'), ('f-new', 'n1', NULL, '2026-03-01 "
        "00:00:00'), "
        "('f-pov', 'n1', 'c1', '2026-01-01 00:00:00')");
    c.commit();
  }
  DatabaseConnection current(path, source_asset_dir());
  // Joins the first column with a comma after each value, the last one too. The column must hold
  // text, as get throws on other types.
  const auto ids = [&](const std::string& sql) {
    std::string out;
    for (const auto& row : current.fetch_all(sql)) out += row.begin()->get<std::string>() + ",";
    return out;
  };
  EXPECT_EQ(ids("SELECT audit_id FROM anti_ai_audits ORDER BY audit_id"), "new,other,");
  EXPECT_EQ(ids("SELECT fingerprint_id FROM voice_fingerprint ORDER BY fingerprint_id"),
            "f-new,f-pov,");
  EXPECT_EQ(ids("SELECT name FROM sqlite_master WHERE name LIKE 'uq_%story%' OR name IN "
                "('uq_anti_ai_audits_chapter', "
                "'uq_voice_fingerprint_pov', 'uq_chapter_style_scores_chapter') ORDER BY name"),
            "uq_anti_ai_audits_chapter,uq_chapter_style_scores_chapter,uq_voice_fingerprint_pov,");
}

}  // namespace
