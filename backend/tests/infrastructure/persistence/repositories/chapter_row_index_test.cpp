#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text/word_count.h"
#include "domain/chapter/chapter.h"
#include "infrastructure/persistence/database/schema_bootstrap.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/persistence/repositories/chapter_word_figures.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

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
    for (const ChapterRowSummary& row : SqliteChapterRowIndex(*db_).list_summaries("n1"))
      out[row.number] = row.word_count;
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
  ASSERT_TRUE(queue().push("upsert_chapter",
                           {{"novel_id", "n1"}, {"chapter_number", 2}, {"content", "第二章"}}));
  ASSERT_TRUE(idle());
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 8}, {2, 3}}));

  ASSERT_TRUE(queue().push("upsert_chapter",
                           {{"novel_id", "n1"}, {"chapter_number", 2}, {"content", "再写一遍"}}));
  ASSERT_TRUE(idle());
  // Renumbering moves the row and keeps its figure; a text cleared to null counts nothing.
  run_sql("UPDATE chapters SET number = 5 WHERE novel_id = 'n1' AND number = 2");
  run_sql("UPDATE chapters SET content = NULL WHERE id = 'c1'");
  run_sql(
      "INSERT OR REPLACE INTO chapters (id, novel_id, number, content) VALUES ('c9', 'n1', 9, 'abc "
      "中文')");
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 0}, {5, 4}, {9, 6}}));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM chapters WHERE content_length != COALESCE(length(content), 0)"),
      0);
}

TEST_F(ChapterRowIndexTest, AWriteThatBringsTheRightLengthIsNotWrittenAgainByTheTriggers) {
  auto& connection = db_->get_connection();
  const auto changes = [&] {
    return connection.execute("SELECT total_changes() AS n").fetchall().at(0)["n"].get<int>();
  };
  const auto rows_written_by = [&](const std::string& sql) {
    const int before = changes();
    connection.execute(sql);
    connection.commit();
    return changes() - before;
  };
  // A chapter written through its view writes its numbered row and its
  // text once each. Each write of a row also moves the book's kept sums:
  // one write for a row inserted, two for a row's length changed (out of the
  // old figures, into the new).
  constexpr int kRowAndText = 2;
  constexpr int kInserted = 1;
  constexpr int kChanged = 2;
  EXPECT_EQ(rows_written_by("INSERT INTO chapters (id, novel_id, number, content, content_length) "
                            "VALUES ('c1', 'n1', 1, '你好', 2)"),
            kRowAndText + kInserted);
  EXPECT_EQ(
      rows_written_by("UPDATE chapters SET content = '再见了', content_length = 3 WHERE id = 'c1'"),
      kRowAndText + kChanged);
  // A write that leaves the figure stale is still mended, in the same write of the row.
  EXPECT_EQ(rows_written_by("UPDATE chapters SET content = '再见' WHERE id = 'c1'"),
            kRowAndText + kChanged);
  EXPECT_EQ(
      rows_written_by(
          "INSERT INTO chapters (id, novel_id, number, content) VALUES ('c2', 'n1', 2, 'abc')"),
      kRowAndText + kInserted);
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 2}, {2, 3}}));
}

TEST_F(ChapterRowIndexTest, OpeningABookWrittenBeforeTheStoredLengthFillsItAndKeepsItAfterwards) {
  run_sql(
      "INSERT INTO chapters (id, novel_id, number, content) VALUES ('c1', 'n1', 1, '旧书的正文')");
  // The book as an older program left it: no column, no triggers, no record.
  db_->get_connection().execute_script(kChaptersTableOfAnOlderBuild);
  run_sql("DROP TABLE chapter_totals");
  run_sql("ALTER TABLE chapters DROP COLUMN content_length");
  run_sql(
      "DELETE FROM migrations_applied WHERE migration_file IN ('add_chapter_content_length.sql', "
      "'index_chapter_status_length.sql', 'total_chapters_by_book_and_status.sql')");
  queue().stop_consumer();
  db_.reset();
  db_ = open();
  register_persistence_handlers(queue(), *db_);
  queue().start_consumer();

  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 5}}));
  // The book's kept sums came with the column, filled from it.
  EXPECT_EQ(AutopilotReads(*db_).chapter_stats("n1").total_characters, 5);
  run_sql("UPDATE chapters SET content = '续写' WHERE id = 'c1'");
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 2}}));
  EXPECT_EQ(AutopilotReads(*db_).chapter_stats("n1").total_characters, 2);
  // The index over the stored lengths comes back with the column.
  const auto index =
      db_->fetch_one("SELECT name FROM sqlite_master WHERE type = 'index' AND name = ?",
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
    sqlite3_result_int(
        context, text ? static_cast<int>(std::strlen(reinterpret_cast<const char*>(text))) : 0);
  };
  ASSERT_EQ(sqlite3_create_function(raw, "length", 1, SQLITE_UTF8, &counted, +counting_length,
                                    nullptr, nullptr),
            SQLITE_OK);
  const auto counts_for = [&](const char* sql) {
    counted = 0;
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    return counted;
  };
  // (The counting stand-in measures bytes: "abcd" is 4 either way.)
  EXPECT_EQ(counts_for("UPDATE chapters SET content = 'abcd', content_length = 4 WHERE id = 'c1'"),
            0);
  EXPECT_EQ(counts_for("UPDATE chapters SET content = 'abcd' WHERE id = 'c1'"), 0);
  EXPECT_GT(counts_for("UPDATE chapters SET content = 'wxyz' WHERE id = 'c1'"), 0);
  EXPECT_GT(counts_for("UPDATE chapters SET content = 'xy' WHERE id = 'c1'"), 0);
  sqlite3_close(raw);
  EXPECT_EQ(lengths(), (std::map<int, std::int64_t>{{1, 2}}));
}

