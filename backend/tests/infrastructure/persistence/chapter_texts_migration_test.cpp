// A book stored while a chapter's text was a column of its numbered row:
// opened by this build, every chapter keeps its row and its text (now kept
// apart, behind the `chapters` view), and the writes other paths make through
// the view keep the rules the old table's defaults and triggers kept.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "support/temp_dir.h"

using namespace vellumor::persistence;
using nlohmann::json;

namespace {

constexpr const char* kTextsMigration = "untie_chapter_texts_from_numbers.sql";

// The assets as they were before the texts moved: every migration but that one.
std::filesystem::path assets_before_the_texts_moved(const std::filesystem::path& dir) {
  const auto assets = dir / "old-assets";
  std::filesystem::create_directories(assets / "migrations");
  std::filesystem::copy_file(source_asset_dir() / "schema.sql", assets / "schema.sql");
  for (const auto& file : std::filesystem::directory_iterator(source_asset_dir() / "migrations")) {
    if (file.path().filename() == kTextsMigration) continue;
    std::filesystem::copy_file(file.path(), assets / "migrations" / file.path().filename());
  }
  return assets;
}

constexpr const char* kChaptersWithTheirTexts = R"sql(
INSERT INTO novels (id, title) VALUES ('n1', '旧书');
INSERT INTO novels (id, title) VALUES ('n2', '另一本');
INSERT INTO chapters (id, novel_id, number, title, content, status, word_count, content_words, content_words_turn,
                      autopilot_draft, tension_score, plot_tension, created_at, updated_at)
    VALUES ('c1', 'n1', 1, '第一章', '青云山下，少年拔剑。', 'completed', 10, 10, 3, 0, 62.5, 70.0,
            '2024-01-01 00:00:00', '2024-01-02 00:00:00');
INSERT INTO chapters (id, novel_id, number, title, content, status, content_words)
    VALUES ('c2', 'n1', 2, '第二章', '夜雨渡江。', 'draft', 5);
INSERT INTO chapters (id, novel_id, number, title, content, status, autopilot_draft, content_words)
    VALUES ('c3', 'n1', 3, '第三章', '', NULL, 1, 0);
INSERT INTO chapters (id, novel_id, number, title, content, content_words) VALUES ('d1', 'n2', 1, '序', '另一本书的开头', 7);
)sql";

class ChapterTextsMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "data");
    DatabaseConnection old_db(path(), assets_before_the_texts_moved(dir_.path()));
    old_db.get_connection().execute_script(kChaptersWithTheirTexts);
    chapters_before_ = old_db.fetch_all("SELECT * FROM chapters ORDER BY novel_id, number");
    totals_before_ =
        old_db.fetch_all("SELECT * FROM chapter_totals ORDER BY novel_id, status, unset");
    old_db.close();
  }

  std::string path() const { return (dir_ / "data" / "vellumor.db").string(); }

  static json value(DatabaseConnection& db, const std::string& sql) {
    const auto row = db.get_connection().execute(sql).fetchone();
    return row ? *row->begin() : json();
  }

  TempDir dir_;
  Rows chapters_before_;
  Rows totals_before_;
};

TEST_F(ChapterTextsMigrationTest, AnOlderBookKeepsEveryChapterAndItsTextApartFromItsNumber) {
  DatabaseConnection db(path(), source_asset_dir());
  EXPECT_EQ(db.fetch_all("SELECT * FROM chapters ORDER BY novel_id, number"), chapters_before_);
  EXPECT_EQ(db.fetch_all("SELECT * FROM chapter_totals ORDER BY novel_id, status, unset"),
            totals_before_);
  EXPECT_EQ(value(db, "SELECT type FROM sqlite_master WHERE name = 'chapters'"), "view");
  EXPECT_EQ(value(db, "SELECT content FROM chapter_texts WHERE chapter_id = 'c2'"), "夜雨渡江。");
  // The number's row holds no text, and the listing still reads from its index alone.
  EXPECT_EQ(
      value(db, "SELECT COUNT(*) FROM pragma_table_info('chapter_rows') WHERE name = 'content'"),
      0);
  EXPECT_EQ(value(db,
                  "SELECT COUNT(*) FROM migrations_applied WHERE migration_file = "
                  "'untie_chapter_texts_from_numbers.sql'"),
            1);

  // Deleting the first chapter moves the later ones down; each keeps its text.
  {
    SqliteWritesBypass direct_writes;
    SqliteChapterRepository(db).delete_(vellumor::domain::ChapterId("c1"));
  }
  std::string moved;
  for (const auto& row :
       db.fetch_all("SELECT number, content FROM chapters WHERE novel_id = 'n1' ORDER BY number")) {
    moved +=
        std::to_string(row["number"].get<int>()) + "=" + row["content"].get<std::string>() + ";";
  }
  EXPECT_EQ(moved, "1=夜雨渡江。;2=;");
  EXPECT_EQ(value(db, "SELECT COUNT(*) FROM chapter_texts WHERE chapter_id = 'c1'"), 0);
  db.close();

  // Opened again, nothing moves a second time.
  DatabaseConnection again(path(), source_asset_dir());
  EXPECT_EQ(value(again, "SELECT COUNT(*) FROM chapters WHERE novel_id = 'n1'"), 2);
  EXPECT_EQ(value(again, "SELECT COUNT(*) FROM chapter_texts"), 3);
}

