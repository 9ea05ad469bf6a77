#include <sqlite3.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "domain/chapter/chapter.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

// The structure tree's chapter figures: the text's length in characters is
// kept with the row, so it must follow every write of the text.
class ChapterRowIndexTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    add_novel("n1");
  }

  // number → length as the tree reads it.
  std::map<int, std::int64_t> lengths() {
    std::map<int, std::int64_t> out;
    for (const ChapterRowSummary& row : SqliteChapterRowIndex(*db_).list_summaries("n1")) out[row.number] = row.word_count;
    return out;
  }

  void run_sql(const std::string& sql, const json& params = json::array()) {
    auto& connection = db_->get_connection();
    connection.execute(sql, params);
    connection.commit();
  }
};

}  // namespace

TEST_F(ChapterRowIndexTest, StoredLengthFollowsEveryWriteOfTheText) {
  SqliteChapterRepository repository(*db_);
  repository.save(Chapter("c1", NovelId("n1"), 1, "起", "你好，世界"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 5}}));  // characters, not the 15 bytes

  repository.save(Chapter("c1", NovelId("n1"), 1, "起", "改写之后的正文！"));
  ASSERT_TRUE(queue().push("upsert_chapter", {{"novel_id", "n1"}, {"chapter_number", 2}, {"content", "第二章"}}));
  ASSERT_TRUE(idle());
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 8}, {2, 3}}));

  ASSERT_TRUE(queue().push("upsert_chapter", {{"novel_id", "n1"}, {"chapter_number", 2}, {"content", "再写一遍"}}));
  ASSERT_TRUE(idle());
  // Renumbering moves the row and keeps its figure; a text cleared to null counts nothing.
  run_sql("UPDATE chapters SET number = 5 WHERE novel_id = 'n1' AND number = 2");
  run_sql("UPDATE chapters SET content = NULL WHERE id = 'c1'");
  run_sql("INSERT OR REPLACE INTO chapters (id, novel_id, number, content) VALUES ('c9', 'n1', 9, 'abc 中文')");
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 0}, {5, 4}, {9, 6}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE content_length != COALESCE(length(content), 0)"), 0);
}

TEST_F(ChapterRowIndexTest, AWriteThatBringsTheRightLengthIsNotWrittenAgainByTheTriggers) {
  auto& connection = db_->get_connection();
  const auto changes = [&] { return connection.execute("SELECT total_changes() AS n").fetchall().at(0)["n"].get<int>(); };
  const auto rows_written_by = [&](const std::string& sql) {
    const int before = changes();
    connection.execute(sql);
    connection.commit();
    return changes() - before;
  };
  EXPECT_EQ(rows_written_by("INSERT INTO chapters (id, novel_id, number, content, content_length) "
                            "VALUES ('c1', 'n1', 1, '你好', 2)"),
            1);
  EXPECT_EQ(rows_written_by("UPDATE chapters SET content = '再见了', content_length = 3 WHERE id = 'c1'"), 1);
  // A write that leaves the figure stale is still mended.
  EXPECT_EQ(rows_written_by("UPDATE chapters SET content = '再见' WHERE id = 'c1'"), 2);
  EXPECT_EQ(rows_written_by("INSERT INTO chapters (id, novel_id, number, content) VALUES ('c2', 'n1', 2, 'abc')"), 2);
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 2}, {2, 3}}));
}

TEST_F(ChapterRowIndexTest, OpeningABookWrittenBeforeTheStoredLengthFillsItAndKeepsItAfterwards) {
  run_sql("INSERT INTO chapters (id, novel_id, number, content) VALUES ('c1', 'n1', 1, '旧书的正文')");
  // The book as an older program left it: no column, no triggers, no record.
  run_sql("DROP TRIGGER chapters_content_length_on_insert");
  run_sql("DROP TRIGGER chapters_content_length_on_update");
  run_sql("DROP INDEX idx_chapters_novel_status_length");
  run_sql("ALTER TABLE chapters DROP COLUMN content_length");
  run_sql("DELETE FROM migrations_applied WHERE migration_file IN ('add_chapter_content_length.sql', "
          "'index_chapter_status_length.sql')");
  queue().stop_consumer();
  db_.reset();
  db_ = open();
  register_persistence_handlers(queue(), *db_);
  queue().start_consumer();

  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 5}}));
  run_sql("UPDATE chapters SET content = '续写' WHERE id = 'c1'");
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 2}}));
  // The index over the stored lengths comes back with the column.
  const auto index = db_->fetch_one("SELECT name FROM sqlite_master WHERE type = 'index' AND name = ?",
                                    nlohmann::json::array({"idx_chapters_novel_status_length"}));
  EXPECT_TRUE(index.has_value());
}

TEST_F(ChapterRowIndexTest, TheTriggersCountOnlyATextChangedUnderAnUnchangedFigure) {
  run_sql("INSERT INTO chapters (id, novel_id, number, content) VALUES ('c1', 'n1', 1, '初稿')");
  // Another connection on the book whose length() tells how often it runs.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  int counted = 0;
  const auto counting_length = [](sqlite3_context* context, int, sqlite3_value** args) {
    ++*static_cast<int*>(sqlite3_user_data(context));
    const auto* text = sqlite3_value_text(args[0]);
    sqlite3_result_int(context, text ? static_cast<int>(std::strlen(reinterpret_cast<const char*>(text))) : 0);
  };
  ASSERT_EQ(sqlite3_create_function(raw, "length", 1, SQLITE_UTF8, &counted, +counting_length, nullptr, nullptr), SQLITE_OK);
  const auto counts_for = [&](const char* sql) {
    counted = 0;
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    return counted;
  };
  // (The counting stand-in measures bytes: "abcd" is 4 either way.)
  EXPECT_EQ(counts_for("UPDATE chapters SET content = 'abcd', content_length = 4 WHERE id = 'c1'"), 0);
  EXPECT_EQ(counts_for("UPDATE chapters SET content = 'abcd' WHERE id = 'c1'"), 0);
  EXPECT_GT(counts_for("UPDATE chapters SET content = 'wxyz' WHERE id = 'c1'"), 0);
  EXPECT_GT(counts_for("UPDATE chapters SET content = 'xy' WHERE id = 'c1'"), 0);
  sqlite3_close(raw);
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 2}}));
}