// The book list's word counts come from the count kept with each chapter
// row, so it must follow every write of the text, whichever path makes it.
namespace {

class ChapterWordCountTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    add_novel("n1");
    add_novel("n2");
  }

  struct Listing {
    std::map<int, std::int64_t> words;  // number → words, as the list shows them
    int texts_read = 0;                 // chapters whose text the list had to count
  };

  Listing listed(const std::string& novel_id = "n1") {
    Listing out;
    SqliteChapterRepository(*db_).visit_listings(
        {NovelId(novel_id)}, [&](std::string_view, const ChapterListing& chapter) {
          if (chapter.words >= 0) {
            out.words[chapter.number] = chapter.words;
          } else {
            ++out.texts_read;
            out.words[chapter.number] = vellumor::text::count_words(chapter.content);
          }
        });
    return out;
  }

  // The same through the read of one book, which has every text at hand
  // and still takes the kept count where there is one.
  Listing read_whole(const std::string& novel_id = "n1") {
    Listing out;
    SqliteChapterRepository(*db_).visit_listing(
        NovelId(novel_id), [&](const ChapterListing& chapter) {
          if (chapter.words >= 0) {
            out.words[chapter.number] = chapter.words;
          } else {
            ++out.texts_read;
            out.words[chapter.number] = vellumor::text::count_words(chapter.content);
          }
        });
    return out;
  }

  // number → words through one book's list without texts (the workbench's).
  std::map<int, std::int64_t> headed(const std::string& novel_id = "n1") {
    std::map<int, std::int64_t> out;
    SqliteChapterRepository(*db_).visit_headings(
        NovelId(novel_id),
        [&](const ChapterHeading& chapter) { out[chapter.number] = chapter.words; });
    return out;
  }

  // number → the words of the stored text: what the list must show.
  std::map<int, std::int64_t> counted(const std::string& novel_id = "n1") {
    std::map<int, std::int64_t> out;
    for (const auto& row : db_->get_connection()
                               .execute("SELECT number, content FROM chapters WHERE novel_id = ?",
                                        json::array({novel_id}))
                               .fetchall()) {
      out[row["number"].get<int>()] =
          row["content"].is_string()
              ? vellumor::text::count_words(row["content"].get<std::string>())
              : 0;
    }
    return out;
  }

  // The book's figures the statistics, the status and the summaries must
  // name: those of counted().
  ChapterWordFigures counted_figures(const std::string& novel_id = "n1") {
    ChapterWordFigures figures;
    for (const auto& [number, words] : counted(novel_id)) {
      ++figures.chapters;
      if (words > 0) ++figures.written;
      figures.words += words;
    }
    return figures;
  }

  void run_sql(const std::string& sql, const json& params = json::array()) {
    auto& connection = db_->get_connection();
    connection.execute(sql, params);
    connection.commit();
  }
};

}  // namespace