// Writes other paths make through the view, each beside what the old table
// made of it.
TEST_F(ChapterTextsMigrationTest, WritesThroughTheViewKeepTheOldTablesRules) {
  DatabaseConnection db(path(), source_asset_dir());
  auto& connection = db.get_connection();
  const struct {
    const char* write;
    const char* check;
    json expected;
  } cases[] = {
      // An insert that leaves columns out takes their defaults and the text's length.
      {"INSERT INTO chapters (id, novel_id, number, content, status) VALUES ('c4', 'n1', 4, "
       "'四个字啊', 'draft')",
       "SELECT status || '/' || title || '/' || outline || '/' || content_length || '/' || "
       "autopilot_draft || '/' || "
       "content_words_turn || '/' || (created_at IS NOT NULL) FROM chapters WHERE id = 'c4'",
       "draft///4/0/0/1"},
      // A text, status or composite tension given as null stays null.
      {"INSERT INTO chapters (id, novel_id, number, content, status, tension_score) VALUES ('c5', "
       "'n1', 5, NULL, "
       "NULL, NULL)",
       "SELECT (content IS NULL) || '/' || (status IS NULL) || '/' || (tension_score IS NULL) || "
       "'/' || "
       "content_length FROM chapters WHERE id = 'c5'",
       "1/1/1/0"},
      // A chapter inserted with every tension at 50 was never scored.
      {"INSERT INTO chapters (id, novel_id, number, tension_score, plot_tension, "
       "emotional_tension, pacing_tension) "
       "VALUES ('c6', 'n1', 6, 50.0, 50.0, 50.0, 50.0)",
       "SELECT COALESCE(plot_tension, 'null') FROM chapters WHERE id = 'c6'", "null"},
      // A text changed under its old count and turn loses the count and gets its length.
      {"UPDATE chapters SET content = '改写后的第一章' WHERE id = 'c1'",
       "SELECT COALESCE(content_words, 'null') || '/' || content_length || '/' || content FROM "
       "chapters WHERE id = 'c1'",
       "null/7/改写后的第一章"},
      // A write that brings its figures keeps them.
      {"UPDATE chapters SET content = '两字', content_words = 2, content_length = 2, "
       "content_words_turn = content_words_turn + 1 WHERE id = 'c2'",
       "SELECT content_words || '/' || content_length || '/' || content FROM chapters WHERE id = "
       "'c2'",
       "2/2/两字"},
      // Columns other than the text leave it as it was.
      {"UPDATE chapters SET status = 'completed' WHERE id = 'd1'",
       "SELECT status || '/' || (content_words IS NOT NULL) || '/' || content FROM chapters WHERE "
       "id = 'd1'",
       "completed/1/另一本书的开头"},
      {"DELETE FROM chapters WHERE id = 'c3'",
       "SELECT COUNT(*) FROM chapter_texts WHERE chapter_id = 'c3'", 0},
  };
  for (const auto& step : cases) {
    SCOPED_TRACE(step.write);
    connection.execute(step.write);
    connection.commit();
    EXPECT_EQ(value(db, step.check), step.expected);
  }
  // The kept sums follow every one of those writes.
  EXPECT_EQ(
      value(db,
            "SELECT SUM(chapters) || '/' || SUM(characters) FROM chapter_totals WHERE novel_id = "
            "'n1'"),
      value(db,
            "SELECT COUNT(*) || '/' || SUM(content_length) FROM chapters WHERE novel_id = 'n1'"));

  // Deleting a book takes its chapters' texts with it.
  connection.execute("PRAGMA foreign_keys=ON");
  connection.execute("DELETE FROM novels WHERE id = 'n2'");
  connection.commit();
  EXPECT_EQ(value(db, "SELECT COUNT(*) FROM chapter_texts WHERE chapter_id = 'd1'"), 0);
}

// A new file is laid out as a converted one.
TEST(ChapterTextsLayoutTest, ANewFileKeepsChapterTextsApart) {
  TempDir dir;
  DatabaseConnection db((dir / "vellumor.db").string(), source_asset_dir());
  const auto row = db.fetch_one("SELECT type FROM sqlite_master WHERE name = 'chapters'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["type"], "view");
  EXPECT_TRUE(
      db.fetch_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'chapter_texts'")
          .has_value());
}

}  // namespace