TEST_F(ChapterWordCountTest, TheListedCountsFollowEveryWriteOfTheText) {
  SqliteChapterRepository repository(*db_);
  repository.save(Chapter("c1", NovelId("n1"), 1, "起", "第一章的正文，有 two words。"));
  repository.save(Chapter("c2", NovelId("n1"), 2, "承", "次章"));
  repository.save(Chapter("c3", NovelId("n1"), 3, "转", ""));
  ASSERT_TRUE(idle());
  Listing list = listed();
  EXPECT_EQ(list.words, counted());
  EXPECT_EQ(list.words[1], 9);
  EXPECT_EQ(list.texts_read, 0);  // the chapter store writes the count with the text
  std::vector<std::string> headings;
  repository.visit_headings(NovelId("n1"), [&](const ChapterHeading& chapter) {
    headings.push_back(std::string(chapter.id) + " " + std::string(chapter.title) + " " +
                       std::string(chapter.status));
  });
  EXPECT_EQ(headings, (std::vector<std::string>{"c1 起 draft", "c2 承 draft", "c3 转 draft"}));

  // Each way a text reaches the row, then what the list shows after it.
  struct Write {
    const char* what;
    std::function<void()> run;
    int texts_read;  // rows the list must count itself until the next start
  };
  const std::vector<Write> writes = {
      {"a save of the text only",
       [&] { repository.save_text(Chapter("c2", NovelId("n1"), 2, "承", "次章改写了")); }, 0},
      {"a replaced text", [&] { repository.replace_text(NovelId("n1"), 3, "第三章落笔", [] {}); },
       0},
      {"a save whose count equals the old one",
       [&] { repository.save(Chapter("c2", NovelId("n1"), 2, "承", "另写五个字")); }, 0},
      {"a text replaced by one of the same count",
       [&] { repository.replace_text(NovelId("n1"), 3, "第三章改笔", [] {}); }, 0},
      // The autopilot's queued upsert keeps the count with its text too.
      {"the queued upsert of the autopilot",
       [&] {
         ASSERT_TRUE(
             queue().push("upsert_chapter",
                          {{"novel_id", "n1"}, {"chapter_number", 4}, {"content", "自动写的"}}));
         ASSERT_TRUE(
             queue().push("upsert_chapter",
                          {{"novel_id", "n1"}, {"chapter_number", 1}, {"content", "覆盖 it"}}));
       },
       0},
      {"a writer that changes the text alone",
       [&] { run_sql("UPDATE chapters SET content = '草稿恢复后的正文' WHERE id = 'c3'"); }, 1},
      {"a writer that inserts a row without the count",
       [&] {
         run_sql(
             "INSERT INTO chapters (id, novel_id, number, content) VALUES ('c9', 'n1', 9, 'abc "
             "中文')");
       },
       2},
      {"renumbering and deleting",
       [&] {
         run_sql("UPDATE chapters SET number = 7 WHERE id = 'c9'");
         SqliteWritesBypass direct;  // the delete and its renumbering, as the writer runs them
         repository.delete_(ChapterId("c2"));
       },
       2},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.what);
    write.run();
    ASSERT_TRUE(idle());
    list = listed();
    EXPECT_EQ(list.words, counted());
    EXPECT_EQ(list.texts_read, write.texts_read);
    const Listing whole = read_whole();
    EXPECT_EQ(whole.words, counted());
    EXPECT_EQ(whole.texts_read, write.texts_read);
    EXPECT_EQ(headed(), counted());
    EXPECT_EQ(read_chapter_word_figures(*db_, "n1"), counted_figures());
  }
  // Another book's rows stay out of this book's list.
  repository.save(Chapter("o1", NovelId("n2"), 1, "", "别的书"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(listed().words, counted());

  // The start fills what other writers left, each once.
  backfill_chapter_words(db_->get_connection());
  list = listed();
  EXPECT_EQ(list.words, counted());
  EXPECT_EQ(list.texts_read, 0);
  EXPECT_EQ(listed("n2").words, (std::map<int, std::int64_t>{{1, 3}}));
}

// The list reads what it shows from the listing index: reaching the kept
// count through the row walked the pages of every chapter's text. Here a
// text's pages are broken on disk; the list still answers, from the index,
// while reading the text itself fails.
TEST_F(ChapterWordCountTest, TheListReadsNoPageOfAChapterText) {
  SqliteChapterRepository repository(*db_);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "Q ";
  repository.save(Chapter("c1", NovelId("n1"), 1, "起", text));
  repository.save(Chapter("c2", NovelId("n1"), 2, "承", "次章"));
  ASSERT_TRUE(idle());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  const std::size_t kPage = db_->get_connection()
                                .execute("PRAGMA page_size")
                                .fetchone()
                                .value()
                                .begin()
                                ->get<std::size_t>();
  std::fstream file(db_path(), std::ios::in | std::ios::out | std::ios::binary);
  std::string page(kPage, '\0');
  bool broken = false;
  for (std::size_t number = 1; file.read(page.data(), kPage); ++number) {
    const auto at = static_cast<std::streamoff>((number - 1) * kPage);
    if ((number - 2) % (kPage / 5 + 1) == 0) {
      // The file's page map, where a text's next page is found without
      // reading the page while the pages still follow one another: wiped,
      // as if the text had been rewritten for a while.
      file.seekp(at);
      file.write(std::string(kPage, '\0').data(), kPage);
    } else if (!broken && page.find_first_not_of("Q ", 4) == std::string::npos &&
               page.compare(0, 4, std::string(4, '\0')) != 0) {
      // A page in the middle of the text (its next page's number, then
      // nothing but the text) now points past the file's end.
      file.seekp(at);
      file.write("\x7f\xff\xff\xf0", 4);
      broken = true;
    }
    file.seekg(at + static_cast<std::streamoff>(kPage));
  }
  file.close();
  ASSERT_TRUE(broken);
  db_->release_cached_pages();

  EXPECT_THROW(
      db_->get_connection().execute("SELECT content FROM chapters WHERE id = 'c1'").fetchall(),
      SqliteError);
  const Listing list = listed();
  EXPECT_EQ(list.words, (std::map<int, std::int64_t>{{1, 20000}, {2, 2}}));
  EXPECT_EQ(list.texts_read, 0);
  EXPECT_EQ(headed(), list.words);
  // So do the book's figures (the statistics, the status, the audit's
  // completed words) and the autopilot's chapter summaries, whole or one.
  EXPECT_EQ(read_chapter_word_figures(*db_, "n1"), (ChapterWordFigures{2, 2, 20002}));
  EXPECT_EQ(read_chapter_word_figures(*db_, "n1", "draft"), (ChapterWordFigures{2, 2, 20002}));
  EXPECT_EQ(read_chapter_word_figures(*db_, "n1", "completed"), (ChapterWordFigures{0, 0, 0}));
  auto dict = std::make_shared<vellumor::runtime::LocalSharedDict>();
  auto shared = std::make_shared<vellumor::runtime::SharedStateRepository>(dict);
  vellumor::runtime::StateBootstrap summaries(shared, db_.get());
  EXPECT_EQ(summaries._load_chapters("n1").size(), 2u);
  EXPECT_TRUE(summaries._load_chapter("n1", 1));
  const auto held = shared->get_chapters("n1");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].word_count, 20000);
  EXPECT_EQ(held[1].word_count, 2);
}

TEST_F(ChapterWordCountTest, ABookWrittenBeforeTheKeptCountIsCountedRightAndFilledAtOpen) {
  run_sql(
      "INSERT INTO chapters (id, novel_id, number, content) VALUES ('c1', 'n1', 1, '旧书的正文 old "
      "text')");
  run_sql("INSERT INTO chapters (id, novel_id, number, content) VALUES ('c2', 'n1', 2, NULL)");
  run_sql(
      "INSERT INTO chapters (id, novel_id, number, content, word_count) VALUES ('c3', 'n1', 3, "
      "'三个字', 99)");
  // The book as an older program left it: no column, no trigger, no record.
  db_->get_connection().execute_script(kChaptersTableOfAnOlderBuild);
  run_sql("DROP TABLE chapter_totals");
  run_sql("ALTER TABLE chapters DROP COLUMN content_words");
  run_sql("ALTER TABLE chapters DROP COLUMN content_words_turn");
  run_sql(
      "DELETE FROM migrations_applied WHERE migration_file IN ('add_chapter_content_words.sql', "
      "'index_chapter_listing.sql', 'total_chapters_by_book_and_status.sql', "
      "'turn_chapter_word_counts.sql')");
  queue().stop_consumer();
  db_.reset();
  db_ = open();
  register_persistence_handlers(queue(), *db_);
  queue().start_consumer();

  Listing list = listed();
  EXPECT_EQ(list.words, (std::map<int, std::int64_t>{{1, 7}, {2, 0}, {3, 3}}));
  EXPECT_EQ(list.words, counted());
  EXPECT_EQ(list.texts_read, 0);
  EXPECT_EQ(headed(), counted());
  // The book's kept sums came with them, filled from the book as it was.
  EXPECT_EQ(read_chapter_word_figures(*db_, "n1"), counted_figures());
  // The trigger came back with the column.
  run_sql("UPDATE chapters SET content = '续写' WHERE id = 'c1'");
  list = listed();
  EXPECT_EQ(list.words, counted());
  EXPECT_EQ(list.texts_read, 1);
  EXPECT_EQ(read_chapter_word_figures(*db_, "n1"), counted_figures());
}
